/*
 * Builds the hash inputs of the pairing handshake: an HMAC proof keyed with the token, and a salt
 * for the session. Both start with their own label, so bytes hashed for one purpose cannot pass
 * for the other. Length prefixes keep field boundaries distinct, so "ab" then "c" differs from "a"
 * then "bc". The order of the appended fields is part of the result.
 */
#include "TessaryCore/protocol/PairingAuthentication.hpp"

#include <limits>
#include <stdexcept>

#include "TessaryCore/protocol/ProtocolLabels.hpp"

namespace tessary {

void appendLengthPrefixed(Bytes& data, const Bytes& value) {
  // Checked before anything is appended, so the cast below cannot truncate and a throw leaves data
  // unchanged.
  if (value.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("A length-prefixed value holds at most 4,294,967,295 bytes.");
  auto n = static_cast<std::uint32_t>(value.size());
  // High byte first: a length of 300 becomes 00 00 01 2C.
  data.push_back(static_cast<std::uint8_t>(n >> 24));
  data.push_back(static_cast<std::uint8_t>(n >> 16));
  data.push_back(static_cast<std::uint8_t>(n >> 8));
  data.push_back(static_cast<std::uint8_t>(n));
  data.insert(data.end(), value.begin(), value.end());
}

Bytes PairingAuthentication::proof(const Bytes& token, const UUID& hostID, const UUID& clientID,
                                   const Bytes& clientPublicKey, const Bytes& clientNonce) {
  Bytes message = ProtocolLabels::bytes(ProtocolLabels::pairingProof);
  appendLengthPrefixed(message, bytesFromString(hostID.lowercasedString()));
  appendLengthPrefixed(message, bytesFromString(clientID.lowercasedString()));
  appendLengthPrefixed(message, clientPublicKey);
  appendLengthPrefixed(message, clientNonce);
  return crypto::hmacSha256(token, message);
}

Bytes PairingAuthentication::sessionSalt(const Bytes& secret, const Bytes& clientNonce, const Bytes& serverNonce) {
  Bytes input = ProtocolLabels::bytes(ProtocolLabels::sessionSalt);
  appendLengthPrefixed(input, secret);
  appendLengthPrefixed(input, clientNonce);
  appendLengthPrefixed(input, serverNonce);
  Bytes salt = crypto::sha256(input);
  // The buffer holds a copy of the secret, so it is wiped once hashed.
  secureWipe(input);
  return salt;
}

}  // namespace tessary
