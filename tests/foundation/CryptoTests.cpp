/*
 * Checks the crypto wrappers in three ways: against published answers, by sealing and reopening a
 * message, and by feeding them input they must refuse. Failure shows in two forms: opening a box
 * that does not authenticate returns an empty result, while keys of the wrong length throw
 * CryptoError.
 */
#include <gtest/gtest.h>

#include "TessaryCore/foundation/Crypto.hpp"

namespace tessary {
namespace {

// Dereferences the decoded result unchecked, so the text must be valid hex.
Bytes hex(const char* text) { return *hexDecode(text); }

TEST(Crypto, KnownAnswers) {
  // RFC 5869 test case 1.
  EXPECT_EQ(hexEncode(crypto::hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"),
                                         hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // RFC 4231 test case 2.
  EXPECT_EQ(hexEncode(crypto::hmacSha256(bytesFromString("Jefe"), bytesFromString("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hexEncode(crypto::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 7748 section 6.1.
  auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bobPublic = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(hexEncode(crypto::X25519::publicKey(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexEncode(crypto::X25519::sharedSecret(alice, bobPublic)),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(Crypto, AEADRoundTripAndTampering) {
  Bytes key(32, 7), nonce(12, 9), text = bytesFromString("hello");
  auto box = crypto::AEAD::seal(key, nonce, text, bytesFromString("aad"));
  // A box is the 12-byte nonce, the ciphertext as long as the text (5) and a 16-byte tag: 33
  // bytes.
  EXPECT_EQ(box.size(), 12u + 5 + 16);
  EXPECT_EQ(crypto::AEAD::open(key, box, bytesFromString("aad")), text);
  EXPECT_FALSE(crypto::AEAD::open(key, box));
  // Flips the lowest bit of each byte in turn, so nonce, ciphertext and tag are all shown to be
  // authenticated.
  for (std::size_t i = 0; i < box.size(); ++i) {
    auto bad = box;
    bad[i] ^= 1;
    EXPECT_FALSE(crypto::AEAD::open(key, bad, bytesFromString("aad"))) << i;
  }
  // One byte less than the smallest box, 12 + 16 = 28.
  EXPECT_FALSE(crypto::AEAD::open(key, Bytes(27, 0)));
  // An empty text must open to an empty value, which differs from the result of a failure.
  EXPECT_EQ(crypto::AEAD::open(key, crypto::AEAD::seal(key, nonce, {})), Bytes{});
}

TEST(Crypto, RefusesBadKeys) {
  EXPECT_THROW(crypto::X25519::sharedSecret(Bytes(32, 1), Bytes(32, 0)), CryptoError);  // all-zero peer key
  EXPECT_THROW(crypto::X25519::publicKey(Bytes(31, 1)), CryptoError);
  EXPECT_THROW(crypto::AEAD::seal(Bytes(31, 1), Bytes(12, 0), {}), CryptoError);
  EXPECT_TRUE(crypto::constantTimeEquals({}, {}));
  EXPECT_FALSE(crypto::constantTimeEquals({1}, {1, 2}));
  EXPECT_FALSE(crypto::constantTimeEquals({1, 2}, {1, 3}));
}

}  // namespace
}  // namespace tessary
