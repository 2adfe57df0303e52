/*
 * Checks the limits that a list of ICE servers must keep before use. validated() takes the time
 * and the cost policy, and either returns the list unchanged or throws a SignalingError;
 * validationError turns both outcomes into one optional, which a table of cases can compare. The
 * lists are mostly built as plain aggregates, because ICETransportServer::make would refuse some
 * bad values before validation sees them. Decoding from JSON is looser still, so its tests show
 * what is left for validated() to catch. A fixed kNow keeps the expiry limits independent of the
 * clock.
 */
#include <gtest/gtest.h>

#include "TessaryCore/internet/ICEConfigurationPayload.hpp"

namespace tessary {
namespace {

const Date kNow{1'800'000'000.0};

// An empty result means the list was accepted. Exceptions other than Error<SignalingError> are not
// caught here and fail the test.
std::optional<SignalingError> validationError(const ICEConfigurationPayload& list, InternetCostPolicy policy) {
  try {
    auto result = list.validated(kNow, policy);
    EXPECT_EQ(result, list);  // returned unchanged
  } catch (const Error<SignalingError>& e) {
    return e.value();
  }
  return std::nullopt;
}

// These helpers skip ICETransportServer::make, so that a URL such as "STUN:..." reaches
// validated() instead of throwing while the case table is being built.
ICETransportServer stun(std::string url = "stun:stun.example.net:3478") { return ICETransportServer{{url}, {}, {}, {}}; }
ICETransportServer turn(std::string url = "turn:turn.example.net:3478?transport=udp",
                        std::optional<std::string> user = "user", std::optional<std::string> pass = "secret") {
  return ICETransportServer{{url}, user, pass, {}};
}

TEST(ICETransportServer, InitialiserChecksOnlyURLsAndSchemes) {
  EXPECT_NO_THROW(ICETransportServer::make({"stun:a:3478", "turn:b:3478", "turns:c:5349"}));
  // Lengths and credentials are the list validation's business.
  EXPECT_NO_THROW(ICETransportServer::make({"turn:" + std::string(600, 'x')}));
  // The scheme is compared as it stands, without trimming or folding case, so a leading space or
  // capitals fail. "stuns:" is refused although "turns:" is accepted.
  for (const char* bad : {"STUN:a:3478", "http://a", "stuns:a", "", " stun:a"}) {
    SCOPED_TRACE(bad);
    try {
      ICETransportServer::make({bad});
      ADD_FAILURE() << "accepted";
    } catch (const Error<SignalingError>& e) {
      EXPECT_EQ(e.value(), SignalingError::invalidEnvelope);
    }
  }
  try {
    ICETransportServer::make({});
    ADD_FAILURE() << "accepted an empty list";
  } catch (const Error<SignalingError>& e) {
    EXPECT_EQ(e.value(), SignalingError::invalidEnvelope);
  }
}

TEST(ICEConfigurationPayload, ValidationRulesInOrder) {
  // "stun:" is 5 bytes, and 507 more make 512, the longest URL allowed. With 16 such URLs in each
  // of 8 servers, largest sits on three limits at once, and the copies below each step over one of
  // them.
  const std::string url512 = "stun:" + std::string(507, 'a');
  ICETransportServer full{std::vector<std::string>(16, url512), {}, {}, {}};
  ICEConfigurationPayload largest{std::vector<ICETransportServer>(8, full), {}};

  auto with = [](std::vector<ICETransportServer> servers, std::optional<Date> expiry = {}) {
    return ICEConfigurationPayload{std::move(servers), expiry};
  };
  auto ninth = largest;
  ninth.servers.push_back(stun());
  auto seventeenth = largest;
  seventeenth.servers[3].urls.push_back(url512);
  auto longURL = largest;
  // The extra byte goes into the last URL of the last server, so a check that stops early would
  // miss it.
  longURL.servers[7].urls[15] += "a";
  auto serverExpired = stun();
  serverExpired.expiresAt = kNow;
  auto serverFuture = stun();
  // A server's own expiry has no upper limit in these cases: ten years ahead passes, while the
  // list's expiry may lie at most 173,100 seconds ahead.
  serverFuture.expiresAt = kNow.adding(10 * 365 * 86400.0);
  // The length cases use STUN servers, because under zeroOperatingCost a complete TURN server
  // would end in relayNotAllowed whatever its username. The limits hold for STUN too, which needs
  // no credentials.
  auto longUser = stun();
  longUser.username = std::string(1025, 'u');
  auto okUser = stun();
  okUser.username = std::string(1024, 'u');
  okUser.credential = std::string(1024, 'c');
  auto longCredential = stun();
  longCredential.credential = std::string(1025, 'c');

  struct Case {
    const char* name;
    ICEConfigurationPayload list;
    InternetCostPolicy policy;
    std::optional<SignalingError> error;
  };
  const auto zero = InternetCostPolicy::zeroOperatingCost;
  const auto relay = InternetCostPolicy::relayAllowed;
  // The cases also fix the order of the checks. A list that has expired and holds a server without
  // URLs gives expiredEnvelope, so the list's expiry comes before its servers. An incomplete TURN
  // server, or an expired server after a TURN one, gives its own error under zero cost, so the
  // relay rule comes last. An expiry equal to now counts as expired.
  const Case cases[] = {
      {"largest list passes", largest, zero, std::nullopt},
      {"no server", with({}), zero, SignalingError::invalidEnvelope},
      {"ninth server", ninth, zero, SignalingError::invalidEnvelope},
      {"seventeenth URL", seventeenth, zero, SignalingError::invalidEnvelope},
      {"513-byte URL", longURL, zero, SignalingError::invalidEnvelope},
      {"server without URLs", with({ICETransportServer{}}), zero, SignalingError::invalidEnvelope},
      {"capital scheme", with({stun("STUN:stun.example.net:3478")}), zero, SignalingError::invalidEnvelope},
      {"other scheme", with({stun("http://stun.example.net")}), zero, SignalingError::invalidEnvelope},
      {"expiry at the limit", with({stun()}, kNow.adding(173'100)), zero, std::nullopt},
      {"expiry past the limit", with({stun()}, kNow.adding(173'101)), zero, SignalingError::invalidEnvelope},
      {"list expiry equal to now", with({stun()}, kNow), zero, SignalingError::expiredEnvelope},
      {"list expired", with({stun()}, kNow.adding(-1)), zero, SignalingError::expiredEnvelope},
      {"list limit checked before expiry", with({ICETransportServer{}}, kNow), zero, SignalingError::expiredEnvelope},
      {"server expiry equal to now", with({serverExpired}), zero, SignalingError::expiredEnvelope},
      {"server expiry far ahead", with({serverFuture}), zero, std::nullopt},
      {"1024-byte username and credential", with({okUser}), zero, std::nullopt},
      {"1025-byte username", with({longUser}), zero, SignalingError::invalidEnvelope},
      {"1025-byte credential", with({longCredential}), zero, SignalingError::invalidEnvelope},
      {"turns with credentials, relay allowed", with({turn("turns:t.example.net:5349")}), relay, std::nullopt},
      {"turns with empty username", with({turn("turns:t.example.net:5349", "")}), relay, SignalingError::invalidEnvelope},
      {"turn without credential", with({turn("turn:t:3478", "u", std::nullopt)}), relay, SignalingError::invalidEnvelope},
      {"stun and turn under zero cost", with({stun(), turn()}), zero, SignalingError::relayNotAllowed},
      {"incomplete turn under zero cost", with({stun(), turn("turn:t:3478", "u", std::nullopt)}), zero,
       SignalingError::invalidEnvelope},
      {"expired server before relay check", with({turn(), serverExpired}), zero, SignalingError::expiredEnvelope},
      {"built-in list", with({ICETransportServer::make({"stun:stun.l.example.org:3478"})}), zero, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validationError(c.list, c.policy), c.error);
  }
}

TEST(ICEConfigurationPayload, TURNDetectionComparesPrefixesExactly) {
  EXPECT_TRUE(turn().isTURN());
  // One TURN URL is enough, wherever it stands in the list. The next case has "turn:" inside a URL
  // that starts with "stun:", which does not count.
  EXPECT_TRUE((ICETransportServer{{"stun:a:1", "turns:b:2"}, {}, {}, {}}).isTURN());
  EXPECT_FALSE((ICETransportServer{{"stun:a:1", "stun:turn:2"}, {}, {}, {}}).isTURN());
}

TEST(ICEConfigurationPayload, JSONRoundTripAndOptionalKeys) {
  ICEConfigurationPayload list{{stun(), turn()}, Date::fromMilliseconds(1'800'000'123'000)};
  list.servers[1].expiresAt = Date::fromMilliseconds(1'800'000'000'500);
  const auto text = ProtocolCoding::encodeString(list);
  // The text is compared exactly: keys in alphabetical order, absent values left out rather than
  // written as null, and dates as whole milliseconds, so the half second in 1800000000500
  // survives.
  EXPECT_EQ(text,
            R"({"expiresAt":1800000123000,"servers":[{"urls":["stun:stun.example.net:3478"]},)"
            R"({"credential":"secret","expiresAt":1800000000500,"urls":["turn:turn.example.net:3478?transport=udp"],)"
            R"("username":"user"}]})");
  EXPECT_EQ(ProtocolCoding::decode<ICEConfigurationPayload>(text), list);

  // Null reads as absent; decoding checks types only, not schemes or counts.
  auto lenient = ProtocolCoding::decode<ICEConfigurationPayload>(
      R"({"servers":[{"urls":["ftp://x"],"username":null,"credential":null,"expiresAt":null}],"expiresAt":null})");
  // A decoded list may hold an unusable scheme, so it has to go through validated() before use.
  EXPECT_EQ(lenient.servers.at(0).urls, std::vector<std::string>{"ftp://x"});
  EXPECT_FALSE(lenient.expiresAt);
  EXPECT_FALSE(lenient.servers[0].username);

  // "servers" and "urls" are required, and a wrong type fails even for an optional key. These
  // errors are DecodingError, not the SignalingError that validation throws.
  for (const char* bad : {R"({})", R"({"servers":[{}]})", R"({"servers":[{"urls":"stun:a"}]})",
                          R"({"servers":[{"urls":["stun:a"],"username":5}]})", R"({"servers":{}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ProtocolCoding::decode<ICEConfigurationPayload>(std::string_view(bad)), DecodingError);
  }
}

}  // namespace
}  // namespace tessary
