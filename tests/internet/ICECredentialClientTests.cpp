/*
 * Runs ICECredentialClient against a local test relay and checks both ends: what the client
 * returns or throws, and which requests the relay logged. A fetch registers the device, asks for
 * the server list, then decodes and validates it under the cost policy; a failure in one of these
 * steps leaves as an exception, which fetchConfigurationOrFallback replaces with a built-in STUN
 * server. Tests first set the relay's answers by command, then fetch, then read its log. The last
 * test joins the fetched list, the signaling client, the router and a peer session, and compares
 * the whole log with the expected sequence.
 */
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/internet/HostSignalingRouter.hpp"
#include "TessaryCore/internet/ICECredentialClient.hpp"
#include "TessaryCore/internet/InternetPeerSession.hpp"
#include "TessaryCore/internet/InternetServiceEndpoint.hpp"
#include "TessaryCore/internet/InternetSignalingClient.hpp"
#include "tests/support/FakeWebRTCStack.hpp"
#include "tests/support/SignalingTestSupport.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/TestRelay.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::TestRelay;

const UUID kHost = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
const ReconnectionPolicy kPolicy{0.5, 20, 1.8, 0.2};

// Gives the bytes 0, 1, 2 and so on, so the token, and with it the bearer value, is the same in
// each run and can match a documented one.
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// Returns nothing when f finishes without throwing, so comparing the result with an expected error
// fails then. Exceptions of other types pass through.
template <class E, class F>
std::optional<E> errorOf(F&& f) {
  try {
    f();
  } catch (const Error<E>& e) {
    return e.value();
  }
  return std::nullopt;
}

// The bearer value as Python's cryptography package computes it.
std::string pythonBearer(const SignalingCredential& c) {
  // The key is HKDF-SHA256 of the token with the host ID as info, so the same token gives
  // different values for different hosts. The ID must be in lower case to match. Its 32 bytes
  // become 43 base64url characters once the padding is cut.
  std::string script =
      "import base64,sys\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "k=HKDF(algorithm=hashes.SHA256(),length=32,salt=b'tessary.relay.bearer.v1',info=sys.argv[2].encode())"
      ".derive(bytes.fromhex(sys.argv[1]))\n"
      "print('Bearer '+base64.urlsafe_b64encode(k).decode().rstrip('='))\n";
  std::string path = ::testing::TempDir() + "/bearer.py";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before Python opens it.
  std::ofstream(path) << script;
  auto result = test::runCommand("/usr/bin/python3 " + path + " " + test::hexString(c.accessToken) + " " +
                                 c.hostID.lowercasedString());
  std::string out = result.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The header value of the relay authorization vector in docs/protocol.md.
std::string documentedBearer() {
  std::ifstream in(std::string(TESSARY_SOURCE_DIR) + "/docs/protocol.md");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  auto row = s.find("| header value | `Bearer ");
  // A missing file leaves the text empty and ends here too. The empty result then fails the
  // caller's comparison.
  if (row == std::string::npos) return {};
  // The value lies between the first two backticks of the row, so it includes the word "Bearer".
  auto start = s.find('`', row) + 1;
  return s.substr(start, s.find('`', start) - start);
}

class ICEFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(TestRelay::available(), "test relay (python3-aiohttp, python3-cryptography)");
    relay_ = std::make_unique<TestRelay>(TestRelay::Options{{credential_}, false, {}});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // relay.
    ASSERT_TRUE(relay_->running());
    relay_->trustInThisProcess();
    session_ = URLSession::make();
  }
  // Makes a new client for each call, so a test can't depend on something an earlier client kept;
  // the URL session is shared.
  ICECredentialClient client() {
    return ICECredentialClient(InternetServiceEndpoint::parse(relay_->baseURL()).baseURL(), credential_, session_);
  }
  // The assertion leaves only this helper when it fails; the calling test is marked as failed but
  // goes on.
  void serve(const std::string& body, int status = 200) {
    ASSERT_TRUE(relay_->command({{"set", {{"ice_body", body}, {"ice_status", status}}}}));
  }

  SignalingCredential credential_ = SignalingCredential::make(kHost, kHost, counting(32));
  std::unique_ptr<TestRelay> relay_;
  std::shared_ptr<URLSession> session_;
};

// Compares with the built-in address itself, so a served list with a single STUN server is not
// taken for the fallback.
bool isFallback(const ICEConfigurationPayload& list) {
  return list.servers.size() == 1 && list.servers[0].urls ==
                                         std::vector<std::string>{std::string(ICECredentialClient::fallbackSTUNServer)} &&
         !list.expiresAt && !list.servers[0].username && !list.servers[0].credential;
}

TEST(ICECredentialClient, RefusesBaseAddressesWithoutHTTPSOrHost) {
  auto c = SignalingCredential::make(kHost, kHost, counting(32));
  // The last address has the right scheme but an empty host. A path after the host is fine, as the
  // accepted address below shows.
  for (const char* bad : {"http://relay.example.com", "wss://relay.example.com", "https:///x"}) {
    EXPECT_EQ(errorOf<SignalingError>([&] { ICECredentialClient(boost::urls::url(bad), c, URLSession::make()); }),
              SignalingError::invalidEndpoint)
        << bad;
  }
  EXPECT_NO_THROW(ICECredentialClient(boost::urls::url("https://relay.example.com/base"), c, URLSession::make()));
}

TEST(ICECredentialClient, BuiltInListIsOneSTUNServerThatPassesZeroCost) {
  // This needs no client and no relay, so the list is there even when the network is not. Its URL
  // has the stun: scheme, so zeroOperatingCost does not refuse it as a relay.
  auto list = ICECredentialClient::fallbackConfiguration();
  EXPECT_TRUE(isFallback(list));
  EXPECT_TRUE(list.servers[0].urls[0].starts_with("stun:"));
  EXPECT_TRUE(list.servers[0].urls[0].ends_with(":3478"));
}

TEST_F(ICEFetchTest, FetchRegistersThenAsksWithTheRole) {
  // The expiry is ten minutes ahead, in milliseconds. The cast gives a whole number in the JSON,
  // where to_string of a double would add decimals.
  const std::string body = R"({"servers":[{"urls":["stun:stun.example.net:3478"]}],"expiresAt":)" +
                           std::to_string(static_cast<long long>((std::time(nullptr) + 600) * 1000.0)) + "}";
  serve(body);
  auto list = client().fetchConfiguration(InternetCostPolicy::zeroOperatingCost, WebRTCPeerRole::host);
  ASSERT_EQ(list.servers.size(), 1u);
  EXPECT_EQ(list.servers[0].urls[0], "stun:stun.example.net:3478");
  auto requests = relay_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_TRUE(requests[0]["path"].get<std::string>().ends_with("/devices/register"));
  EXPECT_EQ(requests[1]["method"], "GET");
  // The path has the host ID in lower case, although kHost was parsed from capitals.
  EXPECT_EQ(requests[1]["path"], "/v1/hosts/1b4e28ba-2fa1-11d2-883f-0016d3cca427/ice-servers");
  EXPECT_EQ(requests[1]["headers"]["X-Tessary-Role"], "host");
  EXPECT_EQ(requests[1]["headers"]["X-Tessary-Device"], kHost.lowercasedString());
  EXPECT_EQ(requests[1]["headers"]["Cache-Control"], "no-cache");
  // The GET has no body, so it must not carry headers that describe one.
  EXPECT_FALSE(requests[1]["headers"].contains("Content-Length"));
  EXPECT_FALSE(requests[1]["headers"].contains("Content-Type"));
  // Without a role there is no role header.
  relay_->clearLog();
  client().fetchConfiguration(InternetCostPolicy::zeroOperatingCost, std::nullopt);
  EXPECT_FALSE(relay_->requests("/ice-servers").at(0)["headers"].contains("X-Tessary-Role"));
  client().fetchConfiguration(InternetCostPolicy::zeroOperatingCost, WebRTCPeerRole::client);
  // The log was not cleared after the fetch without a role, so this request is the second of its
  // kind.
  EXPECT_EQ(relay_->requests("/ice-servers").at(1)["headers"]["X-Tessary-Role"], "client");
}

TEST_F(ICEFetchTest, EveryFailureFallsBackToTheSingleSTUNServer) {
  const long long now = std::time(nullptr);
  struct Case {
    const char* name;
    std::string body;
    int status;
    int padTo;
    std::optional<SignalingError> error;  // none: a transport or decoding error
  };
  const std::string stun = R"({"servers":[{"urls":["stun:s.example.net:3478"]}]})";
  // A bad status or a body over the limit ends as disconnected. A list that was read but fails
  // validation keeps the validation's error, and text that is not JSON gives a DecodingError.
  const Case cases[] = {
      {"complete TURN server under zero cost",
       R"({"servers":[{"urls":["stun:s.example.net:3478"]},{"urls":["turn:t.example.net:3478"],"username":"u","credential":"c"}]})",
       200, 0, SignalingError::relayNotAllowed},
      {"65,537-byte body", stun, 200, 65'537, SignalingError::disconnected},
      {"status 500", stun, 500, 0, SignalingError::disconnected},
      {"status 302 (never followed)", stun, 302, 0, SignalingError::disconnected},
      {"expired list",
       R"({"servers":[{"urls":["stun:s.example.net:3478"]}],"expiresAt":)" + std::to_string((now - 5) * 1000) + "}", 200,
       0, SignalingError::expiredEnvelope},
      {"undecodable body", "not json", 200, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets all three values, so the padding or status of the case before it does not
    // leak in.
    ASSERT_TRUE(relay_->command({{"set", {{"ice_body", c.body}, {"ice_status", c.status}, {"ice_pad_to", c.padTo}}}}));
    try {
      client().fetchConfiguration(InternetCostPolicy::zeroOperatingCost, WebRTCPeerRole::host);
      ADD_FAILURE() << "accepted";
    } catch (const Error<SignalingError>& e) {
      // In the case without an expected error this comparison fails, so a SignalingError can't
      // pass for a decoding error there. The next handler makes the reverse check.
      EXPECT_EQ(std::optional(e.value()), c.error);
    } catch (const DecodingError&) {
      EXPECT_FALSE(c.error);
    }
    // The same answer is fetched again, this time through the call that must not throw.
    EXPECT_TRUE(isFallback(client().fetchConfigurationOrFallback(InternetCostPolicy::zeroOperatingCost,
                                                                 WebRTCPeerRole::host)));
  }
  // Exactly 65,536 bytes is read and decoded.
  ASSERT_TRUE(relay_->command({{"set", {{"ice_body", stun}, {"ice_status", 200}, {"ice_pad_to", 65'536}}}}));
  auto list = client().fetchConfiguration(InternetCostPolicy::zeroOperatingCost, WebRTCPeerRole::host);
  EXPECT_EQ(list.servers[0].urls[0], "stun:s.example.net:3478");
}

// Without a Content-Length the limit still holds while the body arrives.
TEST_F(ICEFetchTest, ChunkedAnswersAreHeldToTheSameLimit) {
  const std::string stun = R"({"servers":[{"urls":["stun:s.example.net:3478"]}]})";
  ASSERT_TRUE(relay_->command({{"set", {{"ice_body", stun}, {"ice_chunked", true}, {"ice_pad_to", 65'536}}}}));
  EXPECT_EQ(client().fetchConfiguration(InternetCostPolicy::zeroOperatingCost, WebRTCPeerRole::host).servers.size(), 1u);
  // One byte over the limit, then 8,388,608 bytes, which is far over it.
  for (int size : {65'537, 8 << 20}) {
    // Only the size changes; the body and the chunked mode stay as set above.
    ASSERT_TRUE(relay_->command({{"set", {{"ice_pad_to", size}}}}));
    EXPECT_EQ(errorOf<SignalingError>(
                  [&] { client().fetchConfiguration(InternetCostPolicy::zeroOperatingCost, WebRTCPeerRole::host); }),
              SignalingError::disconnected)
        << size;
  }
  // Three events, one for each fetch: 65,536, 65,537 and 8 MiB. The client may give up before the
  // relay has logged its side, hence the wait.
  ASSERT_TRUE(test::waitUntil([&] { return relay_->events("ice_chunked").size() == 3; }, 5s));
}

TEST_F(ICEFetchTest, RegistrationAnswered200FailsWithoutAskingForTheList) {
  // Not just any success status will do: a registration answered with 200 counts as failed, and
  // the fetch ends before its second request.
  ASSERT_TRUE(relay_->command({{"set", {{"register_status", 200}}}}));
  EXPECT_EQ(errorOf<SignalingError>(
                [&] { client().fetchConfiguration(InternetCostPolicy::zeroOperatingCost, WebRTCPeerRole::host); }),
            SignalingError::disconnected);
  EXPECT_EQ(relay_->requests().size(), 1u);
  EXPECT_TRUE(relay_->requests("/ice-servers").empty());
}

TEST_F(ICEFetchTest, NetworkFailurePassesTheTransportErrorThrough) {
  relay_->kill();
  // The caller sees a URLSessionError here, not a SignalingError, so code that handles only the
  // latter would miss it. The fallback call covers both.
  EXPECT_EQ(errorOf<URLSessionError>([&] { client().registerDevice(); }), URLSessionError::cannotConnectToHost);
  EXPECT_TRUE(isFallback(client().fetchConfigurationOrFallback(InternetCostPolicy::zeroOperatingCost,
                                                               WebRTCPeerRole::host)));
}

// What the host does when it prepares its Internet path, as the relay sees it.
TEST_F(ICEFetchTest, HostStartShowsTheRequestSequenceInTheRelayLog) {
  const std::string bearer = credential_.relayAuthorizationValue();
  // The documented value belongs to credential_, that is to kHost and the bytes 0 to 31. Changing
  // either breaks this comparison.
  ASSERT_EQ(bearer, documentedBearer()) << "docs/protocol.md vector";
  ASSERT_EQ(bearer, pythonBearer(credential_));
  // A second, random credential against the independent computation as well.
  auto random = SignalingCredential::make(UUID::random(), UUID::random(), SecureRandom::data(32));
  // credential_ has kHost in both ID places and could not reveal a mix-up of the two. Here they
  // differ.
  EXPECT_EQ(random.relayAuthorizationValue(), pythonBearer(random));

  auto endpoint = InternetServiceEndpoint::parse(relay_->baseURL());
  ICECredentialClient ice(endpoint.baseURL(), credential_, session_);
  auto configuration = ice.fetchConfigurationOrFallback(InternetCostPolicy::zeroOperatingCost, WebRTCPeerRole::host);
  auto relayClient = InternetSignalingClient::make(endpoint.signalingURL(kHost), credential_, session_, kPolicy);
  // The host runs with the relay as its sole route, so the log below holds all its signaling
  // traffic.
  auto router = HostSignalingRouter::make(relayClient, nullptr);
  auto stack = std::make_shared<testing::FakeWebRTCStack>();
  auto session = InternetPeerSession::make(WebRTCPeerRole::host, credential_, configuration, router, kPolicy, stack);
  // State changes may arrive on another thread, so states is read and written under this mutex.
  std::mutex mutex;
  std::vector<InternetPeerSessionState> states;
  session->onStateChange = [&](InternetPeerSessionState s) {
    std::lock_guard g(mutex);
    states.push_back(s);
  };
  // The callback is set before start, otherwise the first state, signaling, could be missed.
  session->start();
  ASSERT_TRUE(test::waitUntil(
      [&] {
        std::lock_guard g(mutex);
        return !states.empty() && states.back() == InternetPeerSessionState::waitingForPeer;
      },
      10s));
  // The extra second lets a repeated request or a second connection reach the log, so that the
  // exact counts below would catch it.
  std::this_thread::sleep_for(1s);
  session->stop();

  auto requests = relay_->requests();
  // This must stop the test when it fails, since the loop below indexes four entries.
  ASSERT_EQ(requests.size(), 4u);
  const std::string base = "/v1/hosts/1b4e28ba-2fa1-11d2-883f-0016d3cca427/";
  // The device registers twice because the ICE client and the signaling client each do so on their
  // own, before their GET. The last GET opens the WebSocket.
  const std::pair<const char*, std::string> expected[] = {{"POST", base + "devices/register"},
                                                          {"GET", base + "ice-servers"},
                                                          {"POST", base + "devices/register"},
                                                          {"GET", base + "connect"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i]["method"], expected[i].first) << i;
    EXPECT_EQ(requests[i]["path"], expected[i].second) << i;
    EXPECT_EQ(requests[i]["headers"]["Authorization"], bearer) << i;
    EXPECT_EQ(requests[i]["headers"]["X-Tessary-Device"], kHost.lowercasedString()) << i;
  }
  EXPECT_EQ(requests[1]["headers"]["X-Tessary-Role"], "host");
  EXPECT_EQ(requests[3]["headers"]["X-Tessary-Host"], kHost.lowercasedString());
  // The role header belongs to the ICE request; the signaling connection names the host in a
  // header instead.
  EXPECT_FALSE(requests[3]["headers"].contains("X-Tessary-Role"));
  EXPECT_EQ(requests[3]["headers"]["Upgrade"], "websocket");
  EXPECT_EQ(relay_->events("ws_open").size(), 1u);
  EXPECT_EQ(relay_->events("ping").size(), 1u);
  std::lock_guard g(mutex);
  // The whole history is compared, so a repeated state or a passing reconnect would fail the test
  // as well.
  EXPECT_EQ(states, (std::vector<InternetPeerSessionState>{InternetPeerSessionState::signaling,
                                                          InternetPeerSessionState::waitingForPeer,
                                                          InternetPeerSessionState::stopped}));
}

}  // namespace
}  // namespace tessary
