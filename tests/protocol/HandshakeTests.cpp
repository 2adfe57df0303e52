/*
 * Checks the pairing handshake from its cryptography up to its JSON. The proof takes the secret,
 * both IDs, the client's public key and its nonce; the salt takes the secret and both nonces. Key
 * derivation combines that salt with one side's key pair and the other's public key, giving a key
 * per direction and a session ID. VectorInputs supplies fixed values where exact results are
 * compared, while other tests use fresh keys and compare the two sides. The tests at the end pin
 * the JSON forms and the cases in which decoding fails.
 */
#include <gtest/gtest.h>


#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/protocol/HandshakeMessage.hpp"
#include "TessaryCore/protocol/PairingAuthentication.hpp"
#include "TessaryCore/protocol/PairingCredential.hpp"
#include "TessaryCore/protocol/PairingKeyMaterial.hpp"
#include "TessaryCore/protocol/SecureSession.hpp"
#include "TessaryCore/protocol/SessionKeys.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {


// Consecutive bytes from first on: range(0x20, 32) runs from 0x20 to 0x3f. The cast makes values
// past 0xff wrap to zero.
Bytes range(std::uint8_t first, std::size_t count) {
  Bytes b(count);
  for (std::size_t i = 0; i < count; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// The fixed inputs of the vector in docs/protocol.md.
struct VectorInputs {
  // Fixed private keys keep the public keys, and what is derived from them, the same on each run.
  PairingKeyMaterial host = PairingKeyMaterial::fromRawRepresentation(range(0x20, 32));
  PairingKeyMaterial client = PairingKeyMaterial::fromRawRepresentation(range(0x00, 32));
  UUID hostID = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  UUID clientID = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  Bytes secret = Bytes(32, 0x11);
  Bytes clientNonce = Bytes(32, 0x22);
  Bytes serverNonce = Bytes(32, 0x33);
  Bytes envelopeNonce = Bytes(12, 0x44);
  Bytes plaintext = bytesFromString(R"({"kind":"ping"})");
};

// Follows the computation in order, so the first mismatch points at the step that changed: public
// keys, proof, salt, session keys, then the envelope. A change to these values means that peers
// following the documented format no longer understand each other.
TEST(PairingAuthentication, ReproducesTheDocumentedVector) {
  VectorInputs in;
  EXPECT_EQ(hexEncode(in.host.publicKeyData()), "358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254");
  EXPECT_EQ(hexEncode(in.client.publicKeyData()), "8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f");
  Bytes proof = PairingAuthentication::proof(in.secret, in.hostID, in.clientID, in.client.publicKeyData(), in.clientNonce);
  EXPECT_EQ(hexEncode(proof), "5801b18fb5a597634e313815933d010a96ffa50231fc923e32aefdedd09026d4");
  Bytes salt = PairingAuthentication::sessionSalt(in.secret, in.clientNonce, in.serverNonce);
  EXPECT_EQ(hexEncode(salt), "2b750a99ad7f00c54b3466fbd0abe35cab29bc7f77f1d32b55cc419991e2dba2");
  SessionKeys host = SessionKeys::derive(in.host, in.client.publicKeyData(), salt, PeerRole::host);
  EXPECT_EQ(hexEncode(host.outgoing), "409a9bd89078775a2a92ac67450638f8a3bde94e68689666a733f75ad478b7a4");
  EXPECT_EQ(hexEncode(host.incoming), "644d4e9d86e49ad7923f07ad7cb3e74d5774ee4bb3ab51ba74e8bb09a8e298aa");
  EXPECT_EQ(hexEncode(host.sessionID), "99354c3589ab989ee0cd6c30f5380f68");
  // A fixed nonce makes the box repeatable, which suits a test vector only: an AEAD key must not
  // seal two different messages under one nonce.
  Bytes box = crypto::AEAD::seal(host.outgoing, in.envelopeNonce, in.plaintext);
  EXPECT_EQ(ProtocolCoding::encodeString(SecureEnvelope{1, box}),
            R"({"counter":1,"sealedBox":"REREREREREREREREwjU94RJWW83p7BWew1FNq7rv9lplVKxmqiT8YwYp2g=="})");
}

// Hands the same inputs to a Python script and compares the intermediate values as well as the
// result. A mistake made alike by both sides of the C++ code would pass a round trip but not this.
TEST(PairingAuthentication, AgreesWithAnIndependentImplementation) {
  const std::string script = std::string(TESSARY_SOURCE_DIR) + "/tests/support/protocol_vectors.py";
  bool available = test::runCommand("/usr/bin/python3 -c 'import cryptography' 2>/dev/null").status == 0;
  TESSARY_REQUIRE_SERVICE(available, "/usr/bin/python3 with python3-cryptography");

  VectorInputs in;
  Bytes salt = PairingAuthentication::sessionSalt(in.secret, in.clientNonce, in.serverNonce);
  SessionKeys host = SessionKeys::derive(in.host, in.client.publicKeyData(), salt, PeerRole::host);
  SessionKeys client = SessionKeys::derive(in.client, in.host.publicKeyData(), salt, PeerRole::client);
  SecureSession phone(client);
  // Sending and receiving are counted apart: with this set, the phone still opens an envelope
  // whose counter is 1.
  phone.setOutgoingCounter(41);
  SecureEnvelope fromPhone = phone.seal(in.plaintext);

  // Bytes travel as hex because JSON has no binary type. The values hold no single quote, which
  // lets the dump stand inside single quotes on the command line.
  Json args = {{"host_private", hexEncode(in.host.rawRepresentation())},
               {"client_private", hexEncode(in.client.rawRepresentation())},
               {"host_id", in.hostID.uuidString()},
               {"client_id", in.clientID.uuidString()},
               {"secret", hexEncode(in.secret)},
               {"client_nonce", hexEncode(in.clientNonce)},
               {"server_nonce", hexEncode(in.serverNonce)},
               {"envelope_nonce", hexEncode(in.envelopeNonce)},
               {"plaintext", hexEncode(in.plaintext)},
               {"client_box", hexEncode(fromPhone.sealedBox)}};
  auto result = test::runCommand("/usr/bin/python3 " + script + " '" + args.dump() + "'");
  ASSERT_EQ(result.status, 0) << result.output;
  Json ref = parseJSON(result.output);

  EXPECT_EQ(ref["proof_message_length"], 178);
  EXPECT_EQ(hexEncode(PairingAuthentication::proof(in.secret, in.hostID, in.clientID, in.client.publicKeyData(),
                                                   in.clientNonce)),
            ref["proof"]);
  EXPECT_EQ(hexEncode(salt), ref["salt"]);
  // The raw agreement is compared by itself, which tells a wrong X25519 result from a wrong key
  // derivation.
  EXPECT_EQ(hexEncode(crypto::X25519::sharedSecret(in.host.rawRepresentation(), in.client.publicKeyData())),
            ref["shared"]);
  EXPECT_EQ(hexEncode(host.outgoing), ref["host_seals"]);
  // Crosswise: the host's incoming key is the one the client seals with.
  EXPECT_EQ(hexEncode(host.incoming), ref["client_seals"]);
  EXPECT_EQ(hexEncode(host.sessionID), ref["session_id"]);
  Bytes box = crypto::AEAD::seal(host.outgoing, in.envelopeNonce, in.plaintext);
  EXPECT_EQ(hexEncode(box), ref["sealed_box"]);
  EXPECT_EQ(ProtocolCoding::encodeString(SecureEnvelope{1, box}), ref["envelope_json"]);
  // Python opened what our phone side sealed, and our phone side opens what Python sealed.
  EXPECT_EQ(ref["client_box_plaintext"], hexEncode(in.plaintext));
  EXPECT_EQ(phone.open(ProtocolCoding::decode<SecureEnvelope>(ref["envelope_json"].get<std::string>())), in.plaintext);
}

// A value is written as a four-byte big-endian length followed by its bytes. An empty value still
// writes four zero bytes, so it leaves a trace in the data.
TEST(PairingAuthentication, LengthPrefixedAppend) {
  Bytes data{0xAA};
  appendLengthPrefixed(data, {});
  EXPECT_EQ(data, (Bytes{0xAA, 0, 0, 0, 0}));
  Bytes value(32, 7);
  appendLengthPrefixed(data, value);
  ASSERT_EQ(data.size(), 5u + 4 + 32);
  EXPECT_EQ(Bytes(data.begin() + 5, data.begin() + 9), (Bytes{0, 0, 0, 0x20}));
  EXPECT_EQ(Bytes(data.begin() + 9, data.end()), value);
  // The length bytes 0x01, 0x23 and 0x45 all differ, so a wrong byte order would show.
  Bytes big(0x012345);
  Bytes out;
  appendLengthPrefixed(out, big);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0, 0x01, 0x23, 0x45}));
}

// Alters the inputs one after another, mostly by a single bit, and expects another proof each
// time. An input left out of the computation would give a variant equal to base.
TEST(PairingAuthentication, ProofDependsOnEveryInput) {
  VectorInputs in;
  auto proofOf = [&](const Bytes& secret, UUID host, UUID client, const Bytes& key, const Bytes& nonce) {
    return PairingAuthentication::proof(secret, host, client, key, nonce);
  };
  const Bytes key = in.client.publicKeyData();
  const Bytes base = proofOf(in.secret, in.hostID, in.clientID, key, in.clientNonce);
  EXPECT_EQ(base, proofOf(in.secret, in.hostID, in.clientID, key, in.clientNonce));
  auto flip = [](Bytes b, std::size_t i) {
    b[i] ^= 1;
    return b;
  };
  auto flipID = [](UUID id) {
    auto b = id.bytes();
    b[15] ^= 1;
    return UUID(b);
  };
  const std::pair<const char*, Bytes> variants[] = {
      {"secret first byte", proofOf(flip(in.secret, 0), in.hostID, in.clientID, key, in.clientNonce)},
      {"secret last byte", proofOf(flip(in.secret, 31), in.hostID, in.clientID, key, in.clientNonce)},
      {"host id", proofOf(in.secret, flipID(in.hostID), in.clientID, key, in.clientNonce)},
      {"client id", proofOf(in.secret, in.hostID, flipID(in.clientID), key, in.clientNonce)},
      {"ids swapped", proofOf(in.secret, in.clientID, in.hostID, key, in.clientNonce)},
      {"client key", proofOf(in.secret, in.hostID, in.clientID, flip(key, 5), in.clientNonce)},
      {"client nonce", proofOf(in.secret, in.hostID, in.clientID, key, flip(in.clientNonce, 31))},
      {"nonce moved into the key", proofOf(in.secret, in.hostID, in.clientID, Bytes(key.begin(), key.end() - 1),
                                           [&] {
                                             // Puts the key's last byte in front of the nonce: 31
                                             // + 33 bytes in place of 32 + 32, with the same bytes
                                             // in the same order. If the two were joined without
                                             // their lengths, both proofs would be equal.
                                             Bytes n{key.back()};
                                             append(n, in.clientNonce);
                                             return n;
                                           }())},
  };
  for (const auto& [name, proof] : variants) EXPECT_NE(proof, base) << name;
}

// Both calls get the same three values, so only the places of the nonces can make the salts
// differ.
TEST(PairingAuthentication, SaltDependsOnNonceOrder) {
  Bytes a(32, 1), b(32, 2), secret(32, 3);
  EXPECT_NE(PairingAuthentication::sessionSalt(secret, a, b), PairingAuthentication::sessionSalt(secret, b, a));
  EXPECT_EQ(PairingAuthentication::sessionSalt(secret, a, b).size(), 32u);
}

TEST(SessionKeys, HostAndClientMatchCrosswise) {
  PairingKeyMaterial host, client;
  Bytes salt = SecureRandom::data(32);
  SessionKeys h = SessionKeys::derive(host, client.publicKeyData(), salt, PeerRole::host);
  SessionKeys c = SessionKeys::derive(client, host.publicKeyData(), salt, PeerRole::client);
  // What one side seals with, the other opens with. The two directions must not share a key, or a
  // message could be sent back to its sender and open there.
  EXPECT_EQ(h.outgoing, c.incoming);
  EXPECT_EQ(h.incoming, c.outgoing);
  EXPECT_NE(h.outgoing, h.incoming);
  EXPECT_EQ(h.sessionID, c.sessionID);
  EXPECT_EQ(h.sessionID.size(), 16u);
  // Another salt gives other keys.
  EXPECT_NE(SessionKeys::derive(host, client.publicKeyData(), SecureRandom::data(32), PeerRole::host).outgoing,
            h.outgoing);
}

TEST(SessionKeys, BadPeerKeysFailWithTheKeyError) {
  PairingKeyMaterial host;
  // Empty, one byte short and one byte long: a key that is not 32 bytes is refused with an
  // exception, not cut or padded.
  for (std::size_t size : {0, 31, 33})
    EXPECT_THROW(SessionKeys::derive(host, Bytes(size, 9), Bytes(32), PeerRole::host), CryptoError) << size;
  // A small-order point gives the all-zero secret, which the agreement refuses.
  EXPECT_THROW(SessionKeys::derive(host, Bytes(32, 0), Bytes(32), PeerRole::host), CryptoError);
}

TEST(PairingKeyMaterial, RawRepresentationRoundTrip) {
  PairingKeyMaterial key;
  EXPECT_EQ(key.rawRepresentation().size(), 32u);
  auto again = PairingKeyMaterial::fromRawRepresentation(key.rawRepresentation());
  EXPECT_EQ(again.publicKeyData(), key.publicKeyData());
  // Default construction generates a new random pair, so two of them must differ.
  EXPECT_NE(PairingKeyMaterial().rawRepresentation(), key.rawRepresentation());
  for (std::size_t size : {0, 31, 33}) EXPECT_THROW(PairingKeyMaterial::fromRawRepresentation(Bytes(size, 1)), CryptoError);
}

// The unequal pairs differ in length, in the last byte and in the first, so a comparison that
// skips either end fails here. Only results are checked, not timing.
TEST(ConstantTimeEquals, Cases) {
  EXPECT_TRUE(constantTimeEquals({}, {}));
  EXPECT_FALSE(constantTimeEquals({1, 2}, {1, 2, 3}));
  EXPECT_FALSE(constantTimeEquals({1, 2, 3}, {1, 2, 4}));
  EXPECT_FALSE(constantTimeEquals({0, 2, 3}, {1, 2, 3}));
  EXPECT_TRUE(constantTimeEquals({1, 2, 3}, {1, 2, 3}));
}

TEST(HandshakeMessage, JSONShapes) {
  // The byte fields get different fill values, so mixing up two of the same length would change
  // the text.
  PairingRequest request{*UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"),
                         *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
                         "Pocket",
                         Bytes(32, 1),
                         Bytes(32, 2),
                         Bytes(32, 3)};
  PairingAccepted accepted{request.hostID, Bytes(16, 4), Bytes(32, 5)};
  const std::pair<HandshakeMessage, const char*> cases[] = {
      {HandshakeMessage::request(request),
       R"({"request":{"_0":{"authenticationProof":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=","clientID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","clientName":"Pocket","clientNonce":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","clientPublicKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","hostID":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427"}}})"},
      {HandshakeMessage::accepted(accepted),
       R"({"accepted":{"_0":{"hostID":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","serverNonce":"BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU=","sessionID":"BAQEBAQEBAQEBAQEBAQEBA=="}}})"},
      {HandshakeMessage::rejected("Pairing request was rejected."),
       R"({"rejected":{"_0":"Pairing request was rejected."}})"},
  };
  // The text is compared exactly, so key order counts too: keys within an object stand in
  // alphabetical order. Decoding must then give back an equal message.
  for (const auto& [message, json] : cases) {
    EXPECT_EQ(ProtocolCoding::encodeString(message), json);
    EXPECT_EQ(ProtocolCoding::decode<HandshakeMessage>(std::string_view(json)), message);
  }
  // Equality has to look at the payload and not just the kind, or the round trip above would prove
  // little.
  EXPECT_NE(HandshakeMessage::rejected("a"), HandshakeMessage::rejected("b"));
}

// Exactly one known case key must be present. An unknown key such as hello is passed over: alone
// it leaves no case and fails, next to request it does no harm. Two known keys fail as well.
TEST(HandshakeMessage, CaseKeysDecide) {
  const std::string request = ProtocolCoding::encodeString(PairingRequest{});
  const std::string accepted = ProtocolCoding::encodeString(PairingAccepted{});
  // Returns an empty string when decoding succeeds, so the comparisons with "" below mean that it
  // must fail. An exception of another type is not caught and fails the test.
  auto decodeError = [](const std::string& json) -> std::string {
    try {
      ProtocolCoding::decode<HandshakeMessage>(json);
      return "";
    } catch (const DecodingError& e) {
      return e.description();
    }
  };
  EXPECT_EQ(decodeError(R"({"request":{"_0":)" + request + R"(},"accepted":{"_0":)" + accepted + "}}"),
            "Invalid number of keys found, expected one.");
  EXPECT_EQ(decodeError(R"({"hello":{"_0":1}})"), "Invalid number of keys found, expected one.");
  EXPECT_EQ(decodeError("{}"), "Invalid number of keys found, expected one.");
  auto extra = ProtocolCoding::decode<HandshakeMessage>(R"({"hello":1,"request":{"_0":)" + request + "}}");
  EXPECT_NE(extra.asRequest(), nullptr);
  EXPECT_NE(decodeError(R"({"request":{"_0":{"hostID":"x"}}})"), "");
  EXPECT_NE(decodeError(R"({"rejected":{"_0":5}})"), "");
}

TEST(PairingCredential, JSONForm) {
  // Dates are written in milliseconds: 1.25 seconds become 1250. The value has an exact binary
  // form, so the round trip can be compared for equality.
  PairingCredential c{*UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), Bytes(32, 0x11), Date{1.25}};
  EXPECT_EQ(ProtocolCoding::encodeString(c),
            R"({"clientID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","issuedAt":1250,"reconnectSecret":"ERERERERERERERERERERERERERERERERERERERERERE="})");
  EXPECT_EQ(ProtocolCoding::decode<PairingCredential>(ProtocolCoding::encode(c)), c);
}

}  // namespace
}  // namespace tessary
