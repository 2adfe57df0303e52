#include <unistd.h>

#include <deque>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/internet/InternetServiceEndpoint.hpp"
#include "TessaryCore/internet/InternetSignalingClient.hpp"
#include "tests/support/SignalingTestSupport.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/TestRelay.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::RouteRecorder;
using test::TestRelay;

const UUID kHost = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
const ReconnectionPolicy kPolicy{0.5, 20, 1.8, 0.2};

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

SignalingCredential hostCredential() { return SignalingCredential::make(kHost, kHost, counting(32)); }

boost::urls::url url(std::string_view text) { return boost::urls::url(text); }

// --- Addresses ------------------------------------------------------------------------------

TEST(InternetServiceEndpoint, AddressRules) {
  struct Case {
    const char* base;
    bool accepted;
  };
  const Case cases[] = {
      {"https://relay.example.com", true},
      {"https://relay.example.com/base", true},
      {"https://relay.example.com:8443/base/", true},
      {"https://127.0.0.1:9000", true},
      {"http://relay.example.com", false},
      {"wss://relay.example.com", false},
      {"https://relay.example.com/?a=1", false},
      {"https://relay.example.com/#top", false},
      {"https://user@relay.example.com", false},
      {"https://user:pw@relay.example.com", false},
      {"https:///path-only", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(InternetServiceEndpoint::parse(c.base)) << c.base;
    } else {
      try {
        InternetServiceEndpoint::parse(c.base);
        ADD_FAILURE() << c.base << " accepted";
      } catch (const Error<SignalingError>& e) {
        EXPECT_EQ(e.value(), SignalingError::invalidEndpoint) << c.base;
      }
    }
  }
}

TEST(InternetServiceEndpoint, SignallingAndRegistrationAddresses) {
  auto endpoint = InternetServiceEndpoint::parse("https://relay.example.com/base");
  auto signaling = endpoint.signalingURL(kHost);
  EXPECT_EQ(signaling.buffer(), "wss://relay.example.com/base/v1/hosts/1b4e28ba-2fa1-11d2-883f-0016d3cca427/connect");
  auto registration = InternetSignalingClient::makeRegistrationRequest(signaling, hostCredential());
  EXPECT_EQ(registration.url.buffer(),
            "https://relay.example.com/base/v1/hosts/1b4e28ba-2fa1-11d2-883f-0016d3cca427/devices/register");
  EXPECT_EQ(registration.method, "POST");
  EXPECT_EQ(registration.timeout, 15s);
  ASSERT_EQ(registration.headers.size(), 2u);
  EXPECT_EQ(registration.headers[0].first, "Authorization");
  EXPECT_EQ(registration.headers[1], (std::pair<std::string, std::string>{"X-Tessary-Device", kHost.lowercasedString()}));
  // A trailing slash adds no empty component; no base path works too.
  EXPECT_EQ(InternetServiceEndpoint::parse("https://h:1/base/").signalingURL(kHost).buffer(),
            "wss://h:1/base/v1/hosts/1b4e28ba-2fa1-11d2-883f-0016d3cca427/connect");
  EXPECT_EQ(InternetServiceEndpoint::parse("https://h").signalingURL(kHost).buffer(),
            "wss://h/v1/hosts/1b4e28ba-2fa1-11d2-883f-0016d3cca427/connect");
}

TEST(InternetSignalingClient, RefusesSignallingAddressesItCannotRegisterFrom) {
  auto session = URLSession::make();
  for (const char* bad : {"wss://h/v1/hosts/x/other", "https://h/v1/hosts/x/connect", "wss://h/connect?x=1",
                          "wss://u@h/connect", "wss://h/connect#f", "wss://h"}) {
    try {
      InternetSignalingClient::make(url(bad), hostCredential(), session, kPolicy);
      ADD_FAILURE() << bad << " accepted";
    } catch (const Error<SignalingError>& e) {
      EXPECT_EQ(e.value(), SignalingError::invalidEndpoint) << bad;
    }
  }
}

TEST(InternetSignalingClient, SendWhileStoppedDropsAndReportsNothing) {
  RouteRecorder recorder;
  auto client = InternetSignalingClient::make(url("wss://127.0.0.1:9/connect"), hostCredential(), URLSession::make(),
                                              kPolicy);
  recorder.attach(*client);
  auto envelope = SignalingEnvelope::make(UUID::random(), kHost, kHost, UUID::random(), 1, Date{1e9},
                                          SignalingMessageKind::hostPresence, {}, 30);
  client->send(envelope);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(recorder.states().empty());
  client->stop();
  client->send(envelope);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder.stateValues(), std::vector<InternetSignalingState>{InternetSignalingState::stopped});
}

// --- Against the test relay -----------------------------------------------------------------

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(TestRelay::available(), "test relay (python3-aiohttp, python3-cryptography)");
    relay_ = std::make_unique<TestRelay>(TestRelay::Options{{hostCredential()}, false, {}});
    ASSERT_TRUE(relay_->running());
    relay_->trustInThisProcess();
    session_ = URLSession::make();
  }
  void TearDown() override {
    for (auto& c : clients_) c->stop();
    clients_.clear();
  }

  std::shared_ptr<InternetSignalingClient> makeClient(const SignalingCredential& credential, RouteRecorder& recorder,
                                                      const std::string& host = "localhost") {
    auto endpoint = InternetServiceEndpoint::parse(relay_->baseURL(host));
    auto client = InternetSignalingClient::make(endpoint.signalingURL(credential.hostID), credential, session_, kPolicy);
    recorder.attach(*client);
    clients_.push_back(client);
    return client;
  }

  std::vector<Json> wsEvents(const std::string& event) { return relay_->events(event); }

  std::deque<RouteRecorder> recorders_;  // outlive the clients, which report until stopped
  std::unique_ptr<TestRelay> relay_;
  std::shared_ptr<URLSession> session_;
  std::vector<std::shared_ptr<InternetSignalingClient>> clients_;
};

TEST_F(RelayClientTest, RegistersThenOpensWithTheHeadersAndOnePing) {
  RouteRecorder& recorder = recorders_.emplace_back();
  auto client = makeClient(hostCredential(), recorder);
  client->start();
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected));
  EXPECT_EQ(recorder.stateValues(),
            (std::vector<InternetSignalingState>{InternetSignalingState::connecting, InternetSignalingState::connected}));
  auto requests = relay_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string base = "/v1/hosts/1b4e28ba-2fa1-11d2-883f-0016d3cca427/";
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], base + "devices/register");
  auto& regHeaders = requests[0]["headers"];
  EXPECT_EQ(regHeaders["Authorization"], "Bearer cxP_Zc7pMk8WU6Lbit9TZHoP48FuUbXuTdNVS2I_yjQ");
  EXPECT_EQ(regHeaders["X-Tessary-Device"], "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_EQ(regHeaders["Content-Length"], "0");
  EXPECT_FALSE(regHeaders.contains("Content-Type"));
  EXPECT_FALSE(regHeaders.contains("X-Tessary-Role"));
  EXPECT_EQ(requests[0]["has_body"], false);

  EXPECT_EQ(requests[1]["method"], "GET");
  EXPECT_EQ(requests[1]["path"], base + "connect");
  auto& wsHeaders = requests[1]["headers"];
  EXPECT_EQ(wsHeaders["Authorization"], "Bearer cxP_Zc7pMk8WU6Lbit9TZHoP48FuUbXuTdNVS2I_yjQ");
  EXPECT_EQ(wsHeaders["X-Tessary-Host"], "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_EQ(wsHeaders["X-Tessary-Device"], "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_FALSE(wsHeaders.contains("X-Tessary-Role"));
  EXPECT_FALSE(wsHeaders.contains("Content-Type"));
  // SNI carried the name.
  auto tls = relay_->events("tls");
  ASSERT_FALSE(tls.empty());
  EXPECT_EQ(tls[0]["server_name"], "localhost");
  // Exactly one ping, and none later.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(relay_->events("ping").size(), 1u);
  EXPECT_EQ(recorder.count(InternetSignalingState::connected), 1u);
}

TEST_F(RelayClientTest, RegistrationAnswered200BacksOffThenResetsAfterAPong) {
  ASSERT_TRUE(relay_->command({{"set", {{"register_status", 200}}}}));
  RouteRecorder& recorder = recorders_.emplace_back();
  auto client = makeClient(hostCredential(), recorder);
  client->start();
  ASSERT_TRUE(test::waitUntil([&] { return relay_->requests("/devices/register").size() >= 5; }, 15s));
  auto attempts = relay_->requests("/devices/register");
  const double expected[] = {0.5, 0.9, 1.62, 2.916};
  for (int i = 0; i < 4; ++i) {
    double gap = attempts[i + 1]["t"].get<double>() - attempts[i]["t"].get<double>();
    EXPECT_NEAR(gap, expected[i], 0.060) << "attempt " << i + 1;
  }
  EXPECT_TRUE(relay_->requests("/connect").empty());
  EXPECT_EQ(recorder.count(InternetSignalingState::connected), 0u);
  EXPECT_EQ(recorder.states().front().state, InternetSignalingState::connecting);
  EXPECT_GE(recorder.count(InternetSignalingState::reconnecting), 4u);

  // 204 and a pong: connected, and the next failure starts again at 0.5 s.
  ASSERT_TRUE(relay_->command({{"set", {{"register_status", 204}}}}));
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected, 1, 20s));
  const auto before = relay_->requests("/devices/register").size();
  ASSERT_TRUE(relay_->command({{"drop", "all"}}));
  ASSERT_TRUE(test::waitUntil([&] { return relay_->requests("/devices/register").size() > before; }, 5s));
  auto drops = relay_->events("ws_close");
  ASSERT_FALSE(drops.empty());
  auto again = relay_->requests("/devices/register");
  double gap = again[before]["t"].get<double>() - drops.back()["t"].get<double>();
  EXPECT_NEAR(gap, 0.5, 0.060);
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected, 2, 5s));
}

TEST_F(RelayClientTest, ARelayThatNeverPongsIsNeverConnected) {
  ASSERT_TRUE(relay_->command({{"set", {{"never_pong", true}}}}));
  RouteRecorder& recorder = recorders_.emplace_back();
  auto client = makeClient(hostCredential(), recorder);
  client->start();
  ASSERT_TRUE(test::waitUntil([&] { return !relay_->events("ping").empty(); }, 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(recorder.count(InternetSignalingState::connected), 0u);
  auto last = recorder.last();
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == InternetSignalingState::connecting || *last == InternetSignalingState::reconnecting);
  EXPECT_EQ(relay_->events("ping").size(), 1u);
}

TEST_F(RelayClientTest, TwoStartsLeaveOneConnectionAndCloseTheEarlierWith1001) {
  RouteRecorder& recorder = recorders_.emplace_back();
  auto client = makeClient(hostCredential(), recorder);
  client->start();
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected));
  client->start();
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected, 2));
  ASSERT_TRUE(test::waitUntil([&] { return relay_->events("ws_close").size() == 1; }, 5s));
  auto closes = relay_->events("ws_close");
  EXPECT_EQ(closes[0]["code"], 1001);
  EXPECT_EQ(closes[0]["reason"], "");
  EXPECT_EQ(relay_->events("ws_open").size(), 2u);
  // Back to back: the first registration is cancelled or its socket replaced; one stays.
  client->start();
  client->start();
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected, 3));
  std::this_thread::sleep_for(500ms);
  const auto opens = relay_->events("ws_open").size();
  EXPECT_EQ(opens - relay_->events("ws_close").size(), 1u);

  client->stop();
  ASSERT_TRUE(test::waitUntil([&] { return relay_->events("ws_close").size() == opens; }, 5s));
  EXPECT_EQ(relay_->events("ws_close").back()["code"], 1001);
  EXPECT_EQ(relay_->events("ws_close").back()["reason"], "");
  client->stop();
  EXPECT_EQ(recorder.count(InternetSignalingState::stopped), 2u);
}

SignalingEnvelope envelopeFrom(const UUID& sender, const UUID& host, const UUID& session, std::uint64_t sequence,
                               Date sentAt, SignalingMessageKind kind = SignalingMessageKind::iceRestart,
                               double lifetime = 30) {
  return SignalingEnvelope::make(UUID::random(), host, sender, session, sequence, sentAt, kind, {}, lifetime);
}

TEST_F(RelayClientTest, RoutesEnvelopesAndDropsBadOnesWhileReceivingGoesOn) {
  const UUID phoneID = UUID::random();
  auto phoneCredential = SignalingCredential::make(kHost, phoneID, counting(32));
  RouteRecorder& hostRecorder = recorders_.emplace_back();
  RouteRecorder& phoneRecorder = recorders_.emplace_back();
  auto host = makeClient(hostCredential(), hostRecorder);
  auto phone = makeClient(phoneCredential, phoneRecorder);
  host->start();
  phone->start();
  ASSERT_TRUE(hostRecorder.waitFor(InternetSignalingState::connected));
  ASSERT_TRUE(phoneRecorder.waitFor(InternetSignalingState::connected));

  const UUID session = UUID::random();
  const Date now{static_cast<double>(std::time(nullptr))};
  phone->send(envelopeFrom(phoneID, kHost, session, 1, now, SignalingMessageKind::connectRequest));
  ASSERT_TRUE(hostRecorder.waitForEnvelopes(1));
  EXPECT_EQ(hostRecorder.envelopes()[0].kind, SignalingMessageKind::connectRequest);
  host->send(envelopeFrom(kHost, kHost, session, 1, now, SignalingMessageKind::hostPresence));
  ASSERT_TRUE(phoneRecorder.waitForEnvelopes(1));
  EXPECT_EQ(phoneRecorder.envelopes()[0].kind, SignalingMessageKind::hostPresence);

  // Injected by the relay as text frames: undecodable, foreign host, expired, replayed,
  // then a valid one that must still arrive.
  auto text = [](const SignalingEnvelope& e) { return ProtocolCoding::encodeString(e); };
  const std::string bad[] = {
      "not json",
      R"({"version":1})",
      text(envelopeFrom(phoneID, UUID::random(), session, 2, now)),
      text(envelopeFrom(phoneID, kHost, session, 3, now.adding(-40))),
      text(envelopeFrom(phoneID, kHost, session, 1, now)),  // sequence 1 again
      text(envelopeFrom(phoneID, kHost, session, 4, now.adding(11))),
  };
  for (const auto& b : bad) ASSERT_TRUE(relay_->command({{"send", "host"}, {"text", b}}));
  ASSERT_TRUE(relay_->command({{"send", "host"}, {"text", text(envelopeFrom(phoneID, kHost, session, 5, now))}}));
  ASSERT_TRUE(hostRecorder.waitForEnvelopes(2));
  std::this_thread::sleep_for(300ms);
  auto got = hostRecorder.envelopes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].sequence, 5u);
  EXPECT_EQ(hostRecorder.count(InternetSignalingState::connected), 1u);
  EXPECT_EQ(hostRecorder.count(InternetSignalingState::reconnecting), 0u);
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(RelayClientTest, OversizedMessageClosesTheConnectionAndTheClientReconnects) {
  RouteRecorder& recorder = recorders_.emplace_back();
  auto client = makeClient(hostCredential(), recorder);
  client->start();
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected));
  // A message of exactly 1 MiB is read (and dropped as undecodable); more fails the connection.
  ASSERT_TRUE(relay_->command({{"send", "host"}, {"size", 1 << 20}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder.count(InternetSignalingState::reconnecting), 0u);
  std::size_t before = 0;
  const int rounds = 8;
  for (int round = 0; round < rounds; ++round) {
    if (round == 2) before = residentBytes();
    ASSERT_TRUE(relay_->command({{"send", "host"}, {"size", 2 << 20}}));
    ASSERT_TRUE(recorder.waitFor(InternetSignalingState::reconnecting, round + 1)) << round;
    ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected, round + 2)) << round;
  }
  // Each round would keep at least a megabyte if the rejected message were buffered. (Under
  // AddressSanitizer freed memory sits in quarantine; its leak check covers this instead.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(residentBytes(), before + 4 * (1 << 20));
#else
  (void)before;
#endif
  EXPECT_GE(relay_->events("ws_close").size(), static_cast<std::size_t>(rounds));
}

TEST_F(RelayClientTest, ConnectionDropAndRelayRestartReconnectByThemselves) {
  RouteRecorder& recorder = recorders_.emplace_back();
  auto client = makeClient(hostCredential(), recorder);
  client->start();
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected));
  relay_->kill();
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::reconnecting, 1, 5s));
  std::this_thread::sleep_for(1500ms);  // a few failed attempts against no relay
  ASSERT_TRUE(relay_->start());
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected, 2, 25s));
}

TEST(InternetSignalingClientTLS, AnUntrustedCertificateIsNeverConnectedAndNeverSeesTheBearer) {
  TESSARY_REQUIRE_SERVICE(TestRelay::available(), "test relay (python3-aiohttp, python3-cryptography)");
  TestRelay relay(TestRelay::Options{{hostCredential()}, /*untrusted=*/true, {}});
  ASSERT_TRUE(relay.running());
  relay.trustInThisProcess();  // trusts the relay's own CA, not the one that signed what it serves
  auto session = URLSession::make();
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto endpoint = InternetServiceEndpoint::parse(relay.baseURL(host));
    RouteRecorder recorder;
    auto client = InternetSignalingClient::make(endpoint.signalingURL(kHost), hostCredential(), session, kPolicy);
    recorder.attach(*client);
    client->start();
    ASSERT_TRUE(recorder.waitFor(InternetSignalingState::reconnecting, 2, 5s)) << host;
    client->stop();
    EXPECT_EQ(recorder.count(InternetSignalingState::connected), 0u) << host;
  }
  EXPECT_TRUE(relay.requests().empty());
  // Trusted CA but the wrong name: a certificate for localhost does not serve 127.0.0.2.
}

TEST(InternetSignalingClientTLS, ACertificateForAnotherNameIsRefused) {
  TESSARY_REQUIRE_SERVICE(TestRelay::available(), "test relay (python3-aiohttp, python3-cryptography)");
  TestRelay relay(TestRelay::Options{{hostCredential()}, false, {"127.0.0.2"}});
  ASSERT_TRUE(relay.running());
  relay.trustInThisProcess();
  auto session = URLSession::make();
  auto endpoint = InternetServiceEndpoint::parse(relay.baseURL("127.0.0.2"));
  RouteRecorder recorder;
  auto client = InternetSignalingClient::make(endpoint.signalingURL(kHost), hostCredential(), session, kPolicy);
  recorder.attach(*client);
  client->start();
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::reconnecting, 2, 5s));
  client->stop();
  EXPECT_EQ(recorder.count(InternetSignalingState::connected), 0u);
  EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

class RelayClientEdgeTest : public RelayClientTest {};

TEST_F(RelayClientEdgeTest, SendBeforeTheSocketIsOpenDropsAndStartsOverAfterTheBackOff) {
  RouteRecorder& recorder = recorders_.emplace_back();
  auto client = makeClient(hostCredential(), recorder);
  client->start();
  // Registration is still under way: no connection yet.
  client->send(envelopeFrom(kHost, kHost, UUID::random(), 1, Date{static_cast<double>(std::time(nullptr))}));
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::reconnecting));
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected, 1, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay_->events("ws_message").size(), 0u);  // nothing queued or resent
  EXPECT_EQ(relay_->events("ws_open").size() - relay_->events("ws_close").size(), 1u);
}

TEST_F(RelayClientEdgeTest, StartStopRoundsLeaveNoConnectionAndNoLateReport) {
  RouteRecorder& recorder = recorders_.emplace_back();
  auto client = makeClient(hostCredential(), recorder);
  // Rounds end at every stage: before registering, during it, before and after the pong.
  for (int round = 0; round < 40; ++round) {
    const std::size_t connectedBefore = recorder.count(InternetSignalingState::connected);
    client->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 8 * 7));
    if (round % 5 == 0) client->start();
    // However slow the machine, some rounds end on an open connection.
    if (round % 10 == 9) {
      ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected, connectedBefore + 1));
    }
    client->stop();
  }
  std::this_thread::sleep_for(1s);
  auto states = recorder.stateValues();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), InternetSignalingState::stopped);
  ASSERT_TRUE(test::waitUntil([&] { return relay_->events("ws_open").size() == relay_->events("ws_close").size(); }, 5s));
  // Given up once open: 1001. Given up while our side still waited for the upgrade answer:
  // no close frame can be sent yet, so the relay sees the socket go (1006).
  std::size_t goingAway = 0;
  for (auto& close : relay_->events("ws_close")) {
    EXPECT_TRUE(close["code"] == 1001 || close["code"] == 1006) << close.dump();
    goingAway += close["code"] == 1001;
  }
  EXPECT_GT(goingAway, 0u);
  // And it still works afterwards.
  recorder.clear();
  client->start();
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// The WebSocket sends no keepalive of its own after its one ping; TCP keepalive notices a
// relay that vanished without closing.
TEST_F(RelayClientEdgeTest, TheSocketToTheRelayHasTCPKeepalive) {
  RouteRecorder& recorder = recorders_.emplace_back();
  auto client = makeClient(hostCredential(), recorder);
  client->start();
  ASSERT_TRUE(recorder.waitFor(InternetSignalingState::connected));
  auto result = test::runCommand("ss -tnoH state established '( dport = :" + std::to_string(relay_->port()) + " )'");
  ASSERT_EQ(result.status, 0);
  ASSERT_FALSE(result.output.empty());
  EXPECT_NE(result.output.find("keepalive"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace tessary
