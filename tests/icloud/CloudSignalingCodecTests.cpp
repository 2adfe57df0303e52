/*
 * Seals signalling envelopes into mailbox items and opens them again, checking that a good item
 * gives back an equal envelope and that altered or misplaced ones are refused. Items come from the
 * codec itself, from an independent implementation, or from the raw cipher when a test needs
 * contents the codec would not seal. The fixture's envelopes and codec share one manual clock, so
 * expiry moves only when a test advances it or passes another time to open. Two error types are
 * kept apart: CloudSignalingError for items that do not authenticate or decode, SignalingError for
 * envelopes that break the envelope rules.
 */
#include <gtest/gtest.h>

#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/icloud/CloudSignalingCodec.hpp"
#include "TessaryCore/protocol/ProtocolLabels.hpp"
#include "tests/icloud/MailboxTestSupport.hpp"

namespace tessary {
namespace {

class CloudSignalingCodecTest : public ::testing::Test {
 protected:
  // The clock and host must stay above codec, because members are initialised in the order they
  // are declared and codec is built from both.
  ManualClock clock{Date{1'700'000'000.0}};
  SignalingCredential host = test::hostCredential();
  CloudSignalingCodec codec{host, clock};

  // The phone is the sender and the manual clock's current time is the sending time, so lifetime
  // counts from there. The default payload starts with 0xff, a byte that cannot occur in UTF-8, so
  // it would not survive being handled as text.
  SignalingEnvelope envelope(std::uint64_t sequence = 1, double lifetime = 30, Bytes payload = {0xff, 0x00}) const {
    return SignalingEnvelope::make(UUID::random(), host.hostID, test::phoneDeviceID(), UUID::random(), sequence,
                                   clock.now(), SignalingMessageKind::sessionOffer, std::move(payload), lifetime);
  }
};

TEST_F(CloudSignalingCodecTest, SealedItemOpensToTheSameEnvelopeAndIs28BytesLongerThanItsJSON) {
  for (std::size_t payloadSize : {0, 1, 1000, 65'536}) {
    const auto e = envelope(7, 60, Bytes(payloadSize, 0x5a));
    const Bytes item = codec.seal(e);
    // The 28 extra bytes are the 12-byte nonce and the 16-byte tag; the ciphertext is as long as
    // the JSON.
    EXPECT_EQ(item.size(), ProtocolCoding::encode(e).size() + 28);
    EXPECT_EQ(codec.open(item, clock.now()), e);
    EXPECT_NE(codec.seal(e), item) << "each item has a fresh nonce";
  }
  // 26 bytes of label and 36 of host id make 62, with no separator between them.
  EXPECT_EQ(codec.associatedData().size(), 62u);
  EXPECT_EQ(stringFromBytes(codec.associatedData()),
            "tessary.cloudkit.mailbox.1" + host.hostID.lowercasedString());
}

TEST_F(CloudSignalingCodecTest, OpensTheDocumentedVector) {
  // docs/protocol.md, "Cloud mailbox".
  const auto credential = SignalingCredential::make(*UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"),
                                                    *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"),
                                                    *hexDecode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  const CloudSignalingCodec vectorCodec(credential, clock);
  const auto item = base64Decode(test::documentedMailboxItem());
  ASSERT_TRUE(item);
  // Less the 28 bytes of nonce and tag, 313 bytes of JSON remain.
  EXPECT_EQ(item->size(), 341u);
  const auto opened = vectorCodec.open(*item, Date{1'700'000'010.0});
  EXPECT_EQ(opened.kind, SignalingMessageKind::sessionOffer);
  EXPECT_EQ(opened.sequence, 7u);
  EXPECT_EQ(opened.payload, (Bytes{0xff, 0x00}));
  EXPECT_EQ(opened.sessionID, *UUID::parse("6FA459EA-EE8A-3CA4-894E-DB77E160355E"));
  // The same bytes under the raw cipher with the documented associated data.
  Bytes aad = bytesFromString("tessary.cloudkit.mailbox.1");
  // The id was parsed from upper-case text but enters the associated data in lower case; the
  // cipher compares bytes, so the case matters.
  append(aad, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_TRUE(crypto::AEAD::open(credential.accessToken, *item, aad));
}

TEST_F(CloudSignalingCodecTest, IndependentImplementationOpensOurItemsAndWeOpenItsItems) {
  const auto e = envelope(3);
  // Each direction is checked on its own, since a codec that is wrong in the same way on both
  // sides would still pass its own round trip.
  const auto opened = test::openWithReference(host, {codec.seal(e)});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(ProtocolCoding::fromJSON<SignalingEnvelope>(opened[0]), e);

  const auto item = test::sealWithReference(host, ProtocolCoding::encodeString(e));
  ASSERT_TRUE(item);
  EXPECT_EQ(codec.open(*item, clock.now()), e);
}

TEST_F(CloudSignalingCodecTest, ItemsThatDoNotOpenFailWithAuthenticationFailed) {
  const auto e = envelope();
  const Bytes good = codec.seal(e);
  const auto otherKey = SignalingCredential::make(host.hostID, host.deviceID, Bytes(32, 0x99));
  const auto otherHost = SignalingCredential::make(UUID::random(), host.deviceID, host.accessToken);
  Bytes flipped = good;
  // Bytes 0 to 11 are the nonce, so index 20 falls inside the ciphertext.
  flipped[20] ^= 0x01;
  Bytes flippedTag = good;
  flippedTag.back() ^= 0x80;
  Bytes aadLabelOnly = ProtocolLabels::bytes(ProtocolLabels::cloudMailbox);
  // Key and associated data are right here, so decryption succeeds and only the decoding fails.
  // The caller must get the same error as for a bad tag.
  const Bytes notAnEnvelope =
      crypto::AEAD::seal(host.accessToken, Bytes(12, 1), bytesFromString("{\"kind\":\"ping\"}"), codec.associatedData());
  const Bytes upperCaseHostAAD = [&] {
    Bytes aad = aadLabelOnly;
    append(aad, host.hostID.uuidString());
    return crypto::AEAD::seal(host.accessToken, Bytes(12, 2), ProtocolCoding::encode(e), aad);
  }();
  struct Case {
    const char* name;
    Bytes item;
    const CloudSignalingCodec opener;
  };
  // 27 bytes is one too few for a nonce and a tag; 28 is just enough for an empty plaintext, but
  // the tag does not match. The 31-byte token is put straight into the struct instead of going
  // through make.
  const Case cases[] = {
      {"empty", {}, codec},
      {"27 bytes", Bytes(27, 0), codec},
      {"28 bytes of zeros", Bytes(28, 0), codec},
      {"a flipped ciphertext bit", flipped, codec},
      {"a flipped tag bit", flippedTag, codec},
      {"truncated", Bytes(good.begin(), good.end() - 1), codec},
      {"another key", good, CloudSignalingCodec(otherKey, clock)},
      {"another host's associated data", good, CloudSignalingCodec(otherHost, clock)},
      {"upper-case host id in the associated data", upperCaseHostAAD, codec},
      {"a plaintext that is no envelope", notAnEnvelope, codec},
      {"a token of the wrong length", good, CloudSignalingCodec(SignalingCredential{host.hostID, host.deviceID, Bytes(31, 1)}, clock)},
  };
  for (const auto& c : cases) {
    try {
      c.opener.open(c.item, clock.now());
      // Reached only if open returned. An exception of another type is not caught here and fails
      // the test as well.
      ADD_FAILURE() << c.name << ": opened";
    } catch (const Error<CloudSignalingError>& error) {
      EXPECT_EQ(error.value(), CloudSignalingError::authenticationFailed) << c.name;
    }
  }
}

TEST_F(CloudSignalingCodecTest, ValidatesBeforeSealingAndAfterOpening) {
  // Gives the SignalingError that f threw, or nothing if f returned, so a missing error shows up
  // as a failed comparison.
  auto code = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const Error<SignalingError>& e) {
      return std::optional<SignalingError>(e.value());
    }
    return std::optional<SignalingError>();
  };
  // Sealing: expired, another host's, sent too far ahead.
  auto expired = envelope(1, 5);
  // Sent at 0 s with a lifetime of 5 s, the envelope is already expired at exactly 5 s.
  clock.advance(5);
  EXPECT_EQ(code([&] { codec.seal(expired); }), SignalingError::expiredEnvelope);
  auto foreign = SignalingEnvelope::make(UUID::random(), UUID::random(), host.deviceID, UUID::random(), 1, clock.now(),
                                         SignalingMessageKind::hostPresence, {}, 30);
  EXPECT_EQ(code([&] { codec.seal(foreign); }), SignalingError::invalidEnvelope);
  auto ahead = SignalingEnvelope::make(UUID::random(), host.hostID, host.deviceID, UUID::random(), 1,
                                       clock.now().adding(11), SignalingMessageKind::hostPresence, {}, 30);
  EXPECT_EQ(code([&] { codec.seal(ahead); }), SignalingError::invalidEnvelope);

  // Opening: an item that was valid when sealed expires.
  const auto e = envelope(1, 30);
  const Bytes item = codec.seal(e);
  // The time passed to open decides, not the codec's clock: 29.9 s after sending is accepted and
  // 30 s is not.
  EXPECT_EQ(codec.open(item, clock.now().adding(29.9)), e);
  EXPECT_EQ(code([&] { codec.open(item, clock.now().adding(30)); }), SignalingError::expiredEnvelope);
  // An envelope of another host sealed under this host's associated data.
  Bytes json = ProtocolCoding::encode(foreign);
  // The codec refuses to seal this envelope, so the raw cipher does it. The item authenticates,
  // and only the check of the host id inside the envelope can reject it.
  const Bytes forged = crypto::AEAD::seal(host.accessToken, Bytes(12, 3), json, codec.associatedData());
  EXPECT_EQ(code([&] { codec.open(forged, clock.now()); }), SignalingError::invalidEnvelope);
}

}  // namespace
}  // namespace tessary
