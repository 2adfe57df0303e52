#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "TessaryCore/foundation/Clock.hpp"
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

 private:
  struct KeyHash {
    std::size_t operator()(const StreamKey& k) const noexcept {
      return std::hash<UUID>{}(k.senderDeviceID) * 31 + std::hash<UUID>{}(k.sessionID);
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
