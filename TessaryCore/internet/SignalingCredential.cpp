/*
 * Turns the access token into a relay key bound to one host id, and that key into the text of a
 * request header.
 */
#include "TessaryCore/internet/SignalingCredential.hpp"

#include "TessaryCore/foundation/Base64.hpp"
#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/protocol/ProtocolLabels.hpp"

namespace tessary {

Bytes SignalingCredential::relayAuthenticationKey() const {
  return crypto::hkdfSha256(accessToken, ProtocolLabels::bytes(ProtocolLabels::relayBearerSalt),
                            bytesFromString(hostID.lowercasedString()), 32);
}

std::string SignalingCredential::relayAuthorizationValue() const {
  Bytes key = relayAuthenticationKey();
  std::string value = "Bearer " + base64URLEncode(key);
  // The wipe has to follow the encoding, which reads the key.
  secureWipe(key);
  return value;
}

}  // namespace tessary
