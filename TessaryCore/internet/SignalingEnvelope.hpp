#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/internet/SignalingError.hpp"
#include "TessaryCore/internet/SignalingMessageKind.hpp"

namespace tessary {

// One signalling message between host and phone, the same on every route.
struct SignalingEnvelope {
  static constexpr std::int64_t currentVersion = 1;
  static constexpr std::size_t maximumPayloadBytes = 65'536;
  static constexpr double maximumLifetime = 60;
  // How far a sender's clock may run ahead of the receiver's.
  static constexpr double maximumClockSkew = 10;

  std::int64_t version = currentVersion;
  UUID id;
  UUID hostID;
  UUID senderDeviceID;
  UUID sessionID;
  std::uint64_t sequence = 0;
  Date sentAt;
  Date expiresAt;
  SignalingMessageKind kind = SignalingMessageKind::hostPresence;
  Bytes payload;

  bool operator==(const SignalingEnvelope&) const = default;

  // Throws Error<SignalingError>(invalidEnvelope) for sequence 0, a lifetime outside
  // (0, 60] seconds (or not a number) or a payload above 65,536 bytes. Looks neither at
  // the clock nor at the host id.
  static SignalingEnvelope make(UUID id, UUID hostID, UUID senderDeviceID, UUID sessionID, std::uint64_t sequence,
                                Date sentAt, SignalingMessageKind kind, Bytes payload, double lifetime);

  // Returns the envelope unchanged or throws invalidEnvelope / expiredEnvelope; receivers
  // call it right after decoding with the time of receipt and their own host id.
  SignalingEnvelope validated(Date now, std::optional<UUID> expectedHostID) const;

  void encode(coding::ObjectEncoder& out) const;
  // Checks nothing beyond the types; every key is required.
  static SignalingEnvelope decode(const coding::ObjectDecoder& in);
};

}  // namespace tessary
