/*
 * Builds, checks and codes signalling envelopes. A sender gets an envelope whose own fields are
 * within the limits. On receipt, decoding only restores the fields; a separate validation applies
 * the limits again and adds the checks that need the receiver's clock and host id.
 */
#include "TessaryCore/internet/SignalingEnvelope.hpp"

#include <cmath>

namespace tessary {

namespace {

// Dates read from milliseconds are not exact in binary; a bound that holds to within a
// microsecond counts as held, so a 60 s envelope from the phone is not refused by rounding.
constexpr double kBoundTolerance = 1e-6;

[[noreturn]] void fail(SignalingError e) { throw Error<SignalingError>(e); }

}  // namespace

SignalingEnvelope SignalingEnvelope::make(UUID id, UUID hostID, UUID senderDeviceID, UUID sessionID,
                                          std::uint64_t sequence, Date sentAt, SignalingMessageKind kind,
                                          Bytes payload, double lifetime) {
  if (sequence == 0) fail(SignalingError::invalidEnvelope);
  if (!(lifetime > 0 && lifetime <= maximumLifetime)) fail(SignalingError::invalidEnvelope);  // NaN fails too
  if (payload.size() > maximumPayloadBytes) fail(SignalingError::invalidEnvelope);
  SignalingEnvelope e;
  e.version = currentVersion;
  e.id = id;
  e.hostID = hostID;
  e.senderDeviceID = senderDeviceID;
  e.sessionID = sessionID;
  e.sequence = sequence;
  e.sentAt = sentAt;
  // Expiry is stored as an absolute time, so a receiver can compare it with its own clock without
  // being told the lifetime.
  e.expiresAt = sentAt.adding(lifetime);
  e.kind = kind;
  e.payload = std::move(payload);
  return e;
}

SignalingEnvelope SignalingEnvelope::validated(Date now, std::optional<UUID> expectedHostID) const {
  const double sent = sentAt.secondsSince1970;
  const double expires = expiresAt.secondsSince1970;
  if (version != currentVersion) fail(SignalingError::invalidEnvelope);
  if (sequence == 0) fail(SignalingError::invalidEnvelope);
  if (payload.size() > maximumPayloadBytes) fail(SignalingError::invalidEnvelope);
  // These comparisons are written as negations so that a NaN date fails them instead of slipping
  // through.
  if (!(expires > sent)) fail(SignalingError::invalidEnvelope);
  if (!(expires <= sent + maximumLifetime + kBoundTolerance)) fail(SignalingError::invalidEnvelope);
  // With the receiver's clock at 100 s, a send time of 110 s still passes and 111 s does not.
  if (!(sent <= now.secondsSince1970 + maximumClockSkew + kBoundTolerance)) fail(SignalingError::invalidEnvelope);
  if (expectedHostID && *expectedHostID != hostID) fail(SignalingError::invalidEnvelope);
  // Expiry is tested last, so expiredEnvelope means that every other check has passed; an envelope
  // that is both malformed and expired reports invalidEnvelope. No tolerance applies here: an
  // expiry equal to the current time is already refused.
  if (!(expires > now.secondsSince1970)) fail(SignalingError::expiredEnvelope);
  return *this;
}

void SignalingEnvelope::encode(coding::ObjectEncoder& out) const {
  out("version", version);
  out("id", id);
  out("hostID", hostID);
  out("senderDeviceID", senderDeviceID);
  out("sessionID", sessionID);
  out("sequence", sequence);
  out("sentAt", sentAt);
  out("expiresAt", expiresAt);
  out("kind", kind);
  out("payload", payload);
}

SignalingEnvelope SignalingEnvelope::decode(const coding::ObjectDecoder& in) {
  SignalingEnvelope e;
  e.version = in.required<std::int64_t>("version");
  e.id = in.required<UUID>("id");
  e.hostID = in.required<UUID>("hostID");
  e.senderDeviceID = in.required<UUID>("senderDeviceID");
  e.sessionID = in.required<UUID>("sessionID");
  e.sequence = in.required<std::uint64_t>("sequence");
  e.sentAt = in.required<Date>("sentAt");
  e.expiresAt = in.required<Date>("expiresAt");
  e.kind = in.required<SignalingMessageKind>("kind");
  e.payload = in.required<Bytes>("payload");
  return e;
}

}  // namespace tessary
