/*
 * Pins down exact results for Base64, random bytes, UUIDs, error texts and the two task queues.
 * The value tests compare against fixed answers or round trips. The queue tests run tasks that
 * write to locals captured by reference, then read those locals once a sync, a join, a release or
 * a bounded wait has let the tasks run. Each test builds its own objects, so order between tests
 * does not matter.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "TessaryCore/foundation/Base64.hpp"
#include "TessaryCore/foundation/Error.hpp"
#include "TessaryCore/foundation/MainQueue.hpp"
#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/foundation/SerialQueue.hpp"
#include "TessaryCore/foundation/UUID.hpp"

namespace tessary {

enum class SampleError { first, second, third, fourth };
// The generic error text carries the case's zero-based value, so reordering the cases changes it:
// fourth is reported as 3.
TESSARY_ERROR_DOMAIN(SampleError, "TessaryCore.SampleError");

namespace {

TEST(Base64, URLSafeFormAndItsReading) {
  // The 16 bits split into 62, 63 and a padded 60, which hits both characters that differ from the
  // standard alphabet.
  EXPECT_EQ(base64URLEncode({0xfb, 0xff}), "-_8");
  // The URL reader takes either alphabet, with or without padding. A lone "A" is refused because
  // six bits cannot fill a byte, while empty text is a valid empty value.
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  } cases[] = {{"-_8", Bytes{0xfb, 0xff}}, {"+/8=", Bytes{0xfb, 0xff}}, {"+/8", Bytes{0xfb, 0xff}},
               {"A", std::nullopt},       {"", Bytes{}},               {"AA E", std::nullopt},
               {"AAE", Bytes{0, 1}},      {"*AAA", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(base64URLDecode(c.text), c.bytes) << c.text;
}

TEST(Base64, StrictStandardReading) {
  // Unused trailing bits must be zero: "AQ==" is 000000 010000 and gives 1, but "AR==" ends in
  // 010001 and is refused. Padding is required and may only end the text.
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  } cases[] = {{"AAAA", Bytes{0, 0, 0}}, {"AAA=", Bytes{0, 0}},  {"AQ==", Bytes{1}},     {"+/8=", Bytes{0xfb, 0xff}},
               {"AR==", std::nullopt},   {"AAB=", std::nullopt}, {"A===", std::nullopt}, {"====", std::nullopt},
               {"AA=A", std::nullopt},   {"A=AA", std::nullopt}, {"AA==AAAA", std::nullopt},
               {"AAAA====", std::nullopt}, {"-_8=", std::nullopt}, {"AQ", std::nullopt}, {"AA AA", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  Bytes appended = bytesFromString("x");
  appendBase64(appended, {0xfb, 0xff});
  EXPECT_EQ(stringFromBytes(appended), "x+/8=");
}

TEST(Base64, RoundTripsEveryLength) {
  Bytes data;
  // Starts from empty data and passes through every remainder modulo 3, so each padding form is
  // met.
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(base64Decode(base64Encode(data)), data);
    EXPECT_EQ(base64URLDecode(base64URLEncode(data)), data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(SecureRandom, GivesTheCountAskedFor) {
  EXPECT_TRUE(SecureRandom::data(0).empty());
  auto a = SecureRandom::data(32), b = SecureRandom::data(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(UUIDs, RandomAreVersion4AndDistinct) {
  std::set<UUID> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = UUID::random();
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    // The top two bits of byte 8 are the variant, binary 10.
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    EXPECT_EQ(UUID::parse(id.uuidString()), id);
    EXPECT_EQ(UUID::parse(id.lowercasedString()), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Errors, GenericDescriptionNamesDomainAndCasePosition) {
  Error<SampleError> e(SampleError::fourth);
  EXPECT_STREQ(e.what(), "The operation couldn\u2019t be completed. (TessaryCore.SampleError error 3.)");
  EXPECT_TRUE(e == SampleError::fourth);
  // A supplied text replaces the generic description entirely.
  Error<SampleError> withText(SampleError::first, std::string("stack says no"));
  EXPECT_STREQ(withText.what(), "stack says no");
}

TEST(SerialQueue, RunsTasksInOrderOnOneNamedThread) {
  SerialQueue queue("tessary.lan-connection");
  std::vector<int> order;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 1000; ++i)
    queue.async([&, i] {
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
    });
  char name[32] = {};
  // This task queues behind the thousand others, so once it returns they have all run and the
  // unlocked containers can be read here.
  queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  // Linux keeps 15 characters of a thread name, so the longer queue name arrives cut.
  EXPECT_STREQ(name, "tessary.lan-con");
}

TEST(SerialQueue, TimersFireUnlessCancelledAndSyncIsReentrant) {
  SerialQueue queue("tessary.test");
  // Each source adds its own power of ten: 1001 means the kept timer and the nested sync ran, and
  // a cancelled timer that fired would make it 1101.
  std::atomic<int> fired{0};
  auto keep = queue.asyncAfter(std::chrono::milliseconds(5), [&] { fired += 1; });
  auto drop = queue.asyncAfter(std::chrono::milliseconds(5), [&] { fired += 100; });
  drop->cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.sync([&] { queue.sync([&] { fired += 1000; }); });
  EXPECT_EQ(fired.load(), 1001);
}

// A long delay never holds up the release of its queue: neither a cancelled one nor
// one still pending when the owner lets go. Queued work still runs first.
TEST(SerialQueue, ReleaseDoesNotWaitForDelayedTasks) {
  for (const bool cancelFirst : {true, false}) {
    SCOPED_TRACE(cancelFirst ? "cancelled" : "pending");
    for (int round = 0; round < 20; ++round) {
      std::atomic<int> fired{0};
      std::atomic<bool> queuedRan{false};
      auto queue = std::make_unique<SerialQueue>("tessary.test");
      auto timer = queue->asyncAfter(std::chrono::seconds(20), [&] { fired += 1; });
      queue->async([&] {
        // Makes it likely that the task is still unfinished when the release starts, so the
        // release has to wait for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        queuedRan = true;
      });
      if (cancelFirst) timer->cancel();
      const auto start = std::chrono::steady_clock::now();
      queue.reset();
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_LT(took, std::chrono::milliseconds(50));
      EXPECT_TRUE(queuedRan.load());
      EXPECT_EQ(fired.load(), 0);
      timer->cancel();  // harmless once the queue is gone
    }
  }
}

TEST(SerialQueue, MayBeReleasedFromItsOwnThread) {
  auto queue = std::make_shared<SerialQueue>("tessary.self");
  std::atomic<bool> ran{false};
  // Taken first, because moving the pointer into the task leaves queue empty.
  auto* raw = queue.get();
  raw->async([q = std::move(queue), &ran]() mutable {
    ran = true;
    q.reset();  // last owner lets go on the queue's own thread
  });
  ManualMainQueue main;
  EXPECT_TRUE(main.runUntil([&] { return ran.load(); }, std::chrono::seconds(2)));
}

TEST(ManualMainQueue, RunsPostedTasksOnlyWhenDriven) {
  ManualMainQueue main;
  int count = 0;
  std::thread other([&] { main.post([&] { ++count; }); });
  other.join();
  // The join proves the post has happened, so zero shows that posting alone runs nothing.
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(main.isMainThread());
  EXPECT_TRUE(main.runUntil([&] { return count == 1; }, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace tessary
