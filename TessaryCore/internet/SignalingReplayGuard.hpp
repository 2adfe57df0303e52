#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/SipHash.hpp"
#include "TessaryCore/internet/SignalingEnvelope.hpp"

namespace tessary {

// The replay state of one receiving route: per sender and session, the last accepted
// sequence; later envelopes must carry a strictly greater one. Operations run one at a
// time, so a check and the store that follows it are one step.
//
// A stream idle for longer than an envelope can stay valid (lifetime plus clock skew)
// is forgotten: every envelope it could refuse has expired by then, so the map does not
// grow without bound.
class SignalingReplayGuard {
 public:
  struct StreamKey {
    UUID senderDeviceID;
    UUID sessionID;
    bool operator==(const StreamKey&) const = default;
  };

  static constexpr double streamIdleLimit = SignalingEnvelope::maximumLifetime + SignalingEnvelope::maximumClockSkew;

  explicit SignalingReplayGuard(const Clock& clock = Clock::system());

  // Records the envelope's sequence or throws Error<SignalingError>(replayDetected).
  void accept(const SignalingEnvelope& envelope);
  // Removes every stream of one session, whatever its sender.
  void forget(const UUID& sessionID);

  std::size_t streamCount() const;
  // The most streams sharing one hash bucket (how well the keyed hash spreads them).
  std::size_t largestBucketSize() const;

 private:
  // Stream keys are chosen by the senders: a per-guard SipHash key keeps them from
  // piling into one bucket (an unkeyed hash let 20,000 crafted streams cost seconds).
  struct KeyHash {
    SipHash::Key key;
    std::size_t operator()(const StreamKey& k) const noexcept {
      std::uint8_t bytes[32];
      std::memcpy(bytes, k.senderDeviceID.bytes().data(), 16);
      std::memcpy(bytes + 16, k.sessionID.bytes().data(), 16);
      return static_cast<std::size_t>(SipHash::hash(key, bytes, sizeof bytes));
    }
  };
  struct Stream {
    std::uint64_t lastSequence = 0;
    Date lastAcceptedAt;
  };
  void pruneIdle(Date now);

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<StreamKey, Stream, KeyHash> lastSequenceByStream_;
  Date lastPruneAt_{};
};

}  // namespace tessary
