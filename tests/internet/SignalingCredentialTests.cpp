/*
 * Checks a credential made of a host id, a device id and a secret token, and the relay
 * authorization value derived from it. The factory enforces the token length, while the JSON path
 * rebuilds the fields without that check. The derivation runs from token and host id to a 32-byte
 * key, then to a Bearer string; it is pinned by a fixed vector, by a second implementation run as
 * a subprocess, and by its shape.
 */
#include <gtest/gtest.h>

#include "TessaryCore/internet/SignalingCredential.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

const UUID kHost = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
const UUID kPhone = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// Gives n ascending bytes from start, wrapping past 0xFF. With n = 32 and start = 0xE0 the last
// byte is exactly 0xFF.
Bytes counting(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

TEST(SignalingCredential, TokenMustBeExactly32Bytes) {
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    try {
      SignalingCredential::make(kHost, kHost, Bytes(size, 1));
      ADD_FAILURE() << size << " bytes accepted";
    } catch (const Error<SignalingError>& e) {
      EXPECT_EQ(e.value(), SignalingError::invalidCredential) << size;
    }
  }
  EXPECT_NO_THROW(SignalingCredential::make(kHost, kPhone, Bytes(32, 0)));
  EXPECT_NO_THROW(SignalingCredential::make(kHost, kPhone, Bytes(32, 0xFF)));
}

TEST(SignalingCredential, JSONFormDoesNotRepeatTheLengthCheck) {
  const auto c = SignalingCredential::make(kHost, kPhone, counting(32));
  const std::string json = ProtocolCoding::encodeString(c);
  EXPECT_EQ(json,
            R"({"accessToken":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
            R"("hostID":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427"})");
  EXPECT_EQ(ProtocolCoding::decode<SignalingCredential>(json), c);
  // "AAE=" is the two bytes 00 01. It decodes although make would refuse it, so a decoded
  // credential gives no promise about its token length.
  auto shortToken = ProtocolCoding::decode<SignalingCredential>(std::string_view(
      R"({"accessToken":"AAE=","deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","hostID":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427"})"));
  EXPECT_EQ(shortToken.accessToken.size(), 2u);
}

// The vector also stands in docs/protocol.md.
TEST(SignalingCredential, RelayAuthorizationKnownVector) {
  const auto c = SignalingCredential::make(kHost, kHost, counting(32));
  // The same key is checked twice, as hex and as Base64url. Its first bytes 73 13 ff become
  // "cxP_", where the standard alphabet would give "cxP/".
  EXPECT_EQ(hexEncode(c.relayAuthenticationKey()), "7313ff65cee9324f1653a2db8adf53647a0fe3c16e51b5ee4dd3554b623fca34");
  EXPECT_EQ(c.relayAuthorizationValue(), "Bearer cxP_Zc7pMk8WU6Lbit9TZHoP48FuUbXuTdNVS2I_yjQ");
}

TEST(SignalingCredential, RelayAuthorizationMatchesAnIndependentHKDF) {
  // Python's cryptography package computes the same derivation from the label and the
  // lower-case host id, and its own Base64url without padding.
  struct Case {
    UUID host;
    Bytes token;
  };
  const Case cases[] = {
      {kHost, counting(32)},
      {kPhone, Bytes(32, 0xFF)},
      {*UUID::parse("00000000-0000-4000-8000-000000000000"), counting(32, 0xE0)},
  };
  for (const auto& c : cases) {
    const auto credential = SignalingCredential::make(c.host, c.host, c.token);
    // The script sits inside double quotes on the shell command line, so it uses single quotes
    // alone and nothing the shell would expand.
    const std::string script =
        "import base64,sys\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
        "token=bytes.fromhex(sys.argv[1]); host=sys.argv[2]\n"
        "key=HKDF(algorithm=hashes.SHA256(),length=32,salt=b'tessary.relay.bearer.v1',info=host.lower().encode()).derive(token)\n"
        "print('Bearer '+base64.urlsafe_b64encode(key).decode().rstrip('='))\n";
    const auto result = test::runCommand("/usr/bin/python3 -c \"" + script + "\" " + hexEncode(c.token) + " " +
                                         c.host.uuidString() + " 2>&1");
    // Error output is merged into the result, so a missing interpreter or package fails the test
    // here and shows its message.
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(credential.relayAuthorizationValue() + "\n", result.output);
  }
}

TEST(SignalingCredential, RelayAuthorizationShape) {
  // The two credentials share token and device id and differ in the host id.
  const auto a = SignalingCredential::make(kHost, kPhone, Bytes(32, 0xFB));
  const auto b = SignalingCredential::make(kPhone, kPhone, Bytes(32, 0xFB));
  for (const auto& c : {a, b}) {
    const auto value = c.relayAuthorizationValue();
    // "Bearer " takes 7 characters and 32 bytes take 44 in Base64, one of them padding: 7 + 43 =
    // 50.
    ASSERT_EQ(value.size(), 50u);
    EXPECT_EQ(value.substr(0, 7), "Bearer ");
    EXPECT_EQ(value.find_first_of("+/=", 7), std::string::npos) << value;
    EXPECT_EQ(c.relayAuthorizationValue(), value);
  }
  EXPECT_NE(a.relayAuthorizationValue(), b.relayAuthorizationValue());
  // Only the host id enters the derivation, not the device id.
  EXPECT_EQ(a.relayAuthorizationValue(), SignalingCredential::make(kHost, kHost, Bytes(32, 0xFB)).relayAuthorizationValue());
}

}  // namespace
}  // namespace tessary
