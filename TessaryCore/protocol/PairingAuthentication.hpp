#pragma once

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/foundation/UUID.hpp"

namespace tessary {

// Appends the value's byte count as a 4-byte big-endian integer, then the bytes.
void appendLengthPrefixed(Bytes& data, const Bytes& value);

// The byte comparison of every proof and stored-key check: false at once for different
// lengths, otherwise visits every byte.
inline bool constantTimeEquals(const Bytes& a, const Bytes& b) { return crypto::constantTimeEquals(a, b); }

// The handshake's proof of a shared secret and the session salt.
struct PairingAuthentication {
  PairingAuthentication() = delete;

  // HMAC-SHA-256, keyed with the secret, over the proof label and the length-prefixed
  // lower-case host id, lower-case client id, client public key and client nonce.
  static Bytes proof(const Bytes& token, const UUID& hostID, const UUID& clientID, const Bytes& clientPublicKey,
                     const Bytes& clientNonce);
  // SHA-256 over the salt label and the length-prefixed secret, client nonce and server nonce.
  static Bytes sessionSalt(const Bytes& secret, const Bytes& clientNonce, const Bytes& serverNonce);
};

}  // namespace tessary
