// The host model's Internet road: the relay configuration, the bootstrap's failure
// texts, the route-driven stream profile, and (over the fake WebRTC stack and the test
// relay) the data channels, the generation guard and the accessibility throttle.
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "Tessary/app/MacHostModel.hpp"
#include "Tessary/views/DiagnosticsContent.hpp"
#include "TessaryCore/foundation/SettingsKeys.hpp"
#include "TessaryCore/internet/ICEConfigurationPayload.hpp"
#include "TessaryCore/internet/InternetPeerSession.hpp"
#include "TessaryCore/internet/InternetServiceEndpoint.hpp"
#include "TessaryCore/internet/InternetSignalingClient.hpp"
#include "TessaryCore/internet/URLSession.hpp"
#include "TessaryCore/protocol/RemotePointerPosition.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"
#include "TessaryCore/icloud/CloudKitSignalingClient.hpp"
#include "TessaryCore/internet/HostSignalingRouter.hpp"
#include "platform/cloud/SqliteCloudStore.hpp"
#include "tests/app/AvailabilityTestSupport.hpp"
#include "tests/support/FakeWebRTCStack.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/QtTestApplication.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/TestRelay.hpp"
#include "tests/support/XTestClient.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

class MemoryKeychain final : public KeychainStore {
 public:
  using Items = std::map<std::pair<std::string, std::string>, Bytes>;
  MemoryKeychain(std::string service, std::shared_ptr<Items> items, std::shared_ptr<std::mutex> mutex)
      : KeychainStore(std::move(service)), items_(std::move(items)), mutex_(std::move(mutex)) {}
  void save(const Bytes& data, const std::string& account) const override {
    std::lock_guard g(*mutex_);
    (*items_)[{service(), account}] = data;
  }
  std::optional<Bytes> load(const std::string& account) const override {
    std::lock_guard g(*mutex_);
    auto it = items_->find({service(), account});
    if (it == items_->end()) return std::nullopt;
    return it->second;
  }
  void deleteItem(const std::string& account) const override {
    std::lock_guard g(*mutex_);
    items_->erase({service(), account});
  }

 private:
  std::shared_ptr<Items> items_;
  std::shared_ptr<std::mutex> mutex_;
};

const std::string kInvalidEndpoint = "Failed: The operation couldn\u2019t be completed. (TessaryCore.SignalingError error 0.)";

class MacHostModelInternetTest : public ::testing::Test {
 protected:
  void SetUp() override { TESSARY_REQUIRE_SERVICE(test::xDisplayAvailable(), "an X display"); }

  MacHostModel::Dependencies dependencies(std::map<std::string, std::string> environment = {}) {
    test::qtApplication();
    MacHostModel::Dependencies deps;
    deps.arguments = {"tessary-host"};
    deps.settings = settings;
    auto items = keychainItems;
    auto mutex = keychainMutex;
    deps.keychain = [items, mutex](const std::string& service) {
      return std::make_shared<MemoryKeychain>(service, items, mutex);
    };
    deps.port = 0;
    deps.computerName = "Test Computer";
    deps.availability.settings = settings;
    deps.availability.activities = std::make_shared<test::FakeActivities>();
    deps.availability.loginItem = std::make_shared<test::FakeLoginItem>();
    deps.availability.timer = std::make_unique<test::ManualTimer>();
    deps.environment = [environment](const char* name) -> std::optional<std::string> {
      auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    return deps;
  }

  std::unique_ptr<MacHostModel> make(std::map<std::string, std::string> environment = {}) {
    auto model = std::make_unique<MacHostModel>(dependencies(std::move(environment)));
    spin([&] { return model->localNetworkPort() != 0; });
    return model;
  }

  static bool spin(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (done()) return true;
    }
    return done();
  }

  static SignalingCredential credentialFor(const MacHostModel& model) {
    return SignalingCredential::make(model.hostID(), model.hostID(), Bytes(32, 0x5a));
  }

  std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
  std::shared_ptr<MemoryKeychain::Items> keychainItems = std::make_shared<MemoryKeychain::Items>();
  std::shared_ptr<std::mutex> keychainMutex = std::make_shared<std::mutex>();
};

TEST_F(MacHostModelInternetTest, TheRelayAddressComesFromTheSettingElseTheEnvironment) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> environment;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"https://relay.example", std::nullopt, "https://relay.example"},
      {std::nullopt, "https://relay.example:8443/base", "https://relay.example:8443/base"},
      // The setting wins, also when it is unusable.
      {"https://setting.example", "https://environment.example", "https://setting.example"},
      {"http://setting.example", "https://environment.example", std::nullopt},
      {"http://relay.example", std::nullopt, std::nullopt},
      {"HTTPS://relay.example", std::nullopt, std::nullopt},
      {"Https://relay.example", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
      {"https://", std::nullopt, std::nullopt},
      {"https:relay.example", std::nullopt, std::nullopt},
      {"relay.example", std::nullopt, std::nullopt},
      {"wss://relay.example", std::nullopt, std::nullopt},
      {"not a url at all", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> environment;
    if (c.environment) environment[MacHostModel::relayBaseURLEnvironment] = *c.environment;
    if (c.setting) {
      settings->setString(settings_keys::relayBaseURL, *c.setting);
    } else {
      settings->remove(settings_keys::relayBaseURL);
    }
    auto deps = dependencies(environment);
    MacHostModel probe(std::move(deps));
    EXPECT_EQ(probe.relayBaseURL(), c.expected) << c.setting.value_or("-") << " / " << c.environment.value_or("-");
  }
}

TEST_F(MacHostModelInternetTest, TheFallbackStunServerIsTheRelayHostUnlessTheSettingNamesAnother) {
  struct Case {
    std::optional<std::string> relay;
    std::optional<std::string> stunSetting;
    std::optional<std::string> expected;  // none: no configuration
  } cases[] = {
      {"https://relay.example", std::nullopt, "stun:relay.example:3478"},
      {"https://relay.example:8443/v0", std::nullopt, "stun:relay.example:3478"},
      {"https://10.231.0.1:9443", std::nullopt, "stun:10.231.0.1:3478"},
      {"https://relay.example", "stun:stun.other.example:19302", "stun:stun.other.example:19302"},
      {std::nullopt, "stun:stun.other.example:3478", "stun:stun.other.example:3478"},
      // A setting that is no "stun:host:port" is ignored.
      {"https://relay.example", "turn:relay.example:3478", "stun:relay.example:3478"},
      {"https://relay.example", "stun:relay.example", "stun:relay.example:3478"},
      {"https://relay.example", "stun:relay.example:0", "stun:relay.example:3478"},
      {"https://relay.example", "stun:relay.example:65536", "stun:relay.example:3478"},
      {"https://relay.example", "stun::3478", "stun:relay.example:3478"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.relay) {
      settings->setString(settings_keys::relayBaseURL, *c.relay);
    } else {
      settings->remove(settings_keys::relayBaseURL);
    }
    if (c.stunSetting) {
      settings->setString(settings_keys::stunServer, *c.stunSetting);
    } else {
      settings->remove(settings_keys::stunServer);
    }
    MacHostModel probe(dependencies());
    if (!c.expected) {
      EXPECT_ANY_THROW(probe.defaultICEConfiguration());
      continue;
    }
    auto configuration = probe.defaultICEConfiguration();
    ASSERT_EQ(configuration.servers.size(), 1u);
    EXPECT_EQ(configuration.servers[0].urls, std::vector<std::string>{*c.expected});
    EXPECT_FALSE(configuration.servers[0].username || configuration.servers[0].credential);
    EXPECT_FALSE(configuration.expiresAt);
  }
}

TEST_F(MacHostModelInternetTest, TheStreamProfileFollowsTheMeasuredRoute) {
  const CaptureProfile direct{1920, 1080, 30, 6'000'000, 60};
  const CaptureProfile other{1280, 720, 30, 3'000'000, 60};
  EXPECT_EQ(MacHostModel::internetStreamProfile(std::nullopt), other);
  for (auto [route, expected] : {std::pair{WebRTCConnectionRoute::unknown, other},
                                 std::pair{WebRTCConnectionRoute::relay, other},
                                 std::pair{WebRTCConnectionRoute::direct, direct}}) {
    WebRTCConnectionMetrics metrics;
    metrics.route = route;
    EXPECT_EQ(MacHostModel::internetStreamProfile(metrics), expected);
  }
}

TEST_F(MacHostModelInternetTest, WithoutAUsableRelayAddressNoSessionIsBuilt) {
  struct Case {
    std::optional<std::string> setting;
  } cases[] = {{std::nullopt}, {"http://relay.example"}, {"HTTPS://relay.example"}, {""}};
  for (const auto& c : cases) {
    if (c.setting) {
      settings->setString(settings_keys::relayBaseURL, *c.setting);
    } else {
      settings->remove(settings_keys::relayBaseURL);
    }
    auto model = make();
    ASSERT_NE(model->localNetworkPort(), 0);
    EXPECT_EQ(model->internetStatus(), "Pair your iPhone first");
    model->prepareInternet(credentialFor(*model));
    EXPECT_EQ(model->internetStatus(), "signaling");
    EXPECT_EQ(model->internetDetail(), "Preparing secure Internet access\u2026");
    ASSERT_TRUE(spin([&] { return model->internetStatus() != "signaling"; }, 2s)) << c.setting.value_or("-");
    EXPECT_EQ(model->internetStatus(), kInvalidEndpoint);
    EXPECT_EQ(model->internetDetail(), "Preparing secure Internet access\u2026");
    EXPECT_FALSE(model->internetSession());
    EXPECT_FALSE(model->internetMetrics());

    // The diagnostics rows, in both languages.
    EXPECT_EQ(DiagnosticsContent::internetStatusText(AppLanguage::english, model->internetStatus()),
              "Internet: " + kInvalidEndpoint);
    EXPECT_EQ(DiagnosticsContent::internetDetailText(AppLanguage::english, model->internetDetail()),
              "Preparing secure Internet access\u2026");
    EXPECT_EQ(DiagnosticsContent::internetDetailText(AppLanguage::japanese, model->internetDetail()),
              "安全なインターネットアクセスを準備中…");
    auto ja = DiagnosticsContent::internetStatusText(AppLanguage::japanese, model->internetStatus());
    EXPECT_EQ(ja, "インターネット: 失敗: " + kInvalidEndpoint.substr(std::string("Failed: ").size()));
  }
}

// A port on 127.0.0.1 where nothing listens: connections to it are refused at once.
std::uint16_t closedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// With the relay down the relay client backs off on a timer of up to 20 s. Every local
// reconnect prepares the road again and releases the old session on the main thread, and
// so does the quit: none of them may wait for that timer.
TEST_F(MacHostModelInternetTest, AnUnreachableRelayNeverBlocksTheMainThread) {
  test::PrivateXServer server;
  TESSARY_REQUIRE_SERVICE(server.ok(), "Xvfb");
  settings->setString(settings_keys::relayBaseURL, "https://127.0.0.1:" + std::to_string(closedPort()));
  auto stack = std::make_shared<testing::FakeWebRTCStack>();
  auto deps = dependencies();
  deps.displayName = server.display();
  deps.webRTCStack = stack;
  deps.urlSession = URLSession::make();
  auto model = std::make_unique<MacHostModel>(std::move(deps));
  ASSERT_TRUE(spin([&] { return model->localNetworkPort() != 0; }));
  const auto credential = credentialFor(*model);

  // The longest the main thread was held by one step: a call of ours or one pass of the loop.
  std::chrono::steady_clock::duration longest{};
  auto timed = [&](const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  };
  auto pump = [&](std::chrono::milliseconds span, const std::function<bool()>& until = [] { return false; }) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end && !until())
      timed([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
  };
  auto backingOff = [&] { return model->internetStatus() == "reconnecting"; };

  timed([&] { model->prepareInternet(credential); });
  pump(20s, backingOff);
  ASSERT_TRUE(backingOff()) << model->internetStatus() << " / " << model->internetDetail();
  // Past the first delays (0.5, 0.9, 1.62 s): the next wait is 2.9 s or longer.
  pump(3500ms);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    timed([&] { model->prepareInternet(credential); });
    pump(20s, backingOff);
    ASSERT_TRUE(backingOff()) << model->internetStatus();
    // Every few rounds the back-off climbs again, so later releases meet long waits.
    pump(round % 5 == 4 ? 2500ms : 300ms);
  }
  EXPECT_LT(longest, 50ms) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  const auto start = std::chrono::steady_clock::now();
  model.reset();
  const auto quit = std::chrono::steady_clock::now() - start;
  EXPECT_LT(quit, 50ms) << std::chrono::duration_cast<std::chrono::milliseconds>(quit).count() << " ms";
}

// The host model with the fake WebRTC stack, the test relay, and a phone played by a
// client-role session over a fake stack of its own.
class MacHostModelInternetSessionTest : public MacHostModelInternetTest {
 protected:
  void SetUp() override {
    MacHostModelInternetTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    TESSARY_REQUIRE_SERVICE(test::TestRelay::available(), "python3 with aiohttp and cryptography");
    hostID = UUID::random();
    token = Bytes(32, 0x42);
    (*keychainItems)[{MacHostModel::hostService, "host-id"}] = bytesFromString(hostID.uuidString());
    test::TestRelay::Options options;
    options.credentials = {hostCredential()};
    relay = std::make_unique<test::TestRelay>(options);
    ASSERT_TRUE(relay->start());
    relay->trustInThisProcess();
    settings->setString(settings_keys::relayBaseURL, relay->baseURL());
  }
  void TearDown() override {
    if (phone) phone->stop();
    phone.reset();
    model.reset();
    if (hostStack) hostStack->drain();
  }

  SignalingCredential hostCredential() const { return SignalingCredential::make(hostID, hostID, token); }

  // A model on `display` (a private X server) whose Internet road uses the fake stack.
  void startModel(const std::string& display, const Clock* clock = &Clock::system(),
                  CloudContainerFactory cloudContainers = {}) {
    auto deps = dependencies();
    deps.cloudContainers = std::move(cloudContainers);
    deps.displayName = display;
    deps.webRTCStack = hostStack;
    deps.clock = clock;
    // A session of the test's own: the shared one keeps the trust of the first relay it met.
    deps.urlSession = URLSession::make();
    model = std::make_unique<MacHostModel>(std::move(deps));
    ASSERT_TRUE(spin([&] { return model->localNetworkPort() != 0; }));
    ASSERT_EQ(model->hostID(), hostID);
  }

  // Prepares the road and waits until the host's socket is at the relay.
  void prepare() {
    model->prepareInternet(hostCredential());
    ASSERT_TRUE(spin([&] { return model->internetStatus() == "waitingForPeer"; }, 20s)) << model->internetStatus();
  }

  // The phone connects over the relay; the host's fake peer connection then opens the
  // phone's channels and reports connected.
  void connectPhone() {
    auto endpoint = InternetServiceEndpoint::parse(relay->baseURL());
    SignalingCredential phoneCredential = SignalingCredential::make(hostID, UUID::random(), token);
    phoneDeviceID = phoneCredential.deviceID;
    auto route = InternetSignalingClient::make(endpoint.signalingURL(hostID), phoneCredential, URLSession::make(),
                                               ReconnectionPolicy{0.5, 20, 1.8, 0});
    ICEConfigurationPayload ice;
    ice.servers.push_back(ICETransportServer::make({"stun:127.0.0.1:3478"}));
    phone = InternetPeerSession::make(WebRTCPeerRole::client, phoneCredential, ice, route, ReconnectionPolicy{},
                                      phoneStack);
    const auto before = hostStack->peerConnections().size();
    phone->start();
    ASSERT_TRUE(spin([&] {
      if (hostStack->peerConnections().size() <= before) return false;
      // Read after the count: the host may make its connection between the two reads.
      auto pc = hostStack->lastPeerConnection();
      return pc && pc->localDescription().has_value();
    }, 20s)) << model->internetStatus() << " / " << model->internetDetail();
    hostPC = hostStack->lastPeerConnection();
    control = hostPC->openRemoteDataChannel("control");
    video = hostPC->openRemoteDataChannel("video");
    realtime = hostPC->openRemoteDataChannel("realtimeInput");
    hostPC->emitConnectionState(WebRTCStackConnectionState::connected);
    ASSERT_TRUE(spin([&] { return model->internetStatus() == "connected"; }, 10s)) << model->internetStatus();
  }

  static Bytes message(WireMessageKind kind) { return ProtocolCoding::encode(WireMessage::withRawPayload(kind, {})); }
  static Bytes input(const RemoteInputEvent& event) {
    return ProtocolCoding::encode(WireMessage::make(WireMessageKind::input, event));
  }
  void deliver(const std::shared_ptr<testing::FakeDataChannel>& channel, Bytes bytes) {
    hostPC->emitMessage(channel, std::move(bytes));
  }

  // The replies the host sent on `channel`, decoded.
  static std::vector<WireMessage> replies(const std::shared_ptr<testing::FakeDataChannel>& channel) {
    std::vector<WireMessage> out;
    for (const auto& bytes : channel->sent()) out.push_back(ProtocolCoding::decode<WireMessage>(bytes));
    return out;
  }
  static std::size_t count(const std::vector<WireMessage>& messages, WireMessageKind kind) {
    return std::count_if(messages.begin(), messages.end(), [&](const WireMessage& m) { return m.kind == kind; });
  }

  UUID hostID;
  Bytes token;
  std::unique_ptr<test::TestRelay> relay;
  std::shared_ptr<testing::FakeWebRTCStack> hostStack = std::make_shared<testing::FakeWebRTCStack>();
  std::shared_ptr<testing::FakeWebRTCStack> phoneStack = std::make_shared<testing::FakeWebRTCStack>();
  std::unique_ptr<MacHostModel> model;
  std::shared_ptr<InternetPeerSession> phone;
  UUID phoneDeviceID;
  std::shared_ptr<testing::FakePeerConnection> hostPC;
  std::shared_ptr<testing::FakeDataChannel> control, video, realtime;
};

TEST_F(MacHostModelInternetSessionTest, ChannelsCarryStreamCommandsAndInputToTheirOwnReplies) {
  test::PrivateXServer server;
  TESSARY_REQUIRE_SERVICE(server.ok(), "Xvfb");
  test::XTestClient screen(server.display());
  ASSERT_TRUE(screen.ok());
  ASSERT_NO_FATAL_FAILURE(startModel(server.display()));
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(connectPhone());
  EXPECT_EQ(model->internetDetail(), "Secure Internet route connected; measuring the selected ICE path\u2026");

  // ping: a pong on control.
  deliver(control, message(WireMessageKind::ping));
  ASSERT_TRUE(spin([&] { return count(replies(control), WireMessageKind::pong) == 1; }));

  // startStream: the pointer position on control, then the capture at the profile of an
  // unmeasured route; the raw frames reach the screen track.
  deliver(control, message(WireMessageKind::startStream));
  ASSERT_TRUE(spin([&] { return model->captureController().isStreaming(); }));
  EXPECT_EQ(model->captureController().activeProfile(), (CaptureProfile{1280, 720, 30, 3'000'000, 60}));
  // Read on the input queue, so it may come after the capture has started.
  ASSERT_TRUE(spin([&] { return count(replies(control), WireMessageKind::pointerPosition) == 1; }));
  screen.fill(0, 0, 400, 300, 0x3366cc);
  screen.sync();
  ASSERT_TRUE(spin([&] {
    auto source = hostStack->lastVideoSource();
    return source && !source->frames().empty();
  }));

  // A pointer move on realtimeInput is injected and answered there.
  deliver(realtime, input(RemoteInputEvent::pointerAbsolute(0.25, 0.5)));
  ASSERT_TRUE(spin([&] { return count(replies(realtime), WireMessageKind::pointerPosition) == 1; }));
  EXPECT_EQ(screen.pointer(), (std::pair<int, int>{480, 540}));
  auto position = replies(realtime).back().decodePayload<RemotePointerPosition>();
  EXPECT_NEAR(position.x, 0.25, 0.001);
  EXPECT_NEAR(position.y, 0.5, 0.001);
  EXPECT_EQ(model->receivedInputEventCount(), 1);

  // The same on "video"; a delta as well.
  deliver(video, input(RemoteInputEvent::pointerDelta(10, -20)));
  ASSERT_TRUE(spin([&] { return count(replies(realtime), WireMessageKind::pointerPosition) == 2; }));
  EXPECT_EQ(screen.pointer(), (std::pair<int, int>{490, 520}));
  EXPECT_EQ(model->receivedInputEventCount(), 2);

  // Keys, text, buttons and scrolling on the realtime channels are dropped and not
  // counted; the same key on control is injected and answered on control.
  const auto keyDown = RemoteInputEvent::key(0x00 /* a */, KeyModifiers{}, true);
  const auto keyUp = RemoteInputEvent::key(0x00, KeyModifiers{}, false);
  screen.clearRecords();
  for (const auto& event : {keyDown, keyUp, RemoteInputEvent::text("x"),
                            RemoteInputEvent::button(PointerButton::left, ButtonPhase::down, 1),
                            RemoteInputEvent::scroll(0, 40)}) {
    deliver(realtime, input(event));
    deliver(video, input(event));
  }
  // Not input at all, undecodable, and an event that fails validation.
  deliver(realtime, message(WireMessageKind::ping));
  deliver(control, bytesFromString("{not json"));
  deliver(control, input(RemoteInputEvent::pointerAbsolute(1.5, 0.5)));
  deliver(control, input(keyDown));
  deliver(control, input(keyUp));
  ASSERT_TRUE(spin([&] { return count(replies(control), WireMessageKind::pointerPosition) == 3; }));
  spin([] { return false; }, 300ms);
  EXPECT_EQ(model->receivedInputEventCount(), 4);
  EXPECT_EQ(count(replies(realtime), WireMessageKind::pointerPosition), 2u);
  EXPECT_EQ(replies(realtime).size(), 2u);
  auto keys = screen.keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].press);
  EXPECT_EQ(keys[0].character, U'a');
  EXPECT_TRUE(screen.buttons().empty());
  EXPECT_EQ(screen.typedText(), "a");

  // stopStream stops the capture.
  deliver(control, message(WireMessageKind::stopStream));
  ASSERT_TRUE(spin([&] { return !model->captureController().isStreaming(); }));
  EXPECT_TRUE(spin([&] { return !model->isStreaming(); }));
}

// A statistics report whose selected pair joins two host candidates over UDP.
WebRTCStatisticsReport directRouteReport() {
  return {
      {"T01", "transport", {{"selectedCandidatePairId", "CP1"}}},
      {"CP1", "candidate-pair",
       {{"localCandidateId", "L1"}, {"remoteCandidateId", "R1"}, {"bytesSent", 4096}, {"bytesReceived", 512}}},
      {"L1", "local-candidate", {{"candidateType", "host"}, {"protocol", "udp"}}},
      {"R1", "remote-candidate", {{"candidateType", "host"}, {"protocol", "udp"}}},
  };
}

TEST_F(MacHostModelInternetSessionTest, AMeasuredRouteChangesTheProfileOfARunningCaptureOnce) {
  test::PrivateXServer server;
  TESSARY_REQUIRE_SERVICE(server.ok(), "Xvfb");
  // Every reading of this connection (1 s after connecting, then every 5 s) is direct.
  hostStack->nextScript.statistics = directRouteReport();
  ASSERT_NO_FATAL_FAILURE(startModel(server.display()));
  std::vector<std::optional<CaptureProfile>> profiles;
  auto& capture = model->captureController();
  auto mirror = capture.onStateChange;
  capture.onStateChange = [&, mirror] {
    if (mirror) mirror();
    if (profiles.empty() || profiles.back() != capture.activeProfile()) profiles.push_back(capture.activeProfile());
  };
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(connectPhone());

  // Before any reading: the profile of an unmeasured route.
  deliver(control, message(WireMessageKind::startStream));
  ASSERT_TRUE(spin([&] { return capture.isStreaming(); }));
  EXPECT_FALSE(model->internetMetrics());
  const CaptureProfile other{1280, 720, 30, 3'000'000, 60}, direct{1920, 1080, 30, 6'000'000, 60};
  EXPECT_EQ(capture.activeProfile(), other);

  // The first reading: direct, so the running capture switches once.
  ASSERT_TRUE(spin([&] { return model->internetMetrics().has_value(); }, 5s));
  EXPECT_EQ(model->internetMetrics()->route, WebRTCConnectionRoute::direct);
  EXPECT_EQ(model->internetMetrics()->routeLabel(), "P2P/UDP");
  ASSERT_TRUE(spin([&] { return capture.activeProfile() == direct; }));
  const auto switched = profiles;
  EXPECT_EQ(switched.front(), other);
  EXPECT_EQ(std::count(switched.begin(), switched.end(), std::optional<CaptureProfile>(direct)), 1);
  // The same route again (the second reading) restarts nothing.
  auto first = model->internetMetrics()->capturedAt;
  ASSERT_TRUE(spin([&] { return model->internetMetrics()->capturedAt != first; }, 8s));
  spin([] { return false; }, 300ms);
  EXPECT_EQ(profiles, switched);
  EXPECT_EQ(DiagnosticsContent::metricsLine(AppLanguage::english, *model->internetMetrics()),
            "P2P/UDP · sent 4 KB · received 1 KB");

  // A refresh restarts at the measured route's profile, with a key frame on the screen track.
  const int keyFramesBefore = hostStack->lastVideoSource()->keyFrameRequests();
  deliver(control, message(WireMessageKind::refreshStream));
  spin([] { return false; }, 500ms);
  EXPECT_EQ(capture.activeProfile(), direct);
  EXPECT_EQ(hostStack->lastVideoSource()->keyFrameRequests(), keyFramesBefore + 1);
  EXPECT_EQ(count(replies(control), WireMessageKind::pointerPosition), 2u);

  // Stopped: a reading only updates the metrics, and starts nothing; the screen track
  // is told its frames ended.
  deliver(control, message(WireMessageKind::stopStream));
  ASSERT_TRUE(spin([&] { return !capture.isStreaming(); }));
  ASSERT_TRUE(spin([&] { return hostStack->lastVideoSource()->captureStops() == 1; }));
  auto second = model->internetMetrics()->capturedAt;
  ASSERT_TRUE(spin([&] { return model->internetMetrics()->capturedAt != second; }, 8s));
  spin([] { return false; }, 300ms);
  EXPECT_FALSE(capture.isStreaming());
  capture.onStateChange = mirror;
}

TEST_F(MacHostModelInternetSessionTest, AReplacedSessionNeitherInjectsNorChangesTheStatus) {
  test::PrivateXServer server;
  TESSARY_REQUIRE_SERVICE(server.ok(), "Xvfb");
  test::XTestClient screen(server.display());
  ASSERT_TRUE(screen.ok());
  ASSERT_NO_FATAL_FAILURE(startModel(server.display()));
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(connectPhone());
  deliver(realtime, input(RemoteInputEvent::pointerAbsolute(0.5, 0.5)));
  ASSERT_TRUE(spin([&] { return model->receivedInputEventCount() == 1; }));
  ASSERT_EQ(screen.pointer(), (std::pair<int, int>{960, 540}));

  // Input of this session is on its way to the main thread when the next preparation
  // starts (the main loop does not run in between): it must not be injected.
  for (int round = 0; round < 3; ++round) {
    deliver(realtime, input(RemoteInputEvent::pointerAbsolute(0.1, 0.1)));
    deliver(control, input(RemoteInputEvent::pointerAbsolute(0.9, 0.9)));
    deliver(control, message(WireMessageKind::startStream));
  }
  hostStack->drain();
  std::this_thread::sleep_for(500ms);
  auto oldSession = model->internetSession();
  model->prepareInternet(hostCredential());
  EXPECT_NE(model->internetSession(), oldSession);
  spin([] { return false; }, 500ms);
  EXPECT_EQ(model->receivedInputEventCount(), 1);
  EXPECT_EQ(screen.pointer(), (std::pair<int, int>{960, 540}));
  EXPECT_FALSE(model->captureController().isStreaming());
  // The old session's own "stopped" does not overwrite the new preparation's status.
  ASSERT_TRUE(spin([&] { return model->internetStatus() == "waitingForPeer"; }, 20s)) << model->internetStatus();
  EXPECT_TRUE(hostPC->isClosed());
}

TEST_F(MacHostModelInternetSessionTest, QuickPreparationsBuildOneSessionWithOneSocketAtTheRelay) {
  test::PrivateXServer server;
  TESSARY_REQUIRE_SERVICE(server.ok(), "Xvfb");
  ASSERT_NO_FATAL_FAILURE(startModel(server.display()));
  for (int round = 0; round < 5; ++round) model->prepareInternet(hostCredential());
  ASSERT_TRUE(spin([&] { return model->internetStatus() == "waitingForPeer"; }, 20s)) << model->internetStatus();
  spin([] { return false; }, 1s);
  auto hostSockets = [&](const std::string& event) {
    std::size_t n = 0;
    for (const auto& e : relay->events(event)) n += e.value("role", "") == "host";
    return n;
  };
  EXPECT_EQ(hostSockets("ws_open"), 1u);
  EXPECT_EQ(hostSockets("ws_close"), 0u);
  // The superseded bootstraps never reached the relay either.
  EXPECT_EQ(relay->requests("/ice-servers").size(), 1u);

  // Preparations spread over time: each replaces the session, and one socket stays.
  for (int round = 0; round < 3; ++round) {
    model->prepareInternet(hostCredential());
    ASSERT_TRUE(spin([&] { return model->internetStatus() == "waitingForPeer"; }, 20s)) << model->internetStatus();
  }
  ASSERT_TRUE(spin([&] { return hostSockets("ws_open") - hostSockets("ws_close") == 1; }, 10s));
  EXPECT_EQ(hostSockets("ws_open"), 4u);
}

TEST_F(MacHostModelInternetSessionTest, AListWithTurnIsRefusedForTheRelayHostsStunServer) {
  test::PrivateXServer server;
  TESSARY_REQUIRE_SERVICE(server.ok(), "Xvfb");
  ASSERT_NO_FATAL_FAILURE(startModel(server.display()));
  // The relay's own list is taken as it is.
  prepare();
  ASSERT_NO_FATAL_FAILURE(connectPhone());
  EXPECT_EQ(hostPC->configuration().iceServers,
            std::vector<ICETransportServer>{ICETransportServer::make({"stun:127.0.0.1:3478"})});
  phone->stop();

  std::vector<std::string> details;
  auto connection = QObject::connect(model.get(), &MacHostModel::internetDetailChanged,
                                     [&] { details.push_back(model->internetDetail()); });
  ASSERT_TRUE(relay->command({{"set",
                               {{"ice_body", R"({"servers":[{"urls":["stun:127.0.0.1:3478"]},)"
                                             R"({"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c"}]})"}}}}));
  prepare();
  ASSERT_GE(details.size(), 2u);
  EXPECT_EQ(details[0], "Preparing secure Internet access\u2026");
  EXPECT_EQ(details[1], "TURN unavailable; trying the direct P2P route.");
  ASSERT_NO_FATAL_FAILURE(connectPhone());
  EXPECT_EQ(hostPC->configuration().iceServers,
            std::vector<ICETransportServer>{ICETransportServer::make({"stun:localhost:3478"})});

  // The same when the relay does not answer with a list at all.
  details.clear();
  ASSERT_TRUE(relay->command({{"set", {{"ice_status", 503}}}}));
  prepare();
  ASSERT_GE(details.size(), 2u);
  EXPECT_EQ(details[1], "TURN unavailable; trying the direct P2P route.");
  QObject::disconnect(connection);
}

TEST_F(MacHostModelInternetSessionTest, WithoutXTestOneErrorReachesThePhoneEveryFiveSeconds) {
  test::PrivateXServer server("1920x1080x24", {"-extension", "XTEST"});
  TESSARY_REQUIRE_SERVICE(server.ok(), "Xvfb");
  ManualClock clock(Clock::system().now());
  ASSERT_NO_FATAL_FAILURE(startModel(server.display(), &clock));
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(connectPhone());
  auto errors = [&] {
    std::vector<std::string> texts;
    for (const auto& m : replies(control))
      if (m.kind == WireMessageKind::error) texts.push_back(stringFromBytes(m.payload));
    return texts;
  };
  auto moveAndSettle = [&](std::int64_t expectedInputs) {
    deliver(realtime, input(RemoteInputEvent::pointerDelta(3, 3)));
    EXPECT_TRUE(spin([&] { return model->receivedInputEventCount() == expectedInputs; }));
    spin([] { return false; }, 200ms);
  };

  moveAndSettle(1);
  EXPECT_EQ(errors(), std::vector<std::string>{"Accessibility permission is required on the Mac."});
  EXPECT_FALSE(model->accessibilityPermissionGranted());
  EXPECT_TRUE(replies(realtime).empty());
  clock.advance(4.9);
  moveAndSettle(2);
  EXPECT_EQ(errors().size(), 1u);
  clock.advance(0.1);  // 5.0 s after the first error
  moveAndSettle(3);
  EXPECT_EQ(errors().size(), 2u);
  clock.advance(5.0);
  deliver(control, input(RemoteInputEvent::key(0x00, KeyModifiers{}, true)));
  EXPECT_TRUE(spin([&] { return errors().size() == 3u; }));
  EXPECT_EQ(stringFromBytes(replies(control).back().payload).size(), 48u);
}

// Typing a long text takes seconds; it runs on the input queue, so the phone's ping behind
// it is answered at once and a move behind it goes between its slices.
TEST_F(MacHostModelInternetSessionTest, ALongTextLeavesTheMainThreadAndTheChannelsFree) {
  test::PrivateXServer server;
  TESSARY_REQUIRE_SERVICE(server.ok(), "Xvfb");
  test::XTestClient screen(server.display());
  ASSERT_TRUE(screen.ok());
  ASSERT_NO_FATAL_FAILURE(startModel(server.display()));
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(connectPhone());
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 1000; ++c) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  // The recording window reads the keyboard mapping when it sees its first key.
  deliver(control, input(RemoteInputEvent::text("x")));
  ASSERT_TRUE(spin([&] { return screen.typedText() == "x"; }));
  screen.clearRecords();

  deliver(control, input(RemoteInputEvent::text(text)));
  deliver(control, message(WireMessageKind::ping));
  deliver(realtime, input(RemoteInputEvent::pointerAbsolute(0.25, 0.5)));
  ASSERT_TRUE(spin([&] { return count(replies(control), WireMessageKind::pong) == 1; }));
  EXPECT_LT(screen.typedText().size(), text.size()) << "the pong waited for the typing";
  ASSERT_TRUE(spin([&] { return count(replies(realtime), WireMessageKind::pointerPosition) == 1; }, 10s));
  EXPECT_LT(screen.typedText().size(), text.size()) << "the move waited for the typing";
  EXPECT_EQ(screen.pointer(), (std::pair<int, int>{480, 540}));
  // Typed whole and in order; its answer follows on control.
  ASSERT_TRUE(spin([&] { return count(replies(control), WireMessageKind::pointerPosition) == 2; }, 120s));
  // The recording window may read the last keys a little after they were injected.
  EXPECT_TRUE(spin([&] { return screen.typedText() == text; })) << screen.typedText().size() << " of " << text.size()
                                                                 << " bytes typed";
}

// A capture nobody watches costs a core: when the Internet phone that asked for the stream
// closes its session, or the host replaces its session, the capture stops.
TEST_F(MacHostModelInternetSessionTest, TheCaptureStopsWhenTheInternetPhoneThatAskedForItLeaves) {
  test::PrivateXServer server;
  TESSARY_REQUIRE_SERVICE(server.ok(), "Xvfb");
  ASSERT_NO_FATAL_FAILURE(startModel(server.display()));
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(connectPhone());
  deliver(control, message(WireMessageKind::startStream));
  ASSERT_TRUE(spin([&] { return model->captureController().isStreaming(); }));

  auto id = phone->activeSessionID();
  ASSERT_TRUE(id.has_value());
  // Far above anything the phone has sent, so the host's replay guard takes it.
  phone->signaling()->send(SignalingEnvelope::make(UUID::random(), hostID, phoneDeviceID, *id, 1'000'000, Clock::system().now(),
                                                   SignalingMessageKind::sessionClose, {}, 30));
  ASSERT_TRUE(spin([&] { return model->internetStatus() == "waitingForPeer"; }, 10s)) << model->internetStatus();
  EXPECT_TRUE(spin([&] { return !model->captureController().isStreaming(); }));

  // A new phone session streams again; preparing the road anew replaces the session and
  // ends that capture too.
  phone->stop();
  phone.reset();
  ASSERT_NO_FATAL_FAILURE(connectPhone());
  deliver(control, message(WireMessageKind::startStream));
  ASSERT_TRUE(spin([&] { return model->captureController().isStreaming(); }));
  model->prepareInternet(hostCredential());
  EXPECT_TRUE(spin([&] { return !model->captureController().isStreaming(); }));
}

TEST_F(MacHostModelInternetSessionTest, AFloodOfMessagesWaitsForTheMainThreadInABoundedNumber) {
  test::PrivateXServer server;
  TESSARY_REQUIRE_SERVICE(server.ok(), "Xvfb");
  ASSERT_NO_FATAL_FAILURE(startModel(server.display()));
  ASSERT_NO_FATAL_FAILURE(prepare());
  ASSERT_NO_FATAL_FAILURE(connectPhone());
  // The main thread is busy while the phone sends far more than the bound.
  constexpr int sent = 4 * MacHostModel::maximumPendingInternetMessages;
  for (int i = 0; i < sent; ++i) deliver(realtime, input(RemoteInputEvent::pointerAbsolute(0.5, (i % 100) / 100.0)));
  hostStack->drain();
  std::this_thread::sleep_for(1s);
  spin([] { return false; }, 1s);
  EXPECT_GE(model->receivedInputEventCount(), MacHostModel::internetMessageBurst);
  EXPECT_LT(model->receivedInputEventCount(), sent);

  // 10,000 messages a second on both channels for two seconds: what is served stays at the
  // budget's rate, whatever the phone sends.
  const auto served = model->receivedInputEventCount();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20'000; ++i) {
    deliver(i % 2 ? control : realtime, input(RemoteInputEvent::pointerAbsolute(0.5, (i % 100) / 100.0)));
    if (i % 100 == 99) std::this_thread::sleep_until(start + std::chrono::milliseconds(i / 10));
  }
  hostStack->drain();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  spin([] { return false; }, 1s);
  const double budget = 2 * (MacHostModel::internetMessageBurst + seconds * MacHostModel::internetMessagesPerSecond);
  EXPECT_LE(model->receivedInputEventCount() - served, budget) << seconds << " s";
  EXPECT_GT(model->receivedInputEventCount() - served, MacHostModel::internetMessagesPerSecond);
  std::this_thread::sleep_for(1500ms);  // the budget fills again
  // Afterwards the road takes messages again.
  const auto before = model->receivedInputEventCount();
  deliver(control, message(WireMessageKind::ping));
  deliver(realtime, input(RemoteInputEvent::pointerAbsolute(0.5, 0.5)));
  EXPECT_TRUE(spin([&] { return count(replies(control), WireMessageKind::pong) == 1; }));
  EXPECT_TRUE(spin([&] { return model->receivedInputEventCount() == before + 1; }));
}

// Preparations at random moments, also while a fetch is under way, end with one session
// and one socket at the relay.
TEST_F(MacHostModelInternetSessionTest, ManyPreparationsAtRandomMomentsEndWithOneSocket) {
  test::PrivateXServer server;
  TESSARY_REQUIRE_SERVICE(server.ok(), "Xvfb");
  ASSERT_NO_FATAL_FAILURE(startModel(server.display()));
  std::mt19937 random(20261219);
  std::uniform_int_distribution<int> pause(0, 40);
  for (int round = 0; round < 40; ++round) {
    model->prepareInternet(hostCredential());
    spin([] { return false; }, std::chrono::milliseconds(pause(random)));
  }
  ASSERT_TRUE(spin([&] { return model->internetStatus() == "waitingForPeer"; }, 20s)) << model->internetStatus();
  auto hostSockets = [&] {
    std::size_t open = 0;
    for (const auto& e : relay->events("ws_open")) open += e.value("role", "") == "host";
    for (const auto& e : relay->events("ws_close")) open -= e.value("role", "") == "host";
    return open;
  };
  EXPECT_TRUE(spin([&] { return hostSockets() == 1; }, 10s)) << hostSockets();
  spin([] { return false; }, 1s);
  EXPECT_EQ(hostSockets(), 1u);
  // And that session serves the phone.
  ASSERT_NO_FATAL_FAILURE(connectPhone());
  deliver(control, message(WireMessageKind::ping));
  EXPECT_TRUE(spin([&] { return count(replies(control), WireMessageKind::pong) == 1; }));
}

// Where a cloud container is configured the mailbox joins the relay as the router's
// second route, polling every 0.75 s; elsewhere the router has the relay alone.
TEST_F(MacHostModelInternetSessionTest, TheMailboxIsTheSecondRouteOnlyWhereACloudContainerIsConfigured) {
  test::PrivateXServer server;
  TESSARY_REQUIRE_SERVICE(server.ok(), "Xvfb");
  auto folder = std::filesystem::temp_directory_path() / ("tessary-internet-cloud-" + UUID::random().lowercasedString());
  std::filesystem::create_directories(folder);
  settings->setStringList(settings_keys::icloudContainerIdentifiers, {"iCloud.tessary.shared"});
  ASSERT_NO_FATAL_FAILURE(startModel(server.display(), &Clock::system(), SqliteCloudStore::localFactory(folder.string())));
  ASSERT_NO_FATAL_FAILURE(prepare());
  auto router = std::dynamic_pointer_cast<HostSignalingRouter>(model->internetSession()->signaling());
  ASSERT_TRUE(router);
  EXPECT_TRUE(std::dynamic_pointer_cast<InternetSignalingClient>(router->primary()));
  auto mailbox = std::dynamic_pointer_cast<CloudKitSignalingClient>(router->legacy());
  ASSERT_TRUE(mailbox);
  EXPECT_EQ(mailbox->pollNanoseconds(), 750'000'000u);
  EXPECT_EQ(mailbox->credential(), hostCredential());
  EXPECT_FALSE(mailbox->onDiagnostic);
  // The phone still connects through the relay, with the mailbox beside it. The mailbox
  // alone can make the road "waitingForPeer": wait for the host's socket at the relay too.
  ASSERT_TRUE(spin([&] {
    for (const auto& ping : relay->events("ping"))
      if (ping["role"] == "host") return true;
    return false;
  }, 20s));
  ASSERT_NO_FATAL_FAILURE(connectPhone());
  model.reset();
  std::filesystem::remove_all(folder);

  // Without the container in the settings: the relay alone.
  settings->remove(settings_keys::icloudContainerIdentifiers);
  ASSERT_NO_FATAL_FAILURE(startModel(server.display(), &Clock::system(), SqliteCloudStore::localFactory(folder.string())));
  ASSERT_NO_FATAL_FAILURE(prepare());
  router = std::dynamic_pointer_cast<HostSignalingRouter>(model->internetSession()->signaling());
  ASSERT_TRUE(router);
  EXPECT_FALSE(router->legacy());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tessary
