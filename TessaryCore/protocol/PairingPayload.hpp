#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/protocol/HostPlatform.hpp"
#include "TessaryCore/protocol/PairingError.hpp"

namespace tessary {

// 32 hexadecimal digits (either case) read as a UUID; no value for anything else.
std::optional<UUID> uuidFromCompactString(std::string_view text);

// What the QR code and the pairing link carry to a phone that has never paired.
struct PairingPayload {
  static constexpr std::int64_t currentProtocolVersion = 1;
  static constexpr std::size_t minimumTokenLength = 24;
  static constexpr double maximumClockSkew = 30;   // seconds an issue time may lie ahead
  static constexpr double maximumLifetime = 600;  // seconds from issue to expiry
  static constexpr std::string_view compactOpener = "KWX1";
  static constexpr std::string_view linkPrefix = "tessary://pair?payload=";

  std::int64_t protocolVersion = currentProtocolVersion;
  UUID hostID;
  std::string hostName;
  std::string serviceName;
  Bytes token;
  Bytes hostPublicKey;
  Date issuedAt;
  Date expiresAt;

  bool operator==(const PairingPayload&) const = default;

  // Throws Error<PairingError> with the first rule that fails.
  void validate(Date now) const;

  // "KWX1." followed by seven "."-separated fields. Throws EncodingError when a time
  // in milliseconds is not finite or does not fit a signed 64-bit integer.
  std::string compactCode() const;
  // "tessary://pair?payload=" followed by the compact code.
  std::string pairingURL() const;

  // Reads a scanned or pasted text (link, compact code, or the older URL-safe Base64
  // JSON form) and validates it at `now`. Throws Error<PairingError>, or DecodingError
  // when the older form decodes from Base64 but is not a payload's JSON.
  static PairingPayload fromScannedCode(std::string_view text, Date now = Clock::system().now());
  // Reads a compact code without validating it; throws Error<PairingError>(malformedQRCode).
  static PairingPayload fromCompactCode(std::string_view code);

  HostPlatform hostPlatform() const;

  void encode(coding::ObjectEncoder& out) const;
  static PairingPayload decode(const coding::ObjectDecoder& in);
};

}  // namespace tessary
