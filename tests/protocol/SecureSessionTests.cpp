/*
 * Runs two encrypted sessions against each other: one side seals a numbered envelope, and the
 * other opens it while refusing replays. A receiver accepts an envelope when its counter is above
 * the last one, its nonce is new and its box authenticates, and a refused envelope leaves the
 * receiver's last counter as it was. SessionPair gives a test its own fresh host and phone, so
 * counters and nonce histories aren't shared between tests. The closing tests cover the envelope's
 * JSON, including its direct reader and writer, which must agree with the general coding.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <thread>

#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/protocol/PairingKeyMaterial.hpp"
#include "TessaryCore/protocol/SecureSession.hpp"

namespace tessary {
namespace {

// A host and a phone session over freshly derived, matching keys.
struct SessionPair {
  // Each side combines its own key pair with the other's public key. The salt must be the same on
  // both sides and the roles opposite, so that what one side seals with is what the other opens
  // with. A small nonceLimit lets a test fill the history quickly.
  explicit SessionPair(std::size_t nonceLimit = SecureSession::defaultNonceHistoryLimit) {
    PairingKeyMaterial hostKey, phoneKey;
    Bytes salt(32, 7);
    auto hostKeys = SessionKeys::derive(hostKey, phoneKey.publicKeyData(), salt, PeerRole::host);
    auto phoneKeys = SessionKeys::derive(phoneKey, hostKey.publicKeyData(), salt, PeerRole::client);
    host = std::make_unique<SecureSession>(hostKeys, nonceLimit);
    phone = std::make_unique<SecureSession>(phoneKeys, nonceLimit);
  }
  std::unique_ptr<SecureSession> host, phone;
};

// Reports the session's own refusals as a value and drops the opened bytes. A CryptoError isn't
// caught here, so tests that expect failed authentication use EXPECT_THROW on open() instead.
std::optional<SecureSessionError> openError(SecureSession& s, const SecureEnvelope& e) {
  try {
    s.open(e);
    return std::nullopt;
  } catch (const Error<SecureSessionError>& error) {
    return error.value();
  }
}

TEST(SecureSession, SealNumbersEnvelopesFromOne) {
  SessionPair p;
  Bytes text = bytesFromString("hello");
  for (std::uint64_t expected = 1; expected <= 3; ++expected) {
    auto e = p.phone->seal(text);
    EXPECT_EQ(e.counter, expected);
    // A box is 28 bytes longer than its plaintext, so the five bytes of "hello" give 33.
    EXPECT_EQ(e.sealedBox.size(), text.size() + 28);
  }
  // Sealing the same text twice must give different boxes, because the receiver tells a repeated
  // box from a new one by its nonce. These two calls also bring the counter from 3 to 5.
  EXPECT_NE(p.phone->seal(text).sealedBox, p.phone->seal(text).sealedBox);
  EXPECT_EQ(p.phone->outgoingCounter(), 5u);
}

TEST(SecureSession, CountersMustRise) {
  SessionPair p;
  std::map<std::uint64_t, SecureEnvelope> sealed;
  for (std::uint64_t c : {1, 2, 4, 5}) {
    // seal() raises the counter before using it, so setting c - 1 makes the next envelope carry c.
    // Number 3 is left out on purpose to leave a gap.
    p.phone->setOutgoingCounter(c - 1);
    sealed[c] = p.phone->seal(bytesFromString("m" + std::to_string(c)));
  }
  EXPECT_EQ(p.host->open(sealed[1]), bytesFromString("m1"));
  EXPECT_EQ(p.host->open(sealed[2]), bytesFromString("m2"));
  // Jumping from 2 to 5 is fine: counters must rise but needn't be consecutive.
  EXPECT_EQ(p.host->open(sealed[5]), bytesFromString("m5"));
  EXPECT_EQ(openError(*p.host, sealed[5]), SecureSessionError::replayDetected);
  // Envelope 4 is genuine and was never opened, yet it is refused because 5 has already been
  // accepted. Envelopes that arrive out of order are therefore lost.
  EXPECT_EQ(openError(*p.host, sealed[4]), SecureSessionError::replayDetected);
  EXPECT_EQ(p.host->lastIncomingCounter(), 5u);
}

TEST(SecureSession, CounterZeroOpensOnlyFirst) {
  SessionPair p;
  auto first = p.phone->seal({1});
  auto second = p.phone->seal({2});
  first.counter = 0;
  second.counter = 0;
  // Before the first success there is no last counter to compare with, so even 0 is accepted.
  // After that the last counter is 0, and a second 0 isn't higher.
  EXPECT_EQ(p.host->open(first), Bytes{1});
  EXPECT_EQ(openError(*p.host, second), SecureSessionError::replayDetected);
}

TEST(SecureSession, CapturedBoxUnderAHigherCounterIsRefused) {
  SessionPair p;
  auto input = p.phone->seal(bytesFromString(R"({"kind":"input"})"));
  ASSERT_TRUE(p.host->open(input).size());
  SecureEnvelope replayed = input;
  // A counter of 1000 passes the counter check, so it is the remembered nonce that gives the
  // repeat away.
  replayed.counter = 1000;
  EXPECT_EQ(openError(*p.host, replayed), SecureSessionError::replayDetected);
  // Had the refused envelope moved the counter to 1000, the genuine envelope 2 below would be
  // turned away as too low.
  EXPECT_EQ(p.host->lastIncomingCounter(), 1u);
  // Genuine traffic carries on.
  EXPECT_EQ(p.host->open(p.phone->seal({9})), Bytes{9});
}

TEST(SecureSession, TamperedBoxFailsAndGenuineStillOpens) {
  SessionPair p;
  auto genuine = p.phone->seal(bytesFromString("keyboard"));
  // Changes one bit in the first byte, in the byte at index 12 and in the last byte, each time on
  // a fresh copy.
  for (std::size_t index : {std::size_t{0}, std::size_t{12}, genuine.sealedBox.size() - 1}) {
    SecureEnvelope tampered = genuine;
    tampered.sealedBox[index] ^= 0x01;
    EXPECT_THROW(p.host->open(tampered), CryptoError) << index;
  }
  EXPECT_THROW(p.host->open(genuine, bytesFromString("other associated data")), CryptoError);
  // The four failed attempts recorded nothing. If they had stored the counter or the nonce, the
  // untouched envelope below would be taken for a replay.
  EXPECT_FALSE(p.host->lastIncomingCounter());
  EXPECT_EQ(p.host->open(genuine), bytesFromString("keyboard"));
}

TEST(SecureSession, BoxSizes) {
  SessionPair p;
  // One byte below the size of an empty message's box, so it is refused as malformed before any
  // decryption error can arise.
  SecureEnvelope shortBox{1, Bytes(27, 0)};
  EXPECT_EQ(openError(*p.host, shortBox), SecureSessionError::malformedEnvelope);
  auto empty = p.phone->seal({});
  EXPECT_EQ(empty.sealedBox.size(), 28u);
  EXPECT_EQ(p.host->open(empty), Bytes{});
}

TEST(SecureSession, OnlyTheMatchingDirectionOpens) {
  SessionPair p;
  auto fromHost = p.host->seal({1, 2, 3});
  EXPECT_THROW(p.host->open(fromHost), CryptoError);  // its own outgoing key is not its incoming key
  EXPECT_EQ(p.phone->open(fromHost), (Bytes{1, 2, 3}));
  auto withAAD = p.phone->seal({4}, {0xAA});
  // Associated data isn't carried in the envelope, so the receiver must supply the same bytes
  // itself. The failed try leaves no trace, and the same envelope opens on the next line.
  EXPECT_THROW(p.host->open(withAAD), CryptoError);
  EXPECT_EQ(p.host->open(withAAD, {0xAA}), Bytes{4});
}

TEST(SecureSession, CounterLimit) {
  SessionPair p;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The next seal takes the largest 64-bit value, which is still usable.
  p.phone->setOutgoingCounter(max - 1);
  auto last = p.phone->seal({1});
  EXPECT_EQ(last.counter, max);
  // The second round shows that a failed seal leaves the counter at its maximum. Wrapping to 0
  // would restart the numbering, and the receiver would refuse everything that followed.
  for (int i = 0; i < 2; ++i) {
    try {
      p.phone->seal({2});
      ADD_FAILURE() << "sealed past the counter limit";
    } catch (const Error<SecureSessionError>& e) {
      EXPECT_EQ(e.value(), SecureSessionError::malformedEnvelope);
    }
    EXPECT_EQ(p.phone->outgoingCounter(), max);
  }
  EXPECT_EQ(p.host->open(last), Bytes{1});
}

TEST(SecureSession, FullNonceHistoryAsksTheOwnerToReconnect) {
  SessionPair p(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.host->open(p.phone->seal({std::uint8_t(i)})), Bytes{std::uint8_t(i)});
  EXPECT_TRUE(p.host->nonceHistoryFull());
  auto next = p.phone->seal({7});
  // The fourth envelope is new and its counter is in order, but there is no room to remember its
  // nonce. It is refused with an error of its own, so the owner can tell a full history from a
  // replay.
  EXPECT_EQ(openError(*p.host, next), SecureSessionError::nonceHistoryFull);
  EXPECT_EQ(p.host->lastIncomingCounter(), 3u);
  // The history holds nonces of opened envelopes. The phone has sealed four but opened none, so
  // its own history is still empty.
  EXPECT_FALSE(p.phone->nonceHistoryFull());
}

TEST(SecureSession, RemembersManyNonces) {
  SessionPair p;
  std::vector<SecureEnvelope> sent;
  for (int i = 0; i < 5000; ++i) {
    sent.push_back(p.phone->seal({std::uint8_t(i)}));
    ASSERT_EQ(p.host->open(sent.back()), Bytes{std::uint8_t(i)});
  }
  std::uint64_t counter = sent.back().counter;
  for (std::size_t i = 0; i < sent.size(); i += 97) {
    SecureEnvelope again = sent[i];
    // Each repeat gets a counter above all earlier ones, from 5001 up, so that only the nonce
    // history can refuse it. Steps of 97 sample old and recent envelopes alike, from index 0 to
    // 4947.
    again.counter = ++counter;
    EXPECT_EQ(openError(*p.host, again), SecureSessionError::replayDetected) << i;
  }
}

TEST(SecureSession, ConcurrentSealsUseEveryCounterOnce) {
  SessionPair p;
  constexpr int kThreads = 4, kEach = 500;
  // Sized before the threads start, so each thread appends to its own inner vector and the test
  // needs no lock. Only the session itself is shared.
  std::vector<std::vector<std::uint64_t>> counters(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) counters[t].push_back(p.phone->seal({1}).counter);
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& c : counters) all.insert(c.begin(), c.end());
  // 4 threads with 500 seals make 2000 distinct counters. With 2000 also the highest and numbering
  // from 1, there can be neither a repeat nor a gap.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kEach});
}

TEST(SecureEnvelope, JSONForm) {
  // The largest 64-bit counter must be written and read as an integer, because a double can't hold
  // it exactly.
  SecureEnvelope e{18446744073709551615ull, {1, 2, 3}};
  EXPECT_EQ(ProtocolCoding::encodeString(e), R"({"counter":18446744073709551615,"sealedBox":"AQID"})");
  EXPECT_EQ(ProtocolCoding::decode<SecureEnvelope>(ProtocolCoding::encode(e)), e);
  for (const char* bad : {R"({"counter":-1,"sealedBox":"AQID"})", R"({"counter":1})", R"({"counter":1,"sealedBox":"AQI"})",
                          R"({"counter":"1","sealedBox":"AQID"})"})
    EXPECT_THROW(ProtocolCoding::decode<SecureEnvelope>(std::string_view(bad)), DecodingError) << bad;
}

// The envelope's own reader and writer must agree with the shared coding on every text.
TEST(SecureEnvelope, DirectCodingMatchesTheSharedCoding) {
  // The sizes cover the three base64 endings: 0 bytes need no padding, 28 leave one byte over and
  // end in "==", and 1001 leave two over and end in "=". Bytes of 0xFB encode to "+/v7", which
  // puts both special characters into the text, including the slash that JSON allows to be
  // escaped.
  for (const SecureEnvelope& e : {SecureEnvelope{0, {}}, SecureEnvelope{1, Bytes(28, 0xFB)},
                                  SecureEnvelope{18446744073709551615ull, SecureRandom::data(1001)}}) {
    EXPECT_EQ(ProtocolCoding::encode(e), bytesFromString(dumpJSON(ProtocolCoding::toJSON(e))));
    EXPECT_EQ(ProtocolCoding::decode<SecureEnvelope>(ProtocolCoding::encode(e)), e);
  }
  // Mixes the compact form with reordered members, added spaces, escapes, an extra member, bad
  // numbers and broken quoting. No result is listed, because what counts is that both readers give
  // the same one.
  const char* texts[] = {
      R"({"counter":7,"sealedBox":"AQID"})",
      R"({"counter":0,"sealedBox":""})",
      R"({"sealedBox":"AQID","counter":7})",
      R"( {"counter":7,"sealedBox":"AQID"})",
      R"({"counter":7,"sealedBox":"AQID"} )",
      R"({"counter":7, "sealedBox":"AQID"})",
      R"({"counter":7,"sealedBox":"A\/ID"})",
      R"({"counter":7,"sealedBox":"AQID","x":1})",
      R"({"counter":7.0,"sealedBox":"AQID"})",
      R"({"counter":07,"sealedBox":"AQID"})",
      R"({"counter":-7,"sealedBox":"AQID"})",
      R"({"counter":18446744073709551616,"sealedBox":"AQID"})",
      R"({"counter":7,"sealedBox":"AQI"})",
      R"({"counter":7,"sealedBox":"AQ\ID"})",
      R"({"counter":7,"sealedBox":"AQID"}})",
      R"({"counter":7,"sealedBox":"AQID""})",
      R"({"counter":7,"sealedBox":"AQ"ID"})",
  };
  // Takes the general route: parse into a JSON value, then convert. A refusal becomes an empty
  // optional, so two refusals compare equal whatever their messages say. An exception other than
  // DecodingError still fails the test.
  auto shared = [](std::string_view text) -> std::optional<SecureEnvelope> {
    try {
      return ProtocolCoding::fromJSON<SecureEnvelope>(parseJSON(text));
    } catch (const DecodingError&) {
      return std::nullopt;
    }
  };
  auto direct = [](std::string_view text) -> std::optional<SecureEnvelope> {
    try {
      return ProtocolCoding::decode<SecureEnvelope>(text);
    } catch (const DecodingError&) {
      return std::nullopt;
    }
  };
  for (const char* text : texts) EXPECT_EQ(direct(text), shared(text)) << text;
}

}  // namespace
}  // namespace tessary
