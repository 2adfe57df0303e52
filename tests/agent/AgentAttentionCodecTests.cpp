/*
 * Checks that attention events sealed under keys derived from a signaling credential can be opened
 * again, and that opening refuses everything else with the expected error. The tests rest on one
 * fixed vector (a credential, an event and its sealed bytes), so a change to the key derivation,
 * the labels, the JSON form or the byte layout shows up as a mismatch. The same bytes are looked
 * up in docs/protocol.md, and a Python script repeats derivation, sealing and opening apart from
 * the C++ code. Times are given by hand, except in the Python exchange, which runs on the system
 * clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "TessaryCore/agent/AgentAttentionCodec.hpp"
#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/protocol/ProtocolLabels.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

// The documented vector (docs/protocol.md), computed by an independent implementation.
const char* kHostID = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
const char* kTokenHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* kRecipientID = "8a2d77818fdb8480c298461e711f371c0ed035168ed155d1e76a207a2d99a7da";
// Begins with the 12-byte nonce 00 to 0b; the encrypted JSON and the authentication tag follow. It
// must change together with vectorEvent(), the credential constants and the copy in
// docs/protocol.md.
const char* kSealedHex =
    "000102030405060708090a0b2be110f640bbe4a667deb36c660c49d2e46f9037b9f62763e64ef391afd8d075f8f020327a9c164eda8558"
    "ce737678b74ae418db3a9c8393c3cfe2288cfabbfa8b9f3faae024a8e00680202c6c9999b48fb343a03b5dc9d57cad0e808a98e59ba7"
    "1339126709f266142385bb3e5d114d057556246e0fb3801d60ccc0d8597268ec15fd8e3b211d72c737dc64e5ffdffccc078063824ad9"
    "62b89eac7850dd849b1b6f4632928da22b2a30c3f18fe0385832eb127a43f84ec40ea50f21c3259899ee4c2384a64d2ab30e8dfa81fc"
    "7bb4a5a3bd7287f4d2200fd26096df7da08a232daa7b3d1205d4b11c453064579cab28aeb408843a19ce1ee9fea89351a2eb0c65d65d"
    "4ee17c319813f76f654fddeb0743039dbce906b1189129e9810fab7c6ae0f5a0fbbf8d5ec286cdf1aaa39b2628e7bce718969781f704"
    "f428d1d9cbc51cae2e";

// One UUID fills both identifier arguments, so passing another hostID changes both at once. The
// parse and decode results are dereferenced unchecked, so callers must pass a well-formed UUID and
// valid hex.
SignalingCredential credential(const char* hostID = kHostID, const char* tokenHex = kTokenHex) {
  auto id = *UUID::parse(hostID);
  return SignalingCredential::make(id, id, *hexDecode(tokenHex));
}

// No expiry is passed, so the event gets the default lifetime of 86,400 s and ends at
// 1,700,086,400; the tests below use that second as the first expired one.
AgentAttentionEvent vectorEvent() {
  return AgentAttentionEvent::make(*UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), *UUID::parse(kHostID),
                                   "Studio Mac", "Codex", "thr_123", AgentAttentionKind::approval, "git push --force",
                                   "git push --force", RiskLevel::high, Date{1'700'000'000.0});
}

// Gives nullopt when opening succeeds, so one comparison covers both outcomes. An exception of any
// other type passes through and fails the test.
std::optional<AgentAttentionError> openError(const AgentAttentionCodec& codec, const Bytes& sealed, Date now) {
  try {
    codec.open(sealed, now);
  } catch (const Error<AgentAttentionError>& e) {
    return e.value();
  }
  return std::nullopt;
}

const std::string kScript = std::string(TESSARY_SOURCE_DIR) + "/tests/agent/attention_codec.py";

std::string python(const std::string& arguments) {
  // The command goes through a shell, so arguments with special characters must arrive already
  // quoted. The encoding variable makes Python print UTF-8 whatever the locale is, which the
  // non-ASCII summary below depends on.
  auto result = test::runCommand("PYTHONIOENCODING=utf-8 /usr/bin/python3 " + kScript + " " + arguments + " 2>/dev/null");
  // A failed run is recorded but does not stop the caller, which still receives whatever was
  // printed. The arguments are cut to 120 characters to keep long hex out of the message.
  EXPECT_EQ(result.status, 0) << arguments.substr(0, 120);
  return result.output;
}

TEST(AgentAttentionCodec, KeysFromTheCredential) {
  AgentAttentionCodec codec(credential());
  EXPECT_EQ(codec.recipientID(), kRecipientID);
  EXPECT_EQ(AgentAttentionCodec(credential()).recipientID(), codec.recipientID());
  EXPECT_NE(AgentAttentionCodec(credential(kHostID, "11" "00000000000000000000000000000000000000000000000000000000000000"))
                .recipientID(),
            codec.recipientID());
  EXPECT_NE(AgentAttentionCodec(credential("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")).recipientID(), codec.recipientID());
  EXPECT_EQ(AgentAttentionCodec::hexString({0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  // A short token still gives keys (they match nobody's).
  auto id = *UUID::parse(kHostID);
  // The credential is built with braces instead of make, with an empty token. The identifier still
  // has its full length, 32 bytes written as 64 hex digits.
  EXPECT_EQ(AgentAttentionCodec(SignalingCredential{id, id, {}}).recipientID().size(), 64u);
}

TEST(AgentAttentionCodec, OpensTheDocumentedVector) {
  AgentAttentionCodec codec(credential());
  auto sealed = *hexDecode(kSealedHex);
  EXPECT_EQ(codec.open(sealed, Date{1'700'000'010.0}), vectorEvent());
  // Sealing adds 28 bytes: the 12-byte nonce in front and a 16-byte tag. The ciphertext itself is
  // as long as the JSON.
  EXPECT_EQ(sealed.size(), ProtocolCoding::encode(vectorEvent()).size() + 28);

  std::ifstream doc(std::string(TESSARY_SOURCE_DIR) + "/docs/protocol.md");
  std::stringstream text;
  text << doc.rdbuf();
  std::string compact;
  // The document may wrap the hex over several lines, so whitespace is dropped before the search.
  // The cast is needed because isspace is undefined for negative char values, which UTF-8 text can
  // produce.
  for (char c : text.str())
    if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
  EXPECT_NE(compact.find(kSealedHex), std::string::npos) << "docs/protocol.md lost the sealed vector";
  EXPECT_NE(compact.find(kRecipientID), std::string::npos);
}

TEST(AgentAttentionCodec, SealsWithFreshNoncesAndOpensBack) {
  AgentAttentionCodec codec(credential());
  ManualClock clock(Date{1'700'000'005.0});
  auto first = codec.seal(vectorEvent(), clock);
  auto second = codec.seal(vectorEvent(), clock);
  EXPECT_NE(first, second);
  // Compares the leading 12 bytes, the nonces, on their own: different ciphertexts alone would not
  // show directly that the nonce changed between two seals of the same event.
  EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
  EXPECT_EQ(codec.open(first, clock.now()), vectorEvent());
  EXPECT_EQ(codec.open(second, clock.now()), vectorEvent());
}

TEST(AgentAttentionCodec, RefusesToSealAForeignOrInvalidEvent) {
  AgentAttentionCodec codec(credential());
  ManualClock clock(Date{1'700'000'005.0});
  auto foreign = vectorEvent();
  foreign.hostID = UUID::random();
  auto blank = vectorEvent();
  blank.summary = "  ";
  auto expired = vectorEvent();
  clock.set(Date{1'700'086'400.0});
  for (const auto& event : {foreign, blank, expired}) {
    try {
      codec.seal(event, clock);
      // Reached only when seal returned normally; the failure is recorded and the loop goes on to
      // the next event.
      ADD_FAILURE();
    } catch (const Error<AgentAttentionError>& e) {
      EXPECT_EQ(e.value(), AgentAttentionError::malformedEvent);
    }
  }
}

TEST(AgentAttentionCodec, OpeningFailures) {
  AgentAttentionCodec codec(credential());
  const Date now{1'700'000'010.0};
  const Bytes sealed = *hexDecode(kSealedHex);
  EXPECT_EQ(openError(codec, sealed, now), std::nullopt);

  // 27 bytes is one short of the nonce and tag together, so there is no room even for an empty
  // message.
  EXPECT_EQ(openError(codec, Bytes(27, 0), now), AgentAttentionError::authenticationFailed);
  EXPECT_EQ(openError(codec, Bytes(), now), AgentAttentionError::authenticationFailed);
  // A stride of 37 samples the message without trying each byte: index 0 falls in the nonce, 37
  // and 74 in the ciphertext. The last byte, part of the tag, is flipped separately below.
  for (std::size_t i = 0; i < sealed.size(); i += 37) {
    Bytes flipped = sealed;
    flipped[i] ^= 0x01;
    EXPECT_EQ(openError(codec, flipped, now), AgentAttentionError::authenticationFailed) << i;
  }
  Bytes lastFlipped = sealed;
  lastFlipped.back() ^= 0x80;
  EXPECT_EQ(openError(codec, lastFlipped, now), AgentAttentionError::authenticationFailed);

  // This token differs from kTokenHex in its first byte only.
  AgentAttentionCodec otherToken(credential(kHostID, "ff0509c8cb5a48f5e5103a9157947a98c33ae5f73df20049e8d63977e783547d"));
  EXPECT_EQ(openError(otherToken, sealed, now), AgentAttentionError::authenticationFailed);

  // Right key, but associated data naming another recipient.
  auto key = *hexDecode("a98b813b6377027991ec39e44b9a31763d2de5edf9ca25770285b05f253a034e");
  Bytes wrongAAD = ProtocolLabels::bytes(ProtocolLabels::attentionSealing);
  // Sixty-four zeros have the length of a real recipient identifier, so the associated data
  // differs in content and not in size.
  append(wrongAAD, std::string(64, '0'));
  auto misaddressed = crypto::AEAD::seal(key, Bytes(12, 7), ProtocolCoding::encode(vectorEvent()), wrongAAD);
  EXPECT_EQ(openError(codec, misaddressed, now), AgentAttentionError::authenticationFailed);

  // Sealed correctly but not an event: an unknown kind, or not JSON at all.
  Bytes aad = ProtocolLabels::bytes(ProtocolLabels::attentionSealing);
  // The associated data is the sealing label followed directly by the recipient identifier as hex
  // text. The foreign-host case at the end proves that this and the key literal are right: it
  // expects malformedEvent, which needs a successful decryption, while the cases before it would
  // report authenticationFailed with a wrong key too.
  append(aad, std::string(kRecipientID));
  auto json = ProtocolCoding::toJSON(vectorEvent());
  json["kind"] = "reboot";
  auto unknownKind = crypto::AEAD::seal(key, Bytes(12, 1), bytesFromString(dumpJSON(json)), aad);
  // Content that decrypts but does not decode gives the same error as a bad tag; malformedEvent is
  // kept for events that decode and then break a rule.
  EXPECT_EQ(openError(codec, unknownKind, now), AgentAttentionError::authenticationFailed);
  EXPECT_EQ(openError(codec, crypto::AEAD::seal(key, Bytes(12, 2), bytesFromString("hello"), aad), now),
            AgentAttentionError::authenticationFailed);

  // Authentic, but expired or of another host.
  EXPECT_EQ(openError(codec, sealed, Date{1'700'086'400.0}), AgentAttentionError::malformedEvent);
  // Starts again from a fresh event, because json still carries the unknown kind.
  json = ProtocolCoding::toJSON(vectorEvent());
  json["hostID"] = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  auto foreign = crypto::AEAD::seal(key, Bytes(12, 3), bytesFromString(dumpJSON(json)), aad);
  EXPECT_EQ(openError(codec, foreign, now), AgentAttentionError::malformedEvent);
}

TEST(AgentAttentionCodec, InteroperatesWithAnIndependentImplementation) {
  TESSARY_REQUIRE_SERVICE(test::runCommand("/usr/bin/python3 -c 'import cryptography' 2>/dev/null").status == 0,
                          "python3-cryptography");
  auto derived = python(std::string("derive ") + kTokenHex + " " + kHostID);
  EXPECT_EQ(derived.substr(0, 64), kRecipientID);

  // Ours, opened by Python.
  AgentAttentionCodec codec(credential());
  auto event = vectorEvent();
  // Quotes, a dash, accented letters and a newline exercise both JSON escaping and UTF-8 between
  // the two implementations.
  event.summary = "Allow \"npm install\" — ünïcode\nline";
  event.agentSessionID.reset();
  // Whole milliseconds, which the JSON form carries exactly.
  const double nowMs = std::floor(Clock::system().now().millisecondsSince1970());
  event.createdAt = Date::fromMilliseconds(nowMs);
  event.expiresAt = Date::fromMilliseconds(nowMs + 600'000);
  auto opened = python(std::string("open ") + kTokenHex + " " + kHostID + " " + hexEncode(codec.seal(event)));
  EXPECT_EQ(ProtocolCoding::decode<AgentAttentionEvent>(std::string_view(opened)), event);

  // Python's, opened by ours.
  event.kind = AgentAttentionKind::input;
  event.command.reset();
  std::string json = ProtocolCoding::encodeString(event);
  std::string quoted = "'";
  // Quotes the JSON for the shell: each single quote closes the string, adds an escaped quote and
  // opens it again, so it's becomes 'it'\''s'.
  for (char c : json) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  // The nonce is passed in as 12 bytes of hex, so the script does not choose one.
  auto sealedHex = python(std::string("seal ") + kTokenHex + " " + kHostID + " 0b0a09080706050403020100 " + quoted);
  while (!sealedHex.empty() && std::isspace(static_cast<unsigned char>(sealedHex.back()))) sealedHex.pop_back();
  auto sealed = hexDecode(sealedHex);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(codec.open(*sealed, Clock::system().now()), event);
  // A credential for another host derives other keys, so opening fails at authentication and never
  // gets as far as comparing the host in the event.
  EXPECT_EQ(openError(AgentAttentionCodec(credential("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")), *sealed,
                      Clock::system().now()),
            AgentAttentionError::authenticationFailed);
}

}  // namespace
}  // namespace tessary
