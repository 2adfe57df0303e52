// The real tessary-host process on the Internet road: the phone pairs on the local
// network with our phone-side client, then reaches the host through the test relay with
// headless Chromium as its WebRTC peer. Runs inside scripts/webrtc-netns-exec (a
// namespace with a default route and coturn), where port 49220 is this test's alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "TessaryCore/internet/InternetServiceEndpoint.hpp"
#include "TessaryCore/internet/InternetSignalingClient.hpp"
#include "TessaryCore/internet/URLSession.hpp"
#include "TessaryCore/internet/WebRTCIceCandidatePayload.hpp"
#include "TessaryCore/internet/WebRTCSessionDescriptionPayload.hpp"
#include "TessaryCore/protocol/PairingCredential.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"
#include "TessaryCore/protocol/RemoteInputEvent.hpp"
#include "TessaryCore/protocol/RemotePointerPosition.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/HostProcess.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/TestRelay.hpp"
#include "tests/support/WebRTCTestPeer.hpp"
#include "tests/support/XTestClient.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;
using test::PhoneClient;

// Neither the settings nor the environment prepared here name a port, so this must equal the one
// the host listens on by itself.
constexpr std::uint16_t kPort = 49220;

bool portAccepts() { return test::portAccepts(kPort); }

// The host with its own keychain folder, trusting only the relay's CA, on no system bus (nothing
// from this namespace is advertised on a real network), with the Internet road's log on.
std::unique_ptr<HostProcess> launchHost(const std::string& display, const std::filesystem::path& configHome,
                                        const std::string& caFile) {
  // The relay variable is given no value, so the address in use is the one writeSettings puts into
  // settings.json. The test without any setting depends on that.
  return std::make_unique<HostProcess>(
      display, configHome.string(),
      HostProcess::Environment{{"TESSARY_KEYCHAIN", "file:" + (configHome / "keychain").string()},
                               {"SSL_CERT_FILE", caFile},
                               {"SSL_CERT_DIR", std::nullopt},
                               {"TESSARY_RELAY_BASE_URL", std::nullopt},
                               {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tessary-no-system-bus"},
                               {"QT_LOGGING_RULES", "tessary.internet.debug=true"}});
}

// The phone on the Internet road: its signalling over the relay (our relay client in
// the phone's role) and headless Chromium as its peer connection.
class RelayPhone {
 public:
  // The callbacks capture this and are installed before connect() starts the route, so the first
  // state change cannot be missed. If Chromium did not start, the peer is null, which connect()
  // reports as a failure. The random session ID tells this phone's envelopes from those of another
  // RelayPhone with the same credential.
  RelayPhone(const std::string& relayBaseURL, SignalingCredential credential, const Json& chromiumConfig)
      : credential_(std::move(credential)), sessionID_(UUID::random()) {
    peer = testing::WebRTCTestPeer::chromium(chromiumConfig);
    auto endpoint = InternetServiceEndpoint::parse(relayBaseURL);
    route_ = InternetSignalingClient::make(endpoint.signalingURL(credential_.hostID), credential_, URLSession::make(),
                                           ReconnectionPolicy{0.5, 20, 1.8, 0});
    route_->onStateChange = [this](InternetSignalingState state) {
      // The flag is set once and not cleared again, so it tells that the route has connected, not
      // that it still is.
      if (state == InternetSignalingState::connected) routeConnected_ = true;
    };
    route_->onEnvelope = [this](const SignalingEnvelope& envelope) { handle(envelope); };
  }
  ~RelayPhone() {
    // The pump thread uses both the peer and the route, so it is stopped and joined before either
    // is shut down. It looks at the flag after each wait of at most 50 ms, which keeps the join
    // short. It is not joinable if connect() gave up before starting it.
    stopping_ = true;
    if (pump_.joinable()) pump_.join();
    route_->stop();
    if (peer) peer->send({{"type", "close"}});
  }

  // Signals a new session and waits until "control" is open in Chromium.
  ::testing::AssertionResult connect() {
    if (!peer) return ::testing::AssertionFailure() << "no Chromium";
    route_->start();
    if (!test::waitUntil([&] { return routeConnected_.load(); }, 20s))
      return ::testing::AssertionFailure() << "the phone's relay route did not connect";
    // The order matters: the request goes first, and the offer is sent only after the host has
    // answered with hostPresence for this session.
    send(SignalingMessageKind::connectRequest, {});
    if (!test::waitUntil([&] { return hostPresence_.load(); }, 20s))
      return ::testing::AssertionFailure() << "no hostPresence";
    auto offer = peer->waitFor([](const Json& m) { return m.value("type", "") == "offer"; });
    if (!offer) return ::testing::AssertionFailure() << "Chromium made no offer: " << peer->log();
    send(SignalingMessageKind::sessionOffer,
         ProtocolCoding::encode(
             WebRTCSessionDescriptionPayload::make(WebRTCSessionDescriptionPayload::Kind::offer, (*offer)["sdp"])));
    // Started only after the offer has been sent, so no candidate goes out ahead of it. The thread
    // outlives connect() and goes on forwarding late candidates until the destructor stops it. The
    // round limit bounds the loop even without that: 100,000 empty waits of 50 ms are about 83
    // minutes.
    pump_ = std::thread([this] {
      for (int i = 0; i < 100'000 && !stopping_; ++i) {
        auto c = peer->waitFor([](const Json& m) { return m.value("type", "") == "candidate"; }, 50ms);
        if (!c) continue;
        // A null sdpMid stays absent, so the payload's JSON leaves the key out instead of carrying
        // an empty string.
        std::optional<std::string> mid;
        if ((*c)["sdpMid"].is_string()) mid = (*c)["sdpMid"].get<std::string>();
        send(SignalingMessageKind::iceCandidate,
             ProtocolCoding::encode(WebRTCIceCandidatePayload::make((*c)["candidate"], mid, (*c).value("sdpMLineIndex", 0))));
      }
    });
    // Success means that all three channels are open, because the tests send on "control" and
    // "realtimeInput" as soon as connect() returns. Each channel has its own limit of 30 s, and a
    // failure names the first one that did not open.
    for (std::string label : {"control", "video", "realtimeInput"}) {
      if (!peer->waitFor([&](const Json& m) { return m.value("type", "") == "channelOpen" && m.value("label", "") == label; },
                         30s))
        return ::testing::AssertionFailure() << "channel " << label << " did not open: " << peer->log();
    }
    return ::testing::AssertionSuccess();
  }

  void sendMessage(const std::string& channel, const WireMessage& message) {
    Bytes bytes = ProtocolCoding::encode(message);
    peer->send({{"type", "send"}, {"channel", channel}, {"text", std::string(bytes.begin(), bytes.end())}});
  }
  // The next message of `kind` the host sent on `channel`.
  std::optional<WireMessage> receive(const std::string& channel, WireMessageKind kind,
                                     std::chrono::milliseconds limit = 10s) {
    // The kind is known only after decoding, so the filter decodes each text message of the
    // channel. Text that does not decode counts as no match instead of ending the wait. The same
    // kind arriving on another channel does not match either, which lets the tests tell on which
    // channel the host answered.
    auto m = peer->waitFor(
        [&](const Json& j) {
          if (j.value("type", "") != "message" || j.value("channel", "") != channel || !j.contains("text")) return false;
          try {
            return ProtocolCoding::decode<WireMessage>(bytesFromString(j["text"].get<std::string>())).kind == kind;
          } catch (const std::exception&) {
            return false;
          }
        },
        limit);
    if (!m) return std::nullopt;
    return ProtocolCoding::decode<WireMessage>(bytesFromString((*m)["text"].get<std::string>()));
  }
  // Messages of `kind` on `channel` received so far (left in the inbox).
  std::size_t countReceived(const std::string& channel, WireMessageKind kind) {
    std::size_t n = 0;
    for (const auto& j : peer->received()) {
      if (j.value("type", "") != "message" || j.value("channel", "") != channel || !j.contains("text")) continue;
      try {
        n += ProtocolCoding::decode<WireMessage>(bytesFromString(j["text"].get<std::string>())).kind == kind;
      } catch (const std::exception&) {
      }
    }
    return n;
  }
  // Zeros and empty strings mean that Chromium has not reported the value yet, so callers test
  // width > 0 before trusting a size.
  struct Inbound {
    long framesDecoded = 0;
    int width = 0, height = 0;
    std::string codec;
    std::string localCandidate, remoteCandidate;
  };
  std::optional<Inbound> stats() {
    // Nullopt means that no reply came within 5 s. A reply without inbound video or without a
    // candidate pair still gives a record, with the defaults left in those fields.
    peer->send({{"type", "stats"}});
    auto s = peer->waitFor([](const Json& m) { return m.value("type", "") == "stats"; }, 5s);
    if (!s) return std::nullopt;
    Inbound in;
    if ((*s)["inbound"].is_object()) {
      auto& i = (*s)["inbound"];
      in.framesDecoded = i.value("framesDecoded", 0L);
      in.width = i.value("frameWidth", 0);
      in.height = i.value("frameHeight", 0);
      if (i["codec"].is_string()) in.codec = i["codec"];
    }
    if ((*s)["pair"].is_object()) {
      auto& p = (*s)["pair"];
      if (p["local"].is_string()) in.localCandidate = p["local"];
      if (p["remote"].is_string()) in.remoteCandidate = p["remote"];
    }
    return in;
  }

  // Declared first and so destroyed last, after the route whose callbacks send to it.
  std::unique_ptr<testing::WebRTCTestPeer> peer;

  // When the host told this phone its session was over ("sessionClose"), if it did.
  std::optional<std::chrono::steady_clock::time_point> closedAt() {
    std::lock_guard g(mutex_);
    return closedAt_;
  }
  // Ends the session as the phone's app does when the user leaves: "sessionClose".
  void leave() {
    send(SignalingMessageKind::sessionClose, {});
    std::this_thread::sleep_for(500ms);
  }
  // When the host first answered this phone's request ("hostPresence").
  std::optional<std::chrono::steady_clock::time_point> presentAt() {
    std::lock_guard g(mutex_);
    return presentAt_;
  }
  // The phone's side of Chromium's connection: its last reported state.
  std::string connectionState() const {
    std::string state;
    for (const auto& m : peer->received())
      if (m.value("type", "") == "connectionState") state = m.value("state", "");
    return state;
  }

 private:
  void send(SignalingMessageKind kind, Bytes payload) {
    std::uint64_t sequence;
    {
      std::lock_guard g(mutex_);
      sequence = nextSequence_++;
    }
    route_->send(SignalingEnvelope::make(UUID::random(), credential_.hostID, credential_.deviceID, sessionID_, sequence,
                                         Clock::system().now(), kind, std::move(payload), 30));
  }
  void handle(const SignalingEnvelope& envelope) {
    if (envelope.sessionID != sessionID_) return;
    try {
      switch (envelope.kind) {
        case SignalingMessageKind::hostPresence: {
          std::lock_guard g(mutex_);
          if (!presentAt_) presentAt_ = std::chrono::steady_clock::now();
          hostPresence_ = true;
          break;
        }
        case SignalingMessageKind::sessionClose: {
          std::lock_guard g(mutex_);
          closedAt_ = std::chrono::steady_clock::now();
          break;
        }
        case SignalingMessageKind::sessionAnswer: {
          auto answer = ProtocolCoding::decode<WebRTCSessionDescriptionPayload>(envelope.payload);
          peer->send({{"type", "answer"}, {"sdp", answer.sdp}});
          break;
        }
        case SignalingMessageKind::iceCandidate: {
          auto c = ProtocolCoding::decode<WebRTCIceCandidatePayload>(envelope.payload);
          peer->send({{"type", "candidate"}, {"candidate", c.sdp}, {"sdpMid", c.mediaStreamID.value_or("")},
                      {"sdpMLineIndex", c.mediaLineIndex}});
          break;
        }
        default:
          break;
      }
    } catch (const std::exception&) {
    }
  }

  SignalingCredential credential_;
  UUID sessionID_;
  std::shared_ptr<InternetSignalingClient> route_;
  std::atomic<bool> routeConnected_{false}, hostPresence_{false}, stopping_{false};
  std::mutex mutex_;
  std::uint64_t nextSequence_ = 1;
  std::optional<std::chrono::steady_clock::time_point> closedAt_, presentAt_;
  std::thread pump_;
};

// A hostile phone on the relay route: it holds the pairing's credential but no WebRTC
// stack, and sends offers of its own making.
class OfferingPhone {
 public:
  OfferingPhone(const std::string& relayBaseURL, SignalingCredential credential) : credential_(std::move(credential)) {
    auto endpoint = InternetServiceEndpoint::parse(relayBaseURL);
    route_ = InternetSignalingClient::make(endpoint.signalingURL(credential_.hostID), credential_, URLSession::make(),
                                           ReconnectionPolicy{0.5, 20, 1.8, 0});
    route_->onStateChange = [this](InternetSignalingState state) {
      if (state == InternetSignalingState::connected) connected_ = true;
    };
    route_->onEnvelope = [this](const SignalingEnvelope& envelope) {
      if (envelope.kind == SignalingMessageKind::hostPresence) ++presences_;
    };
  }
  ~OfferingPhone() { route_->stop(); }
  bool start() {
    route_->start();
    return test::waitUntil([&] { return connected_.load(); }, 20s);
  }
  // A new session whose offer holds `sections` media sections; true once the host
  // answered its request.
  bool offer(int sections) {
    const UUID session = UUID::random();
    const int before = presences_.load();
    send(session, 1, SignalingMessageKind::connectRequest, {});
    if (!test::waitUntil([&] { return presences_.load() > before; }, 10s)) return false;
    std::string fingerprint = "AB";
    for (int i = 1; i < 32; ++i) fingerprint += ":AB";
    std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    for (int i = 0; i < sections; ++i)
      sdp += "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(i) +
             "\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 " +
             fingerprint + "\r\na=setup:actpass\r\na=recvonly\r\na=rtpmap:102 H264/90000\r\n";
    send(session, 2, SignalingMessageKind::sessionOffer,
         ProtocolCoding::encode(WebRTCSessionDescriptionPayload::make(WebRTCSessionDescriptionPayload::Kind::offer, sdp)));
    return true;
  }

 private:
  void send(const UUID& session, std::uint64_t sequence, SignalingMessageKind kind, Bytes payload) {
    route_->send(SignalingEnvelope::make(UUID::random(), credential_.hostID, credential_.deviceID, session, sequence,
                                         Clock::system().now(), kind, std::move(payload), 30));
  }
  SignalingCredential credential_;
  std::shared_ptr<InternetSignalingClient> route_;
  std::atomic<bool> connected_{false};
  std::atomic<int> presences_{0};
};

class InternetHostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(!test::environment("TESSARY_WEBRTC_NETNS_ADDRESS").empty(),
                            "the WebRTC test namespace (scripts/webrtc-netns-exec)");
    std::string why;
    TESSARY_REQUIRE_SERVICE(testing::WebRTCTestPeer::chromiumAvailable(why), "headless Chromium: " + why);
    TESSARY_REQUIRE_SERVICE(test::TestRelay::available(), "python3 with aiohttp and cryptography");
    server = std::make_unique<test::PrivateXServer>();
    TESSARY_REQUIRE_SERVICE(server->ok(), "Xvfb");
    // Without this check, startHost could take another process's listener for the host's and go on
    // against the wrong program.
    ASSERT_FALSE(portAccepts()) << "port 49220 is taken in this namespace";
    relay = std::make_unique<test::TestRelay>(test::TestRelay::Options{});
    ASSERT_TRUE(relay->start());
    // The phone's signalling client runs in this process and must accept the relay's certificate
    // too. The host process gets the same CA as a file through launchHost.
    relay->trustInThisProcess();
    configHome = std::filesystem::temp_directory_path() / ("tessary-internet-host-" + std::to_string(::getpid()));
    // The path is the same for each test in this process, so anything left in it would otherwise
    // hand an old keychain to the next host.
    std::filesystem::remove_all(configHome);
    std::filesystem::create_directories(configHome / "tessary");
  }
  void TearDown() override {
    // The host is null when SetUp ended early or the test has already reset it. It is stopped
    // before its output is read, because reports written on exit would be missing otherwise.
    if (host) {
      // Under the sanitizers the host reports its own faults on exit.
      host->stop();
      auto output = host->output();
      EXPECT_EQ(output.find("ERROR: AddressSanitizer"), std::string::npos) << output;
      EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
    }
    // The process goes first and its folder second, since its keychain lies inside. The path is
    // still empty if SetUp ended before choosing it, and then there is nothing to delete.
    host.reset();
    if (!configHome.empty()) std::filesystem::remove_all(configHome);
  }

  void writeSettings(const Json& settings) {
    // Opening the file empties it, so each call replaces the earlier settings completely.
    std::ofstream file(configHome / "tessary" / "settings.json");
    file << settings.dump();
  }
  void startHost() {
    host = launchHost(server->display(), configHome, relay->caFile());
    // A fatal assertion leaves only this helper, not the test that called it, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(host->waitListening(kPort)) << host->output();
  }

  PairingPayload scanPairingCode() {
    return test::scanPairingCode(server->display(), (configHome / "screen.png").string());
  }

  // Pairs a new phone with the code on screen; returns its reconnect secret.
  Bytes pairNewPhone(PhoneClient& phone, const PairingPayload& payload) {
    // The checks are EXPECT because a fatal ASSERT cannot be used in a function that returns a
    // value. When no credential arrives the result is empty, and the callers' check for 32 bytes
    // ends the test there.
    EXPECT_TRUE(phone.connect());
    auto answer = phone.pair(payload.hostID, payload.hostPublicKey, payload.token);
    EXPECT_TRUE(answer && answer->asAccepted());
    phone.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    auto credential = phone.receiveKind(WireMessageKind::pairingCredential);
    EXPECT_TRUE(credential);
    EXPECT_TRUE(phone.receiveKind(WireMessageKind::pong));
    return credential ? credential->decodePayload<PairingCredential>().reconnectSecret : Bytes{};
  }

  // The host's WebSockets at the relay: opened, and still open.
  std::pair<std::size_t, std::size_t> hostSockets() {
    // The relay's events accumulate, so the first number only grows. A test that wants to see a
    // new socket compares it with an earlier reading. The phone's own sockets have another role
    // and are not counted.
    std::size_t opened = 0, closed = 0;
    for (const auto& e : relay->events("ws_open")) opened += e.value("role", "") == "host";
    for (const auto& e : relay->events("ws_close")) closed += e.value("role", "") == "host";
    return {opened, opened - closed};
  }

  std::string relayURL() const { return relay->baseURL("127.0.0.1"); }

  // Pairs a phone on the local road and hands its secret to the relay; the credential
  // the phone then uses on the Internet road.
  SignalingCredential pairForTheRelay(std::unique_ptr<PhoneClient>& lan) {
    auto payload = scanPairingCode();
    lan = std::make_unique<PhoneClient>(LANEndpoint{"127.0.0.1", kPort});
    Bytes secret = pairNewPhone(*lan, payload);
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_TRUE(relay->command({{"credential", payload.hostID.lowercasedString() + ":" + test::hexString(secret)}}));
    EXPECT_TRUE(test::waitUntil([&] { return hostSockets().second == 1; }, 30s)) << host->output();
    return SignalingCredential::make(payload.hostID, lan->clientID(), secret);
  }

  // The host's processor time over `span` in cores, with the whole screen changing all along.
  double hostCores(test::XTestClient& screen, std::chrono::milliseconds span) {
    const auto start = std::chrono::steady_clock::now();
    const double before = host->cpuSeconds();
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < start + span; ++i) {
      screen.fill(0, 0, 1920, 1080, (i % 2) ? 0x2060A0 : 0xA06020);
      screen.fill((i * 37) % 1800, (i * 23) % 1000, 120, 80, 0xFFFFFF);
      screen.sync();
      std::this_thread::sleep_for(40ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (host->cpuSeconds() - before) / seconds;
  }

  // Waits until the host's descriptors hold still for two seconds; their number then.
  int settledDescriptors(std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int last = host->openFileDescriptors();
    auto since = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
      std::this_thread::sleep_for(250ms);
      const int now = host->openFileDescriptors();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= 2s) {
        break;
      }
    }
    return last;
  }

  // Polls Chromium's statistics until `done` holds for them (bounded).
  std::optional<RelayPhone::Inbound> waitForVideo(RelayPhone& phone,
                                                  const std::function<bool(const RelayPhone::Inbound&)>& done,
                                                  std::chrono::seconds limit, test::XTestClient* animate,
                                                  std::vector<std::pair<int, int>>* sizes = nullptr) {
    // A timeout gives nullopt even if statistics were read, so a condition that is never true
    // turns this into a watch of fixed length. The 1000 rounds with their pauses of 250 ms take at
    // least 250 s, so with the limits used here, 40 s at most, the deadline ends the loop.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<RelayPhone::Inbound> last;
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
      if (animate) {
        // Switching a corner between black and white keeps the picture changing, so that there is
        // something new to encode while waiting.
        animate->fill(0, 0, 64, 64, (i % 2) ? 0xFFFFFF : 0x000000);
        animate->sync();
      }
      last = phone.stats();
      // Only changes of size are recorded: readings of 1280x720, 1280x720 and 1920x1080 leave two
      // entries. Readings without a width are skipped.
      if (last && sizes && last->width > 0 && (sizes->empty() || sizes->back() != std::pair{last->width, last->height}))
        sizes->push_back({last->width, last->height});
      if (last && done(*last)) return last;
      std::this_thread::sleep_for(250ms);
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the host goes before the relay and the X server it
  // is connected to.
  std::unique_ptr<test::PrivateXServer> server;
  std::unique_ptr<test::TestRelay> relay;
  std::filesystem::path configHome;
  std::unique_ptr<HostProcess> host;
};

TEST_F(InternetHostProcessTest, APhonePairedOnTheLocalRoadStreamsAndDrivesThePointerOverTheRelay) {
  writeSettings({{"relay-base-url", relayURL()}});
  ASSERT_NO_FATAL_FAILURE(startHost());
  // The code must be read from the screen before the XTestClient window opens, because that window
  // covers it.
  auto payload = scanPairingCode();
  test::XTestClient screen(server->display());  // covers the display and takes the keyboard
  ASSERT_TRUE(screen.ok());
  screen.drawPattern();
  screen.sync();

  // Local road first: pairing gives the phone its secret and the host its credential.
  PhoneClient lan(LANEndpoint{"127.0.0.1", kPort});
  Bytes secret = pairNewPhone(lan, payload);
  ASSERT_EQ(secret.size(), 32u);
  // The test relay learns the secret from this command, under the lowercase host ID. The host
  // connects on its own, so the test then waits until exactly one of its sockets is open.
  ASSERT_TRUE(relay->command({{"credential", payload.hostID.lowercasedString() + ":" + test::hexString(secret)}}));
  ASSERT_TRUE(test::waitUntil([&] { return hostSockets().second == 1; }, 30s)) << host->output();
  // The device ID is the client ID used on the local network, so the host meets the phone it has
  // just paired.
  SignalingCredential phoneCredential = SignalingCredential::make(payload.hostID, lan.clientID(), secret);

  // Over the relay with Chromium restricted to TURN relay candidates: the route is not
  // direct, so the stream is 1280x720.
  const char* turn = std::getenv("TESSARY_TEST_TURN_URL");
  ASSERT_TRUE(turn);
  Json relayed = {{"iceServers", Json::array({{{"urls", turn},
                                              {"username", std::getenv("TESSARY_TEST_TURN_USERNAME")},
                                              {"credential", std::getenv("TESSARY_TEST_TURN_CREDENTIAL")}}})},
                  {"relayOnly", true}};
  {
    // The scope ends this phone, closing its peer and route, before the next one connects with the
    // same credential.
    RelayPhone phone(relayURL(), phoneCredential, relayed);
    ASSERT_TRUE(phone.connect()) << host->output();
    phone.sendMessage("control", WireMessage::withRawPayload(WireMessageKind::ping, {}));
    ASSERT_TRUE(phone.receive("control", WireMessageKind::pong)) << phone.peer->log();
    phone.sendMessage("control", WireMessage::withRawPayload(WireMessageKind::startStream, {}));
    ASSERT_TRUE(phone.receive("control", WireMessageKind::pointerPosition));
    auto video = waitForVideo(phone, [](const auto& in) { return in.framesDecoded > 30 && in.width > 0; }, 30s, &screen);
    ASSERT_TRUE(video) << phone.peer->log();
    EXPECT_EQ(video->codec, "video/H264");
    EXPECT_EQ(video->remoteCandidate == "relay" || video->localCandidate == "relay", true);
    EXPECT_EQ(video->width, 1280);
    EXPECT_EQ(video->height, 720);
    // Still so after the host's statistics have measured the route (1 s, then every 5 s).
    std::this_thread::sleep_for(2s);
    video = waitForVideo(phone, [](const auto& in) { return in.width > 0; }, 10s, &screen);
    ASSERT_TRUE(video);
    EXPECT_EQ(std::pair(video->width, video->height), std::pair(1280, 720));
  }

  // The phone comes back with a direct route: after the first measurement the running
  // capture switches to 1920x1080, once.
  RelayPhone phone(relayURL(), phoneCredential, {{"iceServers", Json::array()}});
  ASSERT_TRUE(phone.connect()) << host->output();
  phone.sendMessage("control", WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  std::vector<std::pair<int, int>> sizes;
  auto direct = waitForVideo(phone, [](const auto& in) { return in.width == 1920 && in.framesDecoded > 10; }, 40s,
                             &screen, &sizes);
  ASSERT_TRUE(direct) << phone.peer->log();
  EXPECT_EQ(direct->height, 1080);
  EXPECT_EQ(direct->localCandidate, "host");
  EXPECT_EQ(direct->remoteCandidate, "host");
  // Two more readings of the same route change nothing.
  auto steady = waitForVideo(phone, [](const auto&) { return false; }, 11s, &screen, &sizes);
  EXPECT_FALSE(steady);
  EXPECT_EQ(sizes.back(), std::pair(1920, 1080));
  // At most the starting size and 1920x1080. A third entry would mean that the capture had
  // switched back or switched again.
  EXPECT_LE(sizes.size(), 2u);

  // A pointer move on realtimeInput lands on the display and is answered there.
  phone.sendMessage("realtimeInput", WireMessage::make(WireMessageKind::input, RemoteInputEvent::pointerAbsolute(0.25, 0.5)));
  auto moved = phone.receive("realtimeInput", WireMessageKind::pointerPosition);
  ASSERT_TRUE(moved) << phone.peer->log();
  auto reported = moved->decodePayload<RemotePointerPosition>();
  // The tolerance of 0.002 is a little under 4 pixels across 1920 and a little over 2 down 1080.
  EXPECT_NEAR(reported.x, 0.25, 0.002);
  EXPECT_NEAR(reported.y, 0.5, 0.002);
  // On the 1920x1080 display, 0.25 x 1920 = 480 and 0.5 x 1080 = 540.
  EXPECT_TRUE(test::waitUntil([&] { return screen.pointer() == std::pair(480, 540); }, 5s));

  // Shift+A on realtimeInput is ignored; the same bytes on control type "A".
  screen.clearRecords();
  auto down = WireMessage::make(WireMessageKind::input, RemoteInputEvent::key(0x00, KeyModifiers::shift, true));
  auto up = WireMessage::make(WireMessageKind::input, RemoteInputEvent::key(0x00, KeyModifiers::shift, false));
  phone.sendMessage("realtimeInput", down);
  phone.sendMessage("realtimeInput", up);
  // That nothing happens cannot be polled for, so the test allows a full second in which a wrongly
  // accepted key would show up.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(screen.typedText(), "");
  EXPECT_TRUE(screen.keys().empty());
  phone.sendMessage("control", down);
  phone.sendMessage("control", up);
  EXPECT_TRUE(test::waitUntil([&] { return screen.typedText() == "A"; }, 5s)) << screen.typedText();
  EXPECT_TRUE(phone.receive("control", WireMessageKind::pointerPosition));

  // stopStream: after the frames in flight, no more are decoded, whatever changes on screen.
  phone.sendMessage("control", WireMessage::withRawPayload(WireMessageKind::stopStream, {}));
  std::this_thread::sleep_for(1500ms);
  auto before = phone.stats();
  ASSERT_TRUE(before);
  // Eight fills 250 ms apart change the screen for 2 s. The decoded count must stay exactly equal,
  // so the pause above has to be long enough for the last frames to drain.
  for (int i = 0; i < 8; ++i) {
    screen.fill(200, 200, 400, 400, (i % 2) ? 0x123456 : 0x654321);
    screen.sync();
    std::this_thread::sleep_for(250ms);
  }
  auto after = phone.stats();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->framesDecoded, before->framesDecoded);

  // Exactly one socket of the host at the relay all along this test's second half.
  EXPECT_EQ(hostSockets().second, 1u);
  auto output = host->output();
  // The host ran with its Internet debug log on, so this also checks that the log does not print
  // the secret in hex.
  EXPECT_EQ(output.find(test::hexString(secret)), std::string::npos);
}

TEST_F(InternetHostProcessTest, QuickLocalReconnectsLeaveOneHostSocketAndStaleInputIsNotInjected) {
  writeSettings({{"relay-base-url", relayURL()}});
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto payload = scanPairingCode();
  test::XTestClient screen(server->display());
  ASSERT_TRUE(screen.ok());
  PhoneClient lan(LANEndpoint{"127.0.0.1", kPort});
  Bytes secret = pairNewPhone(lan, payload);
  ASSERT_EQ(secret.size(), 32u);
  ASSERT_TRUE(relay->command({{"credential", payload.hostID.lowercasedString() + ":" + test::hexString(secret)}}));
  ASSERT_TRUE(test::waitUntil([&] { return hostSockets().second == 1; }, 30s)) << host->output();
  SignalingCredential phoneCredential = SignalingCredential::make(payload.hostID, lan.clientID(), secret);

  // Held by pointer so that this phone can be destroyed in the middle of the test, before the
  // second one is built.
  auto first = std::make_unique<RelayPhone>(relayURL(), phoneCredential, Json{{"iceServers", Json::array()}});
  ASSERT_TRUE(first->connect()) << host->output();
  first->sendMessage("realtimeInput",
                     WireMessage::make(WireMessageKind::input, RemoteInputEvent::pointerAbsolute(0.5, 0.5)));
  ASSERT_TRUE(first->receive("realtimeInput", WireMessageKind::pointerPosition));
  // Half of 1920x1080 is (960, 540). The later check for stale input relies on the pointer resting
  // exactly here.
  ASSERT_TRUE(test::waitUntil([&] { return screen.pointer() == std::pair(960, 540); }, 5s));
  const auto opened = hostSockets().first;

  // The phone reconnects on the local road twice in quick succession: the host prepares
  // its Internet road twice, and the first preparation is superseded by the second.
  lan.close();
  // Both new clients take over the first one's ID and key and pair with the reconnect secret
  // instead of the code's token, so they come back as the same phone.
  PhoneClient again(LANEndpoint{"127.0.0.1", kPort}, lan.clientID());
  again.setKey(lan.key());
  PhoneClient third(LANEndpoint{"127.0.0.1", kPort}, lan.clientID());
  third.setKey(lan.key());
  ASSERT_TRUE(again.connect());
  auto answer = again.pair(payload.hostID, payload.hostPublicKey, secret);
  ASSERT_TRUE(answer && answer->asAccepted());
  again.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  ASSERT_TRUE(again.receiveKind(WireMessageKind::pong));
  ASSERT_TRUE(third.connect());
  answer = third.pair(payload.hostID, payload.hostPublicKey, secret);
  ASSERT_TRUE(answer && answer->asAccepted());
  // Meanwhile the first Internet session's phone keeps sending input.
  for (int i = 0; i < 20; ++i) {
    first->sendMessage("realtimeInput",
                       WireMessage::make(WireMessageKind::input, RemoteInputEvent::pointerAbsolute(0.1, 0.1)));
    first->sendMessage("control", WireMessage::make(WireMessageKind::input, RemoteInputEvent::pointerAbsolute(0.9, 0.9)));
    std::this_thread::sleep_for(50ms);
  }
  third.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  ASSERT_TRUE(third.receiveKind(WireMessageKind::pong));

  // The relay ends with exactly one socket of the host, a new one.
  ASSERT_TRUE(test::waitUntil([&] { auto s = hostSockets(); return s.first > opened && s.second == 1; }, 30s))
      << host->output();
  // Leaves time for a late extra socket to appear. The two preparations may open at most one new
  // socket each, hence opened + 2.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(hostSockets().second, 1u);
  EXPECT_LE(hostSockets().first, opened + 2);
  // None of the first session's input arrived after the next preparation began.
  EXPECT_EQ(screen.pointer(), std::pair(960, 540));

  // The second Internet session works.
  first.reset();
  RelayPhone second(relayURL(), phoneCredential, {{"iceServers", Json::array()}});
  ASSERT_TRUE(second.connect()) << host->output();
  second.sendMessage("realtimeInput",
                     WireMessage::make(WireMessageKind::input, RemoteInputEvent::pointerAbsolute(0.75, 0.25)));
  ASSERT_TRUE(second.receive("realtimeInput", WireMessageKind::pointerPosition));
  // 0.75 x 1920 = 1440 and 0.25 x 1080 = 270.
  EXPECT_TRUE(test::waitUntil([&] { return screen.pointer() == std::pair(1440, 270); }, 5s));
}

// Chromium killed mid-stream says goodbye on no channel: the host notices the silence,
// gives up the session and stops capturing, and the next phone is served. A phone that a
// newer one replaces is told so at once.
TEST_F(InternetHostProcessTest, AVanishedPhoneStopsTheCaptureAndTheNextPhoneIsServed) {
  writeSettings({{"relay-base-url", relayURL()}});
  ASSERT_NO_FATAL_FAILURE(startHost());
  std::unique_ptr<PhoneClient> lan;
  const auto phoneCredential = pairForTheRelay(lan);
  ASSERT_FALSE(HasFailure());
  test::XTestClient screen(server->display());  // covers the pairing code: after the pairing
  ASSERT_TRUE(screen.ok());
  const Json direct = {{"iceServers", Json::array()}};

  auto first = std::make_unique<RelayPhone>(relayURL(), phoneCredential, direct);
  ASSERT_TRUE(first->connect()) << host->output();
  first->sendMessage("control", WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  ASSERT_TRUE(waitForVideo(*first, [](const auto& in) { return in.framesDecoded > 30; }, 30s, &screen))
      << first->peer->log();
  const double streaming = hostCores(screen, 2s);
  first->peer->kill();
  const auto killedAt = std::chrono::steady_clock::now();
  double cores = streaming;
  bool idle = false;
  for (int i = 0; i < 30 && !idle && std::chrono::steady_clock::now() < killedAt + 15s; ++i) {
    cores = hostCores(screen, 1s);
    idle = cores < 0.05 || cores < streaming / 10;
  }
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count();
  EXPECT_TRUE(idle) << "streaming: " << streaming << " cores; " << after << " s after the kill: " << cores << " cores";
  EXPECT_GT(streaming, 0.1);
  first.reset();

  // The next phone connects and decodes the changing screen.
  auto second = std::make_unique<RelayPhone>(relayURL(), phoneCredential, direct);
  ASSERT_TRUE(second->connect()) << host->output();
  second->sendMessage("control", WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  ASSERT_TRUE(waitForVideo(*second, [](const auto& in) { return in.framesDecoded > 10 && in.width > 0; }, 30s, &screen))
      << second->peer->log();

  // A third takes over: the second hears "sessionClose" as the third hears "hostPresence",
  // and the third is served.
  RelayPhone third(relayURL(), phoneCredential, direct);
  ASSERT_TRUE(third.connect()) << host->output();
  ASSERT_TRUE(third.presentAt());
  ASSERT_TRUE(test::waitUntil([&] { return second->closedAt().has_value(); }, 5s));
  EXPECT_LT(*second->closedAt() - *third.presentAt(), 1s);
  EXPECT_GT(*second->closedAt() - *third.presentAt(), -1s);
  third.sendMessage("control", WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  EXPECT_TRUE(waitForVideo(third, [](const auto& in) { return in.framesDecoded > 10 && in.width > 0; }, 30s, &screen))
      << third.peer->log();
}

// Offers with many media sections never reach the WebRTC stack: no thread or descriptor
// grows, also under the usual limit of 1,024 descriptors, and an honest session afterwards
// leaves as many descriptors behind as one before them.
TEST_F(InternetHostProcessTest, OffersWithMoreMediaSectionsThanAPhonesAreRefusedAndSessionsLeaveNothingBehind) {
  writeSettings({{"relay-base-url", relayURL()}});
  struct rlimit previous {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previous), 0);
  struct rlimit limited = previous;
  limited.rlim_cur = std::min<rlim_t>(1024, previous.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
  startHost();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &previous), 0);
  ASSERT_FALSE(HasFatalFailure());
  std::unique_ptr<PhoneClient> lan;
  const auto phoneCredential = pairForTheRelay(lan);
  ASSERT_FALSE(HasFailure());
  test::XTestClient screen(server->display());
  ASSERT_TRUE(screen.ok());
  const Json direct = {{"iceServers", Json::array()}};
  auto honestSession = [&] {
    RelayPhone phone(relayURL(), phoneCredential, direct);
    ASSERT_TRUE(phone.connect()) << host->output();
    phone.sendMessage("control", WireMessage::withRawPayload(WireMessageKind::startStream, {}));
    ASSERT_TRUE(waitForVideo(phone, [](const auto& in) { return in.framesDecoded > 10 && in.width > 0; }, 30s, &screen))
        << phone.peer->log();
    phone.leave();
  };
  ASSERT_NO_FATAL_FAILURE(honestSession());
  const int descriptorsAfterOne = settledDescriptors();
  const int threadsAfterOne = host->threadCount();

  OfferingPhone hostile(relayURL(), phoneCredential);
  ASSERT_TRUE(hostile.start());
  int mostDescriptors = 0, mostThreads = 0;
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(hostile.offer(180)) << "round " << round << "\n" << host->output();
    std::this_thread::sleep_for(20ms);
    mostDescriptors = std::max(mostDescriptors, host->openFileDescriptors());
    mostThreads = std::max(mostThreads, host->threadCount());
  }
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(host->running()) << host->output();
  mostDescriptors = std::max(mostDescriptors, host->openFileDescriptors());
  mostThreads = std::max(mostThreads, host->threadCount());
  // One waiting transport of the hostile phone's is all that may be added.
  EXPECT_LE(mostDescriptors, descriptorsAfterOne + 40);
  EXPECT_LE(mostThreads, threadsAfterOne + 30);

  ASSERT_NO_FATAL_FAILURE(honestSession());
  EXPECT_LE(settledDescriptors(), descriptorsAfterOne + 4) << "after one session: " << descriptorsAfterOne;
}

TEST_F(InternetHostProcessTest, AnUnusableRelayAddressBuildsNoSession) {
  // Each setting, and the phone's credential arriving: the window's diagnostics read
  // "Internet: Failed: …" and the relay never hears from the host.
  struct Case {
    // The cases are no address, plain http and a scheme in capitals. Both addresses carry the
    // relay's real port, so a host that did use them would reach it and leave a trace in its
    // records.
    std::optional<std::string> setting;
  } cases[] = {{std::nullopt}, {"http://127.0.0.1:" + std::to_string(relay->port())},
               {"HTTPS://127.0.0.1:" + std::to_string(relay->port())}};
  for (const auto& c : cases) {
    writeSettings(c.setting ? Json{{"relay-base-url", *c.setting}} : Json::object());
    ASSERT_NO_FATAL_FAILURE(startHost());
    auto payload = scanPairingCode();
    PhoneClient lan(LANEndpoint{"127.0.0.1", kPort});
    Bytes secret = pairNewPhone(lan, payload);
    ASSERT_EQ(secret.size(), 32u);
    // Pairing has just given the host its credential, the moment at which it would otherwise
    // connect, so the relay is checked only after a pause.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(relay->requests().empty()) << c.setting.value_or("(none)");
    EXPECT_EQ(hostSockets().first, 0u);
    lan.close();
    // Resetting the host frees the port for the next round's launch. Removing the keychain makes
    // the next host start without the pairing made here.
    host.reset();
    std::filesystem::remove_all(configHome / "keychain");
  }
}

// A phone flooding "control" with pings and "realtimeInput" with pointer moves costs the host
// a bounded share of a core, and the moment the flood ends the phone is served again.
TEST_F(InternetHostProcessTest, AFloodingPhoneCostsLittleAndIsServedAtOnceAfterwards) {
  writeSettings({{"relay-base-url", relayURL()}});
  ASSERT_NO_FATAL_FAILURE(startHost());
  std::unique_ptr<PhoneClient> lan;
  const auto phoneCredential = pairForTheRelay(lan);
  ASSERT_FALSE(HasFailure());
  test::XTestClient screen(server->display());
  ASSERT_TRUE(screen.ok());

  RelayPhone phone(relayURL(), phoneCredential, {{"iceServers", Json::array()}});
  ASSERT_TRUE(phone.connect()) << host->output();
  phone.sendMessage("control", WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  ASSERT_TRUE(waitForVideo(phone, [](const auto& in) { return in.framesDecoded > 30; }, 30s, &screen))
      << phone.peer->log();
  const double streaming = hostCores(screen, 2s);

  auto text = [](const WireMessage& message) {
    Bytes bytes = ProtocolCoding::encode(message);
    return std::string(bytes.begin(), bytes.end());
  };
  const Json flood = {
      {"type", "flood"},
      {"messages", Json::array({{{"channel", "control"}, {"text", text(WireMessage::withRawPayload(WireMessageKind::ping, {}))}},
                                {{"channel", "realtimeInput"},
                                 {"text", text(WireMessage::make(WireMessageKind::input,
                                                                 RemoteInputEvent::pointerAbsolute(0.1, 0.1)))}}})},
      {"perSecond", 10'000},
      {"ms", 5000}};
  phone.peer->send(flood);
  const double flooded = hostCores(screen, 5s);
  auto done = phone.peer->waitFor([](const Json& m) { return m.value("type", "") == "floodDone"; }, 5s);
  ASSERT_TRUE(done) << phone.peer->log();
  const auto sent = (*done)["sent"];
  // Well above what the host serves (120 a second each), also on a slow machine.
  EXPECT_GT(sent.value("control", 0), 5'000) << sent.dump();
  EXPECT_GT(sent.value("realtimeInput", 0), 5'000) << sent.dump();
  std::cerr << "flood sent " << sent.dump() << "; streaming " << streaming << " cores, flooded " << flooded << "\n";
  // What remains is GStreamer's own path for each packet (decryption, the association, its
  // acknowledgements): generous, so a machine busy with other work passes; a host that
  // handles every message costs several cores.
  EXPECT_LT(flooded - streaming, 2.0) << "streaming: " << streaming << " cores, flooded: " << flooded;

  // What the flood was answered with is put aside; then each check has 2 s.
  for (int i = 0; i < 100'000 && phone.peer->waitFor([](const Json& m) { return m.value("type", "") == "message"; }, 0ms);
       ++i) {
  }
  const auto frames = phone.stats();
  ASSERT_TRUE(frames);
  phone.sendMessage("realtimeInput", WireMessage::make(WireMessageKind::input, RemoteInputEvent::pointerAbsolute(0.75, 0.25)));
  const auto movedDeadline = std::chrono::steady_clock::now() + 2s;
  bool answered = false;
  for (int i = 0; i < 10'000 && !answered && std::chrono::steady_clock::now() < movedDeadline; ++i) {
    auto moved = phone.receive("realtimeInput", WireMessageKind::pointerPosition,
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::max(movedDeadline - std::chrono::steady_clock::now(),
                                            std::chrono::steady_clock::duration::zero())));
    if (!moved) break;
    auto at = moved->decodePayload<RemotePointerPosition>();
    answered = std::abs(at.x - 0.75) < 0.002 && std::abs(at.y - 0.25) < 0.002;
  }
  EXPECT_TRUE(answered) << phone.peer->log();
  EXPECT_TRUE(test::waitUntil([&] { return screen.pointer() == std::pair(1440, 270); }, 2s));

  const auto pongsBefore = phone.countReceived("control", WireMessageKind::pong);
  const auto pingAt = std::chrono::steady_clock::now();
  phone.sendMessage("control", WireMessage::withRawPayload(WireMessageKind::ping, {}));
  EXPECT_TRUE(test::waitUntil([&] { return phone.countReceived("control", WireMessageKind::pong) > pongsBefore; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - pingAt, 2s);

  auto later = waitForVideo(phone, [&](const auto& in) { return in.framesDecoded > frames->framesDecoded + 3; }, 2s,
                            &screen);
  EXPECT_TRUE(later) << phone.peer->log();
}

}  // namespace
}  // namespace tessary
