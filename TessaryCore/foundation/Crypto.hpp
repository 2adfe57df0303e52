#pragma once

// Thin, checked wrappers over OpenSSL 3 for the primitives the protocol uses.
// Every failure throws CryptoError; no partial output escapes.

#include <cstddef>
#include <optional>
#include <stdexcept>

#include "TessaryCore/foundation/Bytes.hpp"

namespace tessary {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace crypto {

Bytes sha256(const Bytes& data);
Bytes hmacSha256(const Bytes& key, const Bytes& data);
// RFC 5869 HKDF with SHA-256.
Bytes hkdfSha256(const Bytes& inputKey, const Bytes& salt, const Bytes& info, std::size_t outputLength);

// Compares in time independent of where the bytes differ; different lengths are unequal.
bool constantTimeEquals(const Bytes& a, const Bytes& b);

// ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag.
struct AEAD {
  static constexpr std::size_t keyLength = 32;
  static constexpr std::size_t nonceLength = 12;
  static constexpr std::size_t tagLength = 16;
  // Returns nonce | ciphertext | tag.
  static Bytes seal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad = {});
  // Opens nonce | ciphertext | tag; no value when the box is short or fails authentication.
  static std::optional<Bytes> open(const Bytes& key, const Bytes& combined, const Bytes& aad = {});
};

// X25519 key agreement with 32-byte raw keys.
struct X25519 {
  static constexpr std::size_t keyLength = 32;
  static Bytes generatePrivateKey();
  // Throws for a private key of the wrong length.
  static Bytes publicKey(const Bytes& privateKey);
  // Throws for keys of the wrong length or a peer key that gives the all-zero secret.
  static Bytes sharedSecret(const Bytes& privateKey, const Bytes& peerPublicKey);
};

}  // namespace crypto
}  // namespace tessary
