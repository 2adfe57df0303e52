#pragma once

#include <string>
#include <variant>

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// The phone's opening of the plaintext handshake.
struct PairingRequest {
  UUID hostID;
  UUID clientID;
  std::string clientName;
  Bytes clientPublicKey;      // X25519, 32 bytes raw
  Bytes clientNonce;          // 32 random bytes
  Bytes authenticationProof;  // PairingAuthentication::proof, 32 bytes

  bool operator==(const PairingRequest&) const = default;
  void encode(coding::ObjectEncoder& out) const;
  static PairingRequest decode(const coding::ObjectDecoder& in);
};

// The host's answer when it accepts a request.
struct PairingAccepted {
  UUID hostID;
  Bytes sessionID;    // 16 bytes
  Bytes serverNonce;  // 32 random bytes

  bool operator==(const PairingAccepted&) const = default;
  void encode(coding::ObjectEncoder& out) const;
  static PairingAccepted decode(const coding::ObjectDecoder& in);
};

// The only thing a plaintext frame carries: {"request":{"_0":…}}, {"accepted":{"_0":…}}
// or {"rejected":{"_0":"reason"}}.
struct HandshakeMessage {
  struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
  };
  std::variant<PairingRequest, PairingAccepted, Rejected> value;

  static HandshakeMessage request(PairingRequest r) { return {std::move(r)}; }
  static HandshakeMessage accepted(PairingAccepted a) { return {std::move(a)}; }
  static HandshakeMessage rejected(std::string reason) { return {Rejected{std::move(reason)}}; }

  const PairingRequest* asRequest() const { return std::get_if<PairingRequest>(&value); }
  const PairingAccepted* asAccepted() const { return std::get_if<PairingAccepted>(&value); }
  const std::string* rejectionReason() const {
    auto r = std::get_if<Rejected>(&value);
    return r ? &r->reason : nullptr;
  }

  bool operator==(const HandshakeMessage&) const = default;
};

namespace coding {
template <>
struct Coder<HandshakeMessage> {
  static constexpr bool isObjectCoded = true;
  static Json encode(const HandshakeMessage& message);
  static HandshakeMessage decode(const Json& json, const std::string& path);
};
}  // namespace coding

}  // namespace tessary
