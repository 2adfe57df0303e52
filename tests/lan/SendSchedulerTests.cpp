// The send side of a secure connection on a slow link: what waits is ordered (replies
// before video), bounded in time and bytes, sealed in wire order, and the bitrate
// follows what the link carries.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "TessaryCore/lan/BonjourHostServer.hpp"
#include "TessaryCore/lan/ScheduledSender.hpp"
#include "TessaryCore/lan/SendScheduler.hpp"
#include "TessaryCore/lan/VideoRateController.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Kind = SendScheduler::Kind;
using test::waitUntil;

SendScheduler::Item item(Kind kind, std::chrono::milliseconds at, const std::string& name, std::size_t size = 10) {
  Bytes plaintext = bytesFromString(name);
  plaintext.resize(std::max(size, plaintext.size()), ' ');
  return {plaintext, kind, at, 0, {}};
}

std::string nameOf(const SendScheduler::Item& item) {
  auto text = stringFromBytes(item.plaintext);
  return text.substr(0, text.find(' '));
}

std::vector<std::string> drain(SendScheduler& scheduler, std::chrono::milliseconds now) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    auto next = scheduler.pop(now);
    if (!next) break;
    names.push_back(nameOf(*next));
  }
  return names;
}

TEST(SendScheduler, MessagesGoBeforeVideoEachInTheirOrder) {
  SendScheduler scheduler({});
  scheduler.push(item(Kind::videoKeyFrame, 0ms, "k1"));
  scheduler.push(item(Kind::video, 1ms, "v1"));
  scheduler.push(item(Kind::message, 2ms, "pong"));
  scheduler.push(item(Kind::video, 3ms, "v2"));
  scheduler.push(item(Kind::message, 4ms, "error"));
  EXPECT_EQ(drain(scheduler, 10ms), (std::vector<std::string>{"pong", "error", "k1", "v1", "v2"}));
  EXPECT_TRUE(scheduler.empty());
  EXPECT_EQ(scheduler.droppedVideoCount(), 0u);
  EXPECT_FALSE(scheduler.takeKeyFrameRequest());
}

// Each case: what is pushed (kind, time), then everything popped at one moment.
struct DropCase {
  const char* name;
  std::vector<std::tuple<Kind, int, const char*>> pushed;
  int popAt;
  std::vector<std::string> sent;
  bool keyFrameRequested;
};

class SendSchedulerDrops : public ::testing::TestWithParam<DropCase> {};

TEST_P(SendSchedulerDrops, StaleVideoGoesUpToTheNextKeyFrame) {
  SendScheduler::Limits limits;
  limits.maximumVideoWait = 250ms;
  SendScheduler scheduler(limits);
  for (auto& [kind, at, name] : GetParam().pushed) scheduler.push(item(kind, std::chrono::milliseconds(at), name));
  EXPECT_EQ(drain(scheduler, std::chrono::milliseconds(GetParam().popAt)), GetParam().sent);
  EXPECT_EQ(scheduler.takeKeyFrameRequest(), GetParam().keyFrameRequested);
  EXPECT_FALSE(scheduler.takeKeyFrameRequest());  // asked once
  EXPECT_EQ(scheduler.awaitingKeyFrame(), GetParam().keyFrameRequested);
  EXPECT_EQ(scheduler.videoBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendSchedulerDrops,
    ::testing::Values(
        DropCase{"AllFresh", {{Kind::videoKeyFrame, 0, "k"}, {Kind::video, 10, "d1"}}, 200, {"k", "d1"}, false},
        DropCase{"StaleKeyFrameTakesItsDeltas",
                 {{Kind::videoKeyFrame, 0, "k"}, {Kind::video, 100, "d1"}, {Kind::video, 200, "d2"}},
                 300,
                 {},
                 true},
        DropCase{"StaleDeltasUpToAFreshKeyFrame",
                 {{Kind::video, 0, "d1"}, {Kind::video, 10, "d2"}, {Kind::videoKeyFrame, 100, "k"}},
                 300,
                 {"k"},
                 false},
        DropCase{"StaleDeltaAndStaleKeyFrameBehindIt",
                 {{Kind::video, 0, "d1"}, {Kind::videoKeyFrame, 20, "k"}, {Kind::video, 290, "d2"}},
                 300,
                 {},
                 true},
        DropCase{"MessagesAreNeverStale",
                 {{Kind::message, 0, "pong"}, {Kind::video, 0, "d1"}, {Kind::message, 5, "credential"}},
                 10'000,
                 {"pong", "credential"},
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendScheduler, AfterADropDeltasWaitForAKeyFrameWhichPastTheBoundDropsOlderVideo) {
  SendScheduler::Limits limits;
  limits.maximumVideoWait = 250ms;
  limits.maximumVideoBytes = 60;
  SendScheduler scheduler(limits);
  scheduler.push(item(Kind::video, 0ms, "d1"));
  EXPECT_FALSE(scheduler.pop(300ms));
  EXPECT_TRUE(scheduler.takeKeyFrameRequest());
  // Deltas made before the key frame lean on what was dropped.
  EXPECT_EQ(scheduler.push(item(Kind::video, 310ms, "d2")), SendScheduler::PushResult::dropped);
  EXPECT_EQ(scheduler.push(item(Kind::videoKeyFrame, 320ms, "k")), SendScheduler::PushResult::queued);
  EXPECT_FALSE(scheduler.awaitingKeyFrame());
  EXPECT_EQ(scheduler.push(item(Kind::video, 330ms, "d3")), SendScheduler::PushResult::queued);
  // Within the bound a key frame just queues; past it, the first and its delta go.
  EXPECT_EQ(scheduler.push(item(Kind::videoKeyFrame, 335ms, "k2")), SendScheduler::PushResult::queued);
  EXPECT_EQ(scheduler.videoBytes(), 30u);
  EXPECT_EQ(scheduler.push(item(Kind::videoKeyFrame, 340ms, "k3", 50)), SendScheduler::PushResult::queued);
  EXPECT_EQ(scheduler.videoBytes(), 50u);
  EXPECT_EQ(drain(scheduler, 350ms), (std::vector<std::string>{"k3"}));
  EXPECT_EQ(scheduler.droppedVideoCount(), 5u);
}

TEST(SendScheduler, BytesBoundDropsDeltasAndOverflowsOnMessages) {
  SendScheduler::Limits limits;
  limits.maximumVideoBytes = 100;
  limits.maximumMessageBytes = 100;
  SendScheduler scheduler(limits);
  EXPECT_EQ(scheduler.push(item(Kind::videoKeyFrame, 0ms, "k", 60)), SendScheduler::PushResult::queued);
  EXPECT_EQ(scheduler.push(item(Kind::video, 0ms, "d1", 60)), SendScheduler::PushResult::dropped);
  EXPECT_TRUE(scheduler.takeKeyFrameRequest());
  EXPECT_EQ(scheduler.videoBytes(), 60u);
  // A key frame larger than the bound still goes alone: it is the only way on.
  EXPECT_EQ(scheduler.push(item(Kind::videoKeyFrame, 1ms, "k2", 150)), SendScheduler::PushResult::queued);
  EXPECT_EQ(scheduler.videoBytes(), 150u);
  // Messages are never dropped; past their bound the peer counts as gone.
  EXPECT_EQ(scheduler.push(item(Kind::message, 2ms, "m1", 60)), SendScheduler::PushResult::queued);
  EXPECT_EQ(scheduler.push(item(Kind::message, 2ms, "m2", 60)), SendScheduler::PushResult::overflow);
  EXPECT_EQ(scheduler.messageBytes(), 120u);
  EXPECT_EQ(drain(scheduler, 3ms), (std::vector<std::string>{"m1", "m2", "k2"}));
  EXPECT_EQ(scheduler.messageBytes(), 0u);
}

TEST(VideoRateController, BacksOffToWhatTheLinkCarriesAndClimbsBackToTheMaximum) {
  VideoRateController::Settings settings;
  settings.maximumBitrate = 6'000'000;
  settings.minimumBitrate = 100'000;
  VideoRateController rate(settings);
  EXPECT_EQ(rate.bitrate(), 6'000'000);
  // One second of a 2 Mbit/s link: 25,000 media bytes every 100 ms, each having waited.
  std::chrono::nanoseconds now{0};
  std::optional<std::int64_t> change;
  for (int i = 1; i <= 11; ++i) {
    now = std::chrono::milliseconds(100 * i);
    rate.noteSent(60'000, 25'000, 300ms, now);
    if (auto c = rate.update(now)) change = c;
  }
  ASSERT_TRUE(change);
  EXPECT_NEAR(double(rate.bitrate()), 0.8 * 2'000'000, 0.8 * 2'000'000 * 0.15);
  auto backedOff = rate.bitrate();

  // The queue stays short: step by step back up, never past the maximum.
  std::int64_t previous = backedOff;
  for (int i = 0; i < 40; ++i) {
    now += 500ms;
    rate.noteSent(1'000, 500, 1ms, now);
    rate.update(now);
    EXPECT_GE(rate.bitrate(), previous);
    EXPECT_LE(rate.bitrate(), 6'000'000);
    previous = rate.bitrate();
  }
  EXPECT_EQ(rate.bitrate(), 6'000'000);
}

TEST(VideoRateController, DropsCountAsCongestionAndTheFloorHolds) {
  VideoRateController::Settings settings;
  settings.maximumBitrate = 6'000'000;
  settings.minimumBitrate = 150'000;
  VideoRateController rate(settings);
  std::chrono::nanoseconds now{0};
  // Nothing gets through but drops: down to the floor, never under it.
  for (int i = 0; i < 40; ++i) {
    now += 250ms;
    rate.noteDropped(now);
    rate.update(now);
    EXPECT_GE(rate.bitrate(), 150'000);
  }
  EXPECT_EQ(rate.bitrate(), 150'000);
  // A changed maximum caps at once.
  rate.setMaximumBitrate(100'000);
  EXPECT_EQ(rate.bitrate(), 100'000);
}

// A host-side connection accepted by a listener and a phone-side one connected to it.
struct LinkPair {
  LinkPair() {
    server = BonjourHostServer::make("Tessary-TEST0000", nullptr, 0);
    server->onConnection = [this](std::shared_ptr<LANConnection> connection) {
      // Set before the listener starts it.
      connection->onStateChange = [this](const LANConnectionState& state) {
        if (state.kind == LANConnectionState::Kind::cancelled) hostCancelled = true;
      };
      std::lock_guard guard(mutex);
      host = connection;
      cv.notify_all();
    };
    server->start();
    waitUntil([&] { return server->boundPort() != 0; }, 5s);
    phone = LANConnection::connecting({"127.0.0.1", server->boundPort()});
    phone->onFrame = [this](Bytes frame) {
      std::lock_guard guard(mutex);
      frames.push_back(std::move(frame));
      cv.notify_all();
    };
    phone->start();
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 5s, [&] { return host != nullptr; });
  }
  ~LinkPair() {
    if (phone) {
      phone->cancel();
      phone->sync([&] { phone->onFrame = nullptr; });
    }
    if (host) {
      host->cancel();
      host->sync([&] { host->onStateChange = nullptr; });
    }
    server->stop();
  }
  std::vector<Bytes> takeFrames() {
    std::lock_guard guard(mutex);
    return std::move(frames);
  }
  std::size_t frameCount() {
    std::lock_guard guard(mutex);
    return frames.size();
  }

  std::shared_ptr<BonjourHostServer> server;
  std::shared_ptr<LANConnection> host;
  std::shared_ptr<LANConnection> phone;
  std::atomic<bool> hostCancelled{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Bytes> frames;
};

// Seals by putting the next counter in front, as the secure session numbers envelopes.
struct CountingSeal {
  std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  ScheduledSender::Seal function() const {
    return [counter = counter](const Bytes& plaintext) {
      Bytes out = bytesFromString(std::to_string(++*counter) + ":");
      out.insert(out.end(), plaintext.begin(), plaintext.end());
      return out;
    };
  }
};

std::pair<std::uint64_t, std::string> opened(const Bytes& frame) {
  auto text = stringFromBytes(frame);
  auto colon = text.find(':');
  return {std::stoull(text.substr(0, colon)), text.substr(colon + 1, text.find(' ') - colon - 1)};
}

TEST(ScheduledSender, RepliesOvertakeVideoOnAStalledLinkAndCountersStayInWireOrder) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    LinkPair link;
    ASSERT_TRUE(link.host);
    link.host->limitKernelSendBuffer(64 * 1024, 8 * 1024);
    ManualClock clock;
    ScheduledSender::Options options;
    options.clock = &clock;
    options.limits.maximumVideoWait = 250ms;
    options.limits.maximumVideoBytes = 32 * 1024 * 1024;
    CountingSeal seal;
    auto sender = ScheduledSender::make(link.host, seal.function(), options);
    std::atomic<int> keyFrameRequests{0};
    sender->onKeyFrameNeeded = [&] { ++keyFrameRequests; };
    ASSERT_TRUE(waitUntil([&] { return link.host->remoteEndpoint().has_value(); }, 5s));

    // The phone stops reading: the kernels fill and the rest waits in the sender.
    link.phone->setReceivingPaused(true);
    const std::size_t videoSize = 64 * 1024;
    auto video = [&](int i) {
      Bytes plaintext = bytesFromString((i == 0 ? "k" : "v") + std::to_string(i) + " ");
      plaintext.resize(videoSize, 'x');
      sender->send(std::move(plaintext), i == 0 ? Kind::videoKeyFrame : Kind::video, videoSize);
    };
    for (int i = 0; i < 200; ++i) video(i);
    sender->send(bytesFromString("pong"), Kind::message);
    link.phone->setReceivingPaused(false);

    // The pong comes after at most what the kernels already held, far before the queue's end.
    ASSERT_TRUE(waitUntil([&] { return link.frameCount() >= 1; }, 5s));
    ASSERT_TRUE(waitUntil(
        [&] {
          std::lock_guard guard(link.mutex);
          for (auto& frame : link.frames)
            if (opened(frame).second == "pong") return true;
          return false;
        },
        10s));
    ASSERT_TRUE(waitUntil([&] { return link.frameCount() >= 201; }, 20s));
    auto frames = link.takeFrames();
    ASSERT_EQ(frames.size(), 201u);
    std::uint64_t last = 0;
    std::size_t pongAt = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto [counter, name] = opened(frames[i]);
      EXPECT_EQ(counter, last + 1) << "frame " << i;  // no gap, no inversion: sealed as sent
      last = counter;
      if (name == "pong") pongAt = i;
    }
    EXPECT_LT(pongAt, 150u);
    EXPECT_EQ(keyFrameRequests.load(), 0);
  }
}

TEST(ScheduledSender, VideoThatCannotLeaveInTimeIsDroppedAndAKeyFrameAskedFor) {
  LinkPair link;
  ASSERT_TRUE(link.host);
  link.host->limitKernelSendBuffer(64 * 1024, 8 * 1024);
  ManualClock clock;
  ScheduledSender::Options options;
  options.clock = &clock;
  options.limits.maximumVideoWait = 250ms;
  options.limits.maximumVideoBytes = 32 * 1024 * 1024;
  CountingSeal seal;
  auto sender = ScheduledSender::make(link.host, seal.function(), options);
  std::atomic<int> keyFrameRequests{0};
  sender->onKeyFrameNeeded = [&] { ++keyFrameRequests; };
  std::vector<std::int64_t> bitrates;
  std::mutex bitrateMutex;
  sender->onBitrate = [&](std::int64_t bitrate) {
    std::lock_guard guard(bitrateMutex);
    bitrates.push_back(bitrate);
  };
  ASSERT_TRUE(waitUntil([&] { return link.host->remoteEndpoint().has_value(); }, 5s));

  link.phone->setReceivingPaused(true);
  auto video = [&](const std::string& name, Kind kind) {
    Bytes plaintext = bytesFromString(name + " ");
    plaintext.resize(64 * 1024, 'x');
    sender->send(std::move(plaintext), kind, 64 * 1024);
  };
  video("k0", Kind::videoKeyFrame);
  for (int i = 1; i < 100; ++i) video("v" + std::to_string(i), Kind::video);
  // A stall longer than the wait: what still waits is stale when the link comes back.
  clock.advance(2.0);
  link.phone->setReceivingPaused(false);
  ASSERT_TRUE(waitUntil([&] { return keyFrameRequests.load() >= 1; }, 10s));
  // Deltas are refused until the key frame, which goes out at once.
  video("v100", Kind::video);
  video("k1", Kind::videoKeyFrame);
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard guard(link.mutex);
        return !link.frames.empty() && opened(link.frames.back()).second == "k1";
      },
      10s));
  auto frames = link.takeFrames();
  std::uint64_t last = 0;
  for (auto& frame : frames) {
    auto [counter, name] = opened(frame);
    EXPECT_EQ(counter, last + 1);
    EXPECT_NE(name, "v100");
    EXPECT_NE(name, "v99");
    last = counter;
  }
  // Only what the kernels held before the stall came out of the first run.
  EXPECT_LT(frames.size(), 99u);
  EXPECT_GT(sender->droppedVideoCount(), 0u);
  EXPECT_EQ(keyFrameRequests.load(), 1);
  // Drops count as congestion: the rate comes down at its next turn.
  clock.advance(0.6);
  video("v101", Kind::video);
  std::lock_guard guard(bitrateMutex);
  ASSERT_FALSE(bitrates.empty());
  EXPECT_LT(bitrates.back(), 6'000'000);
}

TEST(ScheduledSender, TooManyUnreadRepliesCloseTheConnection) {
  LinkPair link;
  ASSERT_TRUE(link.host);
  ScheduledSender::Options options;
  options.limits.maximumMessageBytes = 256 * 1024;
  CountingSeal seal;
  auto sender = ScheduledSender::make(link.host, seal.function(), options);
  link.phone->setReceivingPaused(true);
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) {
    Bytes plaintext(16 * 1024, 'm');
    refused = !sender->send(std::move(plaintext), Kind::message);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(waitUntil([&] { return link.hostCancelled.load(); }, 5s));
  EXPECT_FALSE(sender->send(bytesFromString("late"), Kind::message));
}

}  // namespace
}  // namespace tessary
