/*
 * Hashes, derives keys, encrypts and agrees on keys through OpenSSL's EVP interface. Operations
 * that need a context build their own and return a fresh buffer, so no state is kept between
 * calls. OpenSSL objects sit in owning pointers, and failed calls go through check, whose
 * exception unwinds and frees them. The one expected failure, a box that does not open, comes back
 * as an empty optional instead.
 */
#include "TessaryCore/foundation/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "TessaryCore/foundation/SecureRandom.hpp"

namespace tessary::crypto {
namespace {

// Carries the OpenSSL free function as a template argument, so the owning pointers need no stored
// deleter and release their object on every path, a throwing check included.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Mac = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC, EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw CryptoError(what);
}

// OpenSSL wants non-null pointers even for empty inputs.
const unsigned char* ptr(const Bytes& b) {
  static const unsigned char empty = 0;
  return b.empty() ? &empty : b.data();
}

}  // namespace

Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int length = 0;
  check(EVP_Digest(ptr(data), data.size(), out.data(), &length, EVP_sha256(), nullptr) == 1 && length == 32,
        "SHA-256 failed");
  return out;
}

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
  Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  check(mac != nullptr, "HMAC unavailable");
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the digest name with strlen; the name is a writable array
  // because the constructor takes a non-const char pointer.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  check(ctx && EVP_MAC_init(ctx.get(), ptr(key), key.size(), params) == 1, "HMAC init failed");
  check(EVP_MAC_update(ctx.get(), ptr(data), data.size()) == 1, "HMAC update failed");
  Bytes out(32);
  std::size_t length = 0;
  check(EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) == 1 && length == 32, "HMAC final failed");
  return out;
}

Bytes hkdfSha256(const Bytes& inputKey, const Bytes& salt, const Bytes& info, std::size_t outputLength) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  check(kdf != nullptr, "HKDF unavailable");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  check(ctx != nullptr, "HKDF context failed");
  char digest[] = "SHA256";
  // Room for digest, key, optional salt, info and the end marker, which must come last.
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptr(inputKey)),
                                                  inputKey.size());
  // An empty salt means a zero-filled salt of hash length (RFC 5869); OpenSSL does that when it is left out.
  if (!salt.empty())
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
  params[i++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(ptr(info)), info.size());
  params[i++] = OSSL_PARAM_construct_end();
  Bytes out(outputLength);
  // HKDF can give at most 255 blocks of 32 bytes, so a request above 8160 bytes fails here and
  // throws.
  check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "HKDF derive failed");
  return out;
}

bool constantTimeEquals(const Bytes& a, const Bytes& b) {
  // The early return reveals only that the lengths differ; the contents go through CRYPTO_memcmp.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The nonce is the caller's choice and must never repeat under one key: a repeat exposes how the
// two plaintexts differ and lets tags be forged.
Bytes AEAD::seal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
  check(key.size() == keyLength && nonce.size() == nonceLength, "ChaCha20-Poly1305: bad key or nonce length");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  check(ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1,
        "ChaCha20-Poly1305 init failed");
  // For a 5-byte plaintext this is 12 + 5 + 16 = 33 bytes, with the ciphertext at offset 12 and
  // the tag at 17.
  Bytes out(nonceLength + plaintext.size() + tagLength);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int length = 0;
  // A null output marks the bytes as authenticated but not encrypted; they must go in before the
  // plaintext.
  if (!aad.empty()) check(EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), int(aad.size())) == 1, "AAD failed");
  if (!plaintext.empty())
    check(EVP_EncryptUpdate(ctx.get(), out.data() + nonceLength, &length, plaintext.data(), int(plaintext.size())) == 1,
          "encrypt failed");
  check(EVP_EncryptFinal_ex(ctx.get(), out.data() + nonceLength + plaintext.size(), &length) == 1, "encrypt failed");
  // The tag can be read only once the final call has run; that call itself writes no bytes for
  // this stream cipher.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, tagLength, out.data() + nonceLength + plaintext.size()) == 1,
        "tag failed");
  return out;
}

std::optional<Bytes> AEAD::open(const Bytes& key, const Bytes& combined, const Bytes& aad) {
  check(key.size() == keyLength, "ChaCha20-Poly1305: bad key length");
  // The shortest box is 28 bytes, nonce and tag around an empty text, whose tag is still checked
  // below.
  if (combined.size() < nonceLength + tagLength) return std::nullopt;
  std::size_t textLength = combined.size() - nonceLength - tagLength;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  check(ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), combined.data()) == 1,
        "ChaCha20-Poly1305 init failed");
  Bytes out(textLength);
  int length = 0;
  if (!aad.empty()) check(EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), int(aad.size())) == 1, "AAD failed");
  // These bytes are decrypted but not yet authenticated, so they must not leave the function
  // before the final call accepts the tag.
  if (textLength > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &length, combined.data() + nonceLength, int(textLength)) != 1)
    return std::nullopt;
  Bytes tag(combined.end() - tagLength, combined.end());
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, tagLength, tag.data()) == 1, "tag failed");
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + textLength, &length) != 1) {
    // A wrong key, a different aad or an altered box ends here; the unverified text is wiped
    // before it is dropped.
    secureWipe(out);
    return std::nullopt;
  }
  return out;
}

// Any 32 random bytes will do, since X25519 clamps the scalar's fixed bits when the key is used.
Bytes X25519::generatePrivateKey() { return SecureRandom::data(keyLength); }

Bytes X25519::publicKey(const Bytes& privateKey) {
  check(privateKey.size() == keyLength, "X25519: private key must be 32 bytes");
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  check(key != nullptr, "X25519: bad private key");
  Bytes out(keyLength);
  std::size_t length = out.size();
  check(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) == 1 && length == keyLength,
        "X25519: public key failed");
  return out;
}

// The result is the raw curve output; derive keys from it with a KDF such as hkdfSha256 rather
// than use it directly.
Bytes X25519::sharedSecret(const Bytes& privateKey, const Bytes& peerPublicKey) {
  check(privateKey.size() == keyLength && peerPublicKey.size() == keyLength, "X25519: keys must be 32 bytes");
  PKey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
  check(own && peer, "X25519: bad key");
  PKeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  check(ctx && EVP_PKEY_derive_init(ctx.get()) == 1, "X25519: derive init failed");
  // OpenSSL refuses peer keys of small order (all-zero shared secret) here.
  check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1, "X25519: bad peer key");
  Bytes out(keyLength);
  std::size_t length = out.size();
  check(EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1 && length == keyLength, "X25519: derive failed");
  return out;
}

}  // namespace tessary::crypto
