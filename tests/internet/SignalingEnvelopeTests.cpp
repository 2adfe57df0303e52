/*
 * Checks the rules an envelope must meet when it is made, when it is validated against a clock and
 * a host, and when it passes through JSON. Most tests start from one well-formed envelope sent at
 * a fixed time, change a single thing and compare the error thrown, so a failure points at one
 * rule. Construction and validation are tested apart, because making an envelope takes no current
 * time and no expected host. The table of single-rule failures serves two tests, and its row order
 * matters to the second. The JSON tests pin the exact text written as well as the looser forms
 * accepted on reading.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "TessaryCore/internet/SignalingEnvelope.hpp"

namespace tessary {
namespace {

// The parsed optionals are dereferenced with no check, so each literal must be a valid UUID. They
// are in upper case because the JSON test below expects exactly this spelling on output.
const UUID kHost = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
const UUID kPhone = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const UUID kSession = *UUID::parse("6FA459EA-EE8A-3CA4-894E-DB77E160355E");
const UUID kID = *UUID::parse("16FD2706-8BAF-433B-82EB-8C7FADA847DA");
// Seconds, not milliseconds: the JSON test expects this instant as 1700000000000.
const Date kNow{1'700'000'000.0};

// The defaults give an envelope that expires at kNow + 30 s. The "not expired" row below relies on
// that 30, as it moves the clock to exactly kNow + 30.
SignalingEnvelope sample(double lifetime = 30, Bytes payload = {1, 2, 3}) {
  return SignalingEnvelope::make(kID, kHost, kPhone, kSession, 7, kNow, SignalingMessageKind::sessionOffer,
                                 std::move(payload), lifetime);
}

// Exceptions of other types are not caught here and fail the test through the framework. When
// nothing is thrown the failure is recorded first, and the value returned is one that no caller in
// these tests expects, so it cannot pass for a match.
SignalingError errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error<SignalingError>& e) {
    return e.value();
  }
  ADD_FAILURE() << "no error thrown";
  return SignalingError::disconnected;
}

TEST(SignalingEnvelope, ConstructorBounds) {
  struct Case {
    const char* name;
    std::uint64_t sequence;
    double lifetime;
    std::size_t payloadBytes;
    bool accepted;
  };
  // Both limits are inclusive: 65,536 bytes and 60 s pass, while 65,537 bytes and 60.001 s do not.
  // The not-a-number row matters because every ordered comparison with NaN is false, so a check
  // written only as "greater than 60" would let it through.
  const Case cases[] = {
      {"typical", 1, 30, 3, true},
      {"empty payload", 1, 30, 0, true},
      {"payload at the limit", 1, 30, 65'536, true},
      {"payload past the limit", 1, 30, 65'537, false},
      {"lifetime at the limit", 1, 60, 3, true},
      {"lifetime past the limit", 1, 60.001, 3, false},
      {"lifetime zero", 1, 0, 3, false},
      {"negative lifetime", 1, -1, 3, false},
      {"lifetime not a number", 1, std::nan(""), 3, false},
      {"infinite lifetime", 1, std::numeric_limits<double>::infinity(), 3, false},
      {"sequence zero", 0, 30, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building is wrapped in a lambda so that a refused row throws inside errorOf and not in the
    // loop itself.
    auto build = [&] {
      return SignalingEnvelope::make(kID, kHost, kPhone, kSession, c.sequence, kNow, SignalingMessageKind::iceCandidate,
                                     Bytes(c.payloadBytes, 0xAB), c.lifetime);
    };
    if (c.accepted) {
      auto e = build();
      EXPECT_EQ(e.version, 1);
      EXPECT_EQ(e.expiresAt, kNow.adding(c.lifetime));
      EXPECT_EQ(e.payload.size(), c.payloadBytes);
      // An accepted envelope must also pass validation at its own sending time, so the two sets of
      // bounds cannot drift apart for these rows.
      EXPECT_NO_THROW(e.validated(kNow, kHost));
    } else {
      EXPECT_EQ(errorOf([&] { build(); }), SignalingError::invalidEnvelope);
    }
  }
}

// Each row breaks exactly one rule of validation; the rows are in the order the rules are checked.
struct Mutation {
  const char* rule;
  // All three inputs of validation come by reference, so a row can spoil the envelope, the clock
  // or the expected host and leave the other two good.
  std::function<void(SignalingEnvelope&, Date& now, std::optional<UUID>& expected)> apply;
  SignalingError error;
};

const std::vector<Mutation>& singleRuleFailures() {
  // The expiry row has to stay last: EarlierRulesWinOverExpiry leaves out the final row and
  // expects invalidEnvelope from the others.
  static const std::vector<Mutation> rows = {
      {"version is 1", [](auto& e, auto&, auto&) { e.version = 2; }, SignalingError::invalidEnvelope},
      {"sequence is not 0", [](auto& e, auto&, auto&) { e.sequence = 0; }, SignalingError::invalidEnvelope},
      {"payload at most 65536 bytes", [](auto& e, auto&, auto&) { e.payload.assign(65'537, 0); },
       SignalingError::invalidEnvelope},
      {"expiresAt later than sentAt", [](auto& e, auto&, auto&) { e.expiresAt = e.sentAt; },
       SignalingError::invalidEnvelope},
      {"lifetime at most 60 s", [](auto& e, auto&, auto&) { e.expiresAt = e.sentAt.adding(60.001); },
       SignalingError::invalidEnvelope},
      {"sentAt at most 10 s ahead", [](auto&, auto& now, auto&) { now = kNow.adding(-10.001); },
       SignalingError::invalidEnvelope},
      {"expected host", [](auto&, auto&, auto& expected) { expected = kPhone; }, SignalingError::invalidEnvelope},
      {"not expired", [](auto&, auto& now, auto&) { now = kNow.adding(30); }, SignalingError::expiredEnvelope},
  };
  return rows;
}

TEST(SignalingEnvelope, EachRuleFailingAloneGivesItsError) {
  for (const auto& row : singleRuleFailures()) {
    SCOPED_TRACE(row.rule);
    // A new envelope for each row keeps one row's change from leaking into the next.
    auto e = sample();
    Date now = kNow;
    std::optional<UUID> expected = kHost;
    row.apply(e, now, expected);
    EXPECT_EQ(errorOf([&] { e.validated(now, expected); }), row.error);
  }
}

TEST(SignalingEnvelope, EarlierRulesWinOverExpiry) {
  // Every envelope here is also past its expiry; the structural rule is checked first.
  const auto& rows = singleRuleFailures();
  // The bound i + 1 < size drops the last row, which is the expiry rule itself and has nothing
  // later to win over.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].rule);
    auto e = sample();
    Date now = kNow;
    std::optional<UUID> expected = kHost;
    // An envelope sent more than 10 s ahead cannot also be expired.
    if (std::string(rows[i].rule) == "sentAt at most 10 s ahead") continue;
    rows[i].apply(e, now, expected);
    // Set after the row is applied, because some rows change expiresAt. With expiresAt equal to
    // sentAt, for example, now becomes kNow + 1 s.
    now = e.expiresAt.adding(1);
    EXPECT_EQ(errorOf([&] { e.validated(now, expected); }), SignalingError::invalidEnvelope);
  }
}

TEST(SignalingEnvelope, TimeBounds) {
  struct Case {
    const char* name;
    double sentOffset;  // sentAt relative to now
    double lifetime;
    std::optional<SignalingError> error;
  };
  // Expiry is exclusive: an envelope sent 30 s ago with a 30 s lifetime is already expired, while
  // one sent 59 s ago with 60 s has a second left. The allowance for a sender's clock running
  // ahead is inclusive at 10 s.
  const Case cases[] = {
      {"sent exactly 10 s ahead", 10, 30, std::nullopt},
      {"sent 10.001 s ahead", 10.001, 30, SignalingError::invalidEnvelope},
      {"sent long ago, still valid", -59, 60, std::nullopt},
      {"expires exactly now", -30, 30, SignalingError::expiredEnvelope},
      {"expired a millisecond ago", -30.001, 30, SignalingError::expiredEnvelope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Making an envelope dated in the future succeeds, as only validation compares sentAt with a
    // clock.
    auto e = SignalingEnvelope::make(kID, kHost, kPhone, kSession, 1, kNow.adding(c.sentOffset),
                                     SignalingMessageKind::hostPresence, {}, c.lifetime);
    if (c.error)
      EXPECT_EQ(errorOf([&] { e.validated(kNow, kHost); }), *c.error);
    else
      EXPECT_EQ(e.validated(kNow, kHost), e);
  }
}

TEST(SignalingEnvelope, HostCheckOnlyWhenExpected) {
  auto e = sample();
  EXPECT_NO_THROW(e.validated(kNow, std::nullopt));
  EXPECT_EQ(errorOf([&] { e.validated(kNow, kPhone); }), SignalingError::invalidEnvelope);
}

TEST(SignalingEnvelope, JSONFormIsSortedWithMillisecondsAndBase64) {
  // These two bytes encode to "/wA=", which contains both a slash and padding, so the test tells
  // standard base64 from the URL-safe or unpadded forms.
  auto e = sample(30, {0xFF, 0x00});
  const std::string json = ProtocolCoding::encodeString(e);
  EXPECT_EQ(json,
            R"({"expiresAt":1700000030000,"hostID":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","id":"16FD2706-8BAF-433B-82EB-8C7FADA847DA",)"
            R"("kind":"sessionOffer","payload":"/wA=","senderDeviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
            R"("sentAt":1700000000000,"sequence":7,"sessionID":"6FA459EA-EE8A-3CA4-894E-DB77E160355E","version":1})");
  EXPECT_EQ(ProtocolCoding::decode<SignalingEnvelope>(json), e);
}

TEST(SignalingEnvelope, PhoneFormsDecodeAndValidate) {
  // Lower-case UUIDs, fractional milliseconds, an extra key: all read; a 60 s lifetime in
  // milliseconds that are not exact in binary still passes the lifetime rule.
  const std::string json =
      R"({"version":1,"id":"16fd2706-8baf-433b-82eb-8c7fada847da","hostID":"1b4e28ba-2fa1-11d2-883f-0016d3cca427",)"
      R"("senderDeviceID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","sessionID":"6fa459ea-ee8a-3ca4-894e-db77e160355e",)"
      R"("sequence":3,"sentAt":1700000000123.456,"expiresAt":1700000060123.456,"kind":"iceCandidate","payload":"",)"
      R"("extra":true})";
  auto e = ProtocolCoding::decode<SignalingEnvelope>(json);
  EXPECT_EQ(e.hostID, kHost);
  EXPECT_EQ(e.kind, SignalingMessageKind::iceCandidate);
  // This clock is about 0.88 s after sentAt, far from either time bound, so only the lifetime rule
  // is under strain.
  EXPECT_NO_THROW(e.validated(Date{1'700'000'001.0}, kHost));
}

TEST(SignalingEnvelope, MalformedJSONDoesNotDecode) {
  const std::string good = ProtocolCoding::encodeString(sample());
  // Each call parses the good text again, so every bad string has exactly one defect.
  auto without = [&](const char* key) {
    Json j = parseJSON(good);
    j.erase(key);
    return j.dump();
  };
  auto with = [&](const char* key, Json value) {
    Json j = parseJSON(good);
    j[key] = std::move(value);
    return j.dump();
  };
  std::vector<std::string> bad;
  for (auto key : {"version", "id", "hostID", "senderDeviceID", "sessionID", "sequence", "sentAt", "expiresAt", "kind",
                   "payload"})
    bad.push_back(without(key));
  // Kind names are matched with their case.
  bad.push_back(with("kind", "SessionOffer"));
  bad.push_back(with("kind", "video"));
  bad.push_back(with("sequence", -1));
  bad.push_back(with("payload", "not base64!"));
  bad.push_back(with("hostID", "not-a-uuid"));
  bad.push_back(with("sentAt", "yesterday"));
  // A byte-order mark is no JSON white space, before or after other space.
  bad.push_back("\xEF\xBB\xBF" + good);
  bad.push_back(" \xEF\xBB\xBF" + good);
  // Ordinary white space in front is accepted, which shows that the two strings above fail because
  // of the byte-order mark.
  EXPECT_NO_THROW(ProtocolCoding::decode<SignalingEnvelope>(" \r\n" + good));
  for (const auto& json : bad) EXPECT_THROW(ProtocolCoding::decode<SignalingEnvelope>(json), DecodingError) << json;
}

TEST(SignalingMessageKind, RawValuesInOrder) {
  const char* names[] = {"hostPresence", "connectRequest", "sessionOffer", "sessionAnswer",
                         "iceCandidate", "iceRestart",     "sessionClose", "keyFrameRequest"};
  for (int i = 0; i < 8; ++i) {
    auto kind = enumFromRawValue<SignalingMessageKind>(names[i]);
    // ASSERT stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(kind) << names[i];
    EXPECT_EQ(static_cast<int>(*kind), i);
  }
  EXPECT_FALSE(enumFromRawValue<SignalingMessageKind>("HostPresence"));
}

TEST(SignalingError, CodesFollowTheCaseOrder) {
  EXPECT_STREQ(Error<SignalingError>(SignalingError::replayDetected).what(),
               "The operation couldn\u2019t be completed. (TessaryCore.SignalingError error 4.)");
}

}  // namespace
}  // namespace tessary
