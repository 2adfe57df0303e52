#pragma once

#include <string>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/internet/SignalingError.hpp"

namespace tessary {

// The host's identity for the Internet services: its host id (as both ids on the host)
// and the primary paired phone's 32-byte reconnect secret as access token.
struct SignalingCredential {
  UUID hostID;
  UUID deviceID;
  Bytes accessToken;

  // Throws Error<SignalingError>(invalidCredential) unless the token is exactly 32 bytes.
  static SignalingCredential make(UUID hostID, UUID deviceID, Bytes accessToken) {
    if (accessToken.size() != 32) throw Error<SignalingError>(SignalingError::invalidCredential);
    return SignalingCredential{hostID, deviceID, std::move(accessToken)};
  }

  bool operator==(const SignalingCredential&) const = default;

  // The 32-byte relay bearer key: HKDF-SHA-256 of the access token, salted with the
  // relay bearer label, info = the host id in lower case. The token itself never
  // travels on the Internet path; the relay sees only this key.
  Bytes relayAuthenticationKey() const;
  // The relay "Authorization" header value: "Bearer " and the key as unpadded Base64url
  // (50 characters in all).
  std::string relayAuthorizationValue() const;

  void encode(coding::ObjectEncoder& out) const {
    out("hostID", hostID);
    out("deviceID", deviceID);
    out("accessToken", accessToken);
  }
  // Reading does not repeat the 32-byte check.
  static SignalingCredential decode(const coding::ObjectDecoder& in) {
    return SignalingCredential{in.required<UUID>("hostID"), in.required<UUID>("deviceID"),
                               in.required<Bytes>("accessToken")};
  }
};

}  // namespace tessary
