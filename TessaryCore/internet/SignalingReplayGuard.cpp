/*
 * Refuses envelopes whose sequence does not rise within their sender and session. An acceptance
 * drops idle streams, then compares and stores the sequence under the same lock, so two threads
 * cannot both pass with one number. A forgotten stream starts afresh with any sequence above zero.
 */
#include "TessaryCore/internet/SignalingReplayGuard.hpp"

#include <algorithm>
#include <cmath>

namespace tessary {

namespace {
// Pruning walks the whole map, so it runs at most this often.
constexpr double kPruneInterval = 1;
}  // namespace

SignalingReplayGuard::SignalingReplayGuard(const Clock& clock)
    : clock_(clock), lastSequenceByStream_(16, KeyHash{SipHash::randomKey()}) {}

void SignalingReplayGuard::accept(const SignalingEnvelope& envelope) {
  const Date now = clock_.now();
  std::lock_guard lock(mutex_);
  pruneIdle(now);
  const StreamKey key{envelope.senderDeviceID, envelope.sessionID};
  auto it = lastSequenceByStream_.find(key);
  if (it != lastSequenceByStream_.end()) {
    // After 7, both 7 and 6 are refused; 9 is accepted and 8 then comes too late. A refusal leaves
    // the stored time untouched, so replays do not keep a stream alive.
    if (it->second.lastSequence >= envelope.sequence) throw Error<SignalingError>(SignalingError::replayDetected);
    it->second = Stream{envelope.sequence, now};
    return;
  }
  // A new stream has no earlier number to compare with, so zero needs its own check.
  if (envelope.sequence == 0) throw Error<SignalingError>(SignalingError::replayDetected);
  lastSequenceByStream_.emplace(key, Stream{envelope.sequence, now});
}

void SignalingReplayGuard::forget(const UUID& sessionID) {
  std::lock_guard lock(mutex_);
  std::erase_if(lastSequenceByStream_, [&](const auto& entry) { return entry.first.sessionID == sessionID; });
}

std::size_t SignalingReplayGuard::streamCount() const {
  std::lock_guard lock(mutex_);
  return lastSequenceByStream_.size();
}

std::size_t SignalingReplayGuard::largestBucketSize() const {
  std::lock_guard lock(mutex_);
  std::size_t largest = 0;
  for (std::size_t b = 0; b < lastSequenceByStream_.bucket_count(); ++b)
    largest = std::max(largest, lastSequenceByStream_.bucket_size(b));
  return largest;
}

void SignalingReplayGuard::pruneIdle(Date now) {
  // A clock set back makes the interval negative; prune again once it has caught up.
  if (std::abs(now.timeIntervalSince(lastPruneAt_)) < kPruneInterval) return;
  lastPruneAt_ = now;
  // The limit is 60 + 10 = 70 s; a stream last accepted exactly 70 s ago is still kept.
  std::erase_if(lastSequenceByStream_,
                [&](const auto& entry) { return now.timeIntervalSince(entry.second.lastAcceptedAt) > streamIdleLimit; });
}

}  // namespace tessary
