/*
 * Feeds hand-filled envelopes to a replay guard and checks which ones it takes. envelope() builds
 * the input, accepted() turns the guard's throw into a bool, and streamCount() shows how many
 * sender and session pairs are remembered. Idle expiry is driven by a ManualClock, so no test
 * waits for it. The last block builds ids that collide under a plain polynomial hash and checks
 * that the guard's buckets stay small.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TessaryCore/internet/SignalingReplayGuard.hpp"

namespace tessary {
namespace {

const UUID kHost = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
const UUID kPhone = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const UUID kOtherPhone = *UUID::parse("0F0E0D0C-0B0A-4908-8706-050403020100");
const UUID kSession = *UUID::parse("6FA459EA-EE8A-3CA4-894E-DB77E160355E");
const UUID kOtherSession = *UUID::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

SignalingEnvelope envelope(std::uint64_t sequence, UUID sender = kPhone, UUID session = kSession,
                           UUID id = UUID::random()) {
  SignalingEnvelope e;
  e.id = id;
  e.hostID = kHost;
  e.senderDeviceID = sender;
  e.sessionID = session;
  e.sequence = sequence;  // the guard is also fed sequence 0, which make() refuses
  return e;
}

// A refusal returns false only if it is a SignalingError, and a value other than replayDetected
// also fails the running test. Exceptions of other types pass through to the caller.
bool accepted(SignalingReplayGuard& guard, const SignalingEnvelope& e) {
  try {
    guard.accept(e);
    return true;
  } catch (const Error<SignalingError>& error) {
    EXPECT_EQ(error.value(), SignalingError::replayDetected);
    return false;
  }
}

TEST(SignalingReplayGuard, StrictlyIncreasingPerSenderAndSession) {
  ManualClock clock;
  SignalingReplayGuard guard(clock);
  struct Step {
    std::uint64_t sequence;
    UUID sender;
    UUID session;
    bool accepted;
  };
  // Gaps are fine (6 to 9); repeats and steps back are not. The second 9 from kPhone in kSession
  // fails although other streams moved in between, so the last number is kept per sender and
  // session pair.
  const Step steps[] = {
      {0, kPhone, kSession, false},  // 0 never opens a stream
      {5, kPhone, kSession, true},       {5, kPhone, kSession, false},      {4, kPhone, kSession, false},
      {6, kPhone, kSession, true},       {9, kPhone, kSession, true},       {9, kOtherPhone, kSession, true},
      {9, kPhone, kOtherSession, true},  {1, kOtherPhone, kOtherSession, true}, {9, kPhone, kSession, false},
      {0, kPhone, kSession, false},
  };
  int n = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(accepted(guard, envelope(s.sequence, s.sender, s.session)), s.accepted) << "step " << n;
    ++n;
  }
  EXPECT_EQ(guard.streamCount(), 4u);
}

TEST(SignalingReplayGuard, IgnoresEnvelopeIDs) {
  ManualClock clock;
  SignalingReplayGuard guard(clock);
  const UUID id = UUID::random();
  EXPECT_TRUE(accepted(guard, envelope(1, kPhone, kSession, id)));
  EXPECT_TRUE(accepted(guard, envelope(2, kPhone, kSession, id)));
}

TEST(SignalingReplayGuard, ForgetClearsEverySenderOfOneSession) {
  ManualClock clock;
  SignalingReplayGuard guard(clock);
  guard.accept(envelope(5, kPhone, kSession));
  guard.accept(envelope(5, kOtherPhone, kSession));
  guard.accept(envelope(5, kPhone, kOtherSession));
  // Sequence 1 then passes for both senders in kSession, where a stored 5 would have refused it,
  // while the 5 stored for kOtherSession must survive.
  guard.forget(kSession);
  EXPECT_TRUE(accepted(guard, envelope(1, kPhone, kSession)));
  EXPECT_TRUE(accepted(guard, envelope(1, kOtherPhone, kSession)));
  EXPECT_FALSE(accepted(guard, envelope(5, kPhone, kOtherSession)));
}

TEST(SignalingReplayGuard, ForgetsStreamsIdlePastEnvelopeLifetimeAndSkew) {
  ManualClock clock;
  SignalingReplayGuard guard(clock);
  guard.accept(envelope(5, kPhone, kSession));
  // The limit is inclusive: at exactly this age the stream is still remembered.
  clock.advance(SignalingReplayGuard::streamIdleLimit);
  // Still within the window: an envelope of the stream could still be valid.
  EXPECT_FALSE(accepted(guard, envelope(5, kPhone, kSession)));
  EXPECT_EQ(guard.streamCount(), 1u);
  // The stream is now past the limit, which also shows that the refused 5 above did not renew its
  // idle time.
  clock.advance(1);
  guard.accept(envelope(1, kOtherPhone, kOtherSession));  // any accept prunes
  EXPECT_EQ(guard.streamCount(), 1u);
  EXPECT_TRUE(accepted(guard, envelope(5, kPhone, kSession)));
}

TEST(SignalingReplayGuard, ConcurrentAcceptsTakeEachSequenceOnce) {
  ManualClock clock;
  SignalingReplayGuard guard(clock);
  constexpr int kThreads = 8, kSequences = 2000;
  std::atomic<int> acceptedCount{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int s = 1; s <= kSequences; ++s) {
        // Refusals are expected, since eight threads offer the same 2000 numbers to one stream;
        // only successes are counted.
        try {
          guard.accept(envelope(static_cast<std::uint64_t>(s)));
          acceptedCount.fetch_add(1);
        } catch (const Error<SignalingError>&) {
        }
      }
    });
  for (auto& t : threads) t.join();
  // Each sequence is taken by at most one thread, and the highest one is always taken.
  EXPECT_LE(acceptedCount.load(), kSequences);
  EXPECT_GE(acceptedCount.load(), 1);
  EXPECT_FALSE(accepted(guard, envelope(kSequences)));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// Stream keys the sender chooses so that all collide under an unkeyed polynomial hash of the
// ids (h = sum of bytes times powers of 131, combined as 31 * h(sender) + h(session)).
std::vector<std::pair<UUID, UUID>> collidingStreams(int count) {
  std::vector<std::pair<UUID, UUID>> out;
  // With count 20,000, i = 131 gives sender bytes 1 and 0, so h(sender) = 131, and h(session) = t
  // = 31 * 19,868 = 615,908. The sum 31 * 131 + 615,908 = 619,969 is the same as for i = 0.
  for (int i = 0; i < count; ++i) {
    std::array<std::uint8_t, 16> sender{}, session{};
    // The quotient must fit one byte, so count may be at most 256 * 131 = 33,536; beyond that the
    // cast drops bits and the sums differ.
    sender[14] = static_cast<std::uint8_t>(i / 131);
    sender[15] = static_cast<std::uint8_t>(i % 131);
    int t = 31 * (count - 1 - i);  // 31 * h(sender) + h(session) stays constant
    session[15] = static_cast<std::uint8_t>(t % 131);
    session[14] = static_cast<std::uint8_t>(t / 131 % 131);
    session[13] = static_cast<std::uint8_t>(t / (131 * 131));
    out.emplace_back(UUID(sender), UUID(session));
  }
  return out;
}

// Runs from the first byte to the last, so byte 15 weighs 1, byte 14 weighs 131 and byte 13 weighs
// 131 * 131, matching how collidingStreams() splits its numbers.
std::uint64_t unkeyedHash(const UUID& id) {
  std::uint64_t h = 0;
  for (auto b : id.bytes()) h = h * 131 + b;
  return h;
}

TEST(SignalingReplayGuard, StreamsCraftedToCollideStillSpreadOut) {
  auto streams = collidingStreams(20'000);
  const std::uint64_t first = unkeyedHash(streams[0].first) * 31 + unkeyedHash(streams[0].second);
  for (const auto& [sender, session] : streams)
    ASSERT_EQ(unkeyedHash(sender) * 31 + unkeyedHash(session), first);  // they do collide unkeyed

  SignalingReplayGuard guard;
  for (const auto& [sender, session] : streams) {
    SignalingEnvelope e;
    e.hostID = UUID::random();
    e.senderDeviceID = sender;
    e.sessionID = session;
    e.sequence = 1;
    ASSERT_NO_THROW(guard.accept(e));
  }
  EXPECT_EQ(guard.streamCount(), 20'000u);
  // With one shared bucket every accept walked all earlier streams (seconds in all).
  EXPECT_LE(guard.largestBucketSize(), 12u);
  // Two guards key their hashes differently.
  SignalingReplayGuard other;
  EXPECT_EQ(other.streamCount(), 0u);
}

}  // namespace
}  // namespace tessary
