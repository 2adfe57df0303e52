// The real tessary-host process on its own X display, with the real keychain, driven by
// the phone-side client over loopback. Runs inside the test network namespace, where
// the fixed port 49220 is ours alone.
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "Tessary/session/HostRuntime.hpp"
#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/protocol/PairingCredential.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"
#include "TessaryCore/protocol/RemotePointerPosition.hpp"
#include "platform/keychain/SecretServiceKeychainStore.hpp"
#include "tests/support/ScreenAnimator.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/HostProcess.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/VideoCheck.hpp"
#include "tests/support/XTestClient.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;
using test::PhoneClient;

constexpr std::uint16_t kPort = 49220;

class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::environment("TESSARY_NETNS_ACTIVE") == "1", "the test network namespace");
    TESSARY_REQUIRE_SERVICE(test::environment("TESSARY_TEST_SECRET_SERVICE") == "1", "the Secret Service");
    server = std::make_unique<test::PrivateXServer>();
    TESSARY_REQUIRE_SERVICE(server->ok(), "Xvfb");
    configHome = std::filesystem::temp_directory_path() / ("tessary-host-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(configHome);
    clearService(MacHostModelService);
    clearService(LegacyService);
  }
  void TearDown() override {
    host.reset();
    clearService(MacHostModelService);
    clearService(LegacyService);
    std::filesystem::remove_all(configHome);
  }

  static void clearService(const std::string& service) { test::runCommand("secret-tool clear service " + service); }

  void startHost() {
    host = std::make_unique<HostProcess>(server->display(), configHome.string());
    ASSERT_TRUE(host->waitListening(kPort)) << host->output();
  }

  // Reads the pairing link off the screen, as a phone's camera would.
  PairingPayload scanPairingCode() {
    return test::scanPairingCode(server->display(), (configHome / "screen.png").string());
  }

  std::unique_ptr<PhoneClient> connectPhone(UUID id = UUID::random()) {
    auto phone = std::make_unique<PhoneClient>(LANEndpoint{"127.0.0.1", kPort}, id);
    EXPECT_TRUE(phone->connect());
    return phone;
  }

  // Pairs with the scanned token and completes the pairing.
  Bytes pair(PhoneClient& phone, const PairingPayload& payload) {
    auto answer = phone.pair(payload.hostID, payload.hostPublicKey, payload.token);
    EXPECT_TRUE(answer && answer->asAccepted());
    phone.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    auto credential = phone.receiveKind(WireMessageKind::pairingCredential);
    EXPECT_TRUE(credential);
    EXPECT_TRUE(phone.receiveKind(WireMessageKind::pong));
    return credential ? credential->decodePayload<PairingCredential>().reconnectSecret : Bytes{};
  }

  std::vector<VideoPacket> receiveVideo(PhoneClient& phone, std::size_t count, test::XTestClient* animate) {
    std::vector<VideoPacket> packets;
    for (int i = 0; i < 2000 && packets.size() < count; ++i) {
      if (animate) animate->fill(1920 - 32, 1080 - 32, 32, 32, (i % 2) ? 0xFFFFFF : 0x000000);
      auto message = phone.receive(300ms);
      if (message && message->kind == WireMessageKind::video) packets.push_back(message->decodePayload<VideoPacket>());
    }
    return packets;
  }

  const std::string MacHostModelService = "tessary.host.direct";
  const std::string LegacyService = "tessary.client.mac-host";
  std::unique_ptr<test::PrivateXServer> server;
  std::filesystem::path configHome;
  std::unique_ptr<HostProcess> host;
};

TEST_F(HostProcessTest, IdentityPersistsAndTheLegacyServiceIsCopiedOnce) {
  // An older installation's identity and paired phone.
  SecretServiceKeychainStore legacy(LegacyService);
  UUID legacyHostID = UUID::random();
  PairingKeyMaterial legacyKey;
  UUID phoneID = UUID::random();
  PairingKeyMaterial phoneKey;
  Bytes secret = SecureRandom::data(32);
  legacy.save(bytesFromString(legacyHostID.uuidString()), "host-id");
  legacy.save(legacyKey.rawRepresentation(), "host-key");
  legacy.save(bytesFromString(phoneID.uuidString()), "primary-client-id");
  legacy.save(ProtocolCoding::encode(HostRuntime::PairedClient{phoneID, "Old iPhone", phoneKey.publicKeyData(), secret,
                                                               Date{1'700'000'000}}),
              "paired-client-" + phoneID.lowercasedString());

  ASSERT_NO_FATAL_FAILURE(startHost());
  auto payload = scanPairingCode();
  EXPECT_EQ(payload.hostID, legacyHostID);
  EXPECT_EQ(payload.hostPublicKey, legacyKey.publicKeyData());
  EXPECT_EQ(payload.serviceName, "Tessary-" + legacyHostID.uuidString().substr(0, 8));
  // The copied phone reconnects with its old secret.
  auto phone = connectPhone(phoneID);
  phone->setKey(phoneKey);
  auto answer = phone->pair(payload.hostID, payload.hostPublicKey, secret);
  ASSERT_TRUE(answer && answer->asAccepted());
  phone.reset();
  host->stop();

  // The older service changes; the host keeps the identity it copied.
  legacy.save(bytesFromString(UUID::random().uuidString()), "host-id");
  ASSERT_NO_FATAL_FAILURE(startHost());
  EXPECT_EQ(scanPairingCode().hostID, legacyHostID);
  auto output = host->output();
  EXPECT_EQ(output.find(base64Encode(secret)), std::string::npos);
  EXPECT_EQ(output.find(hexEncode(legacyKey.rawRepresentation())), std::string::npos);
}

TEST_F(HostProcessTest, AFreshHostKeepsItsNewIdentityAcrossRestarts) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto first = scanPairingCode();
  host->stop();
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto second = scanPairingCode();
  EXPECT_EQ(first.hostID, second.hostID);
  EXPECT_EQ(first.hostPublicKey, second.hostPublicKey);
  EXPECT_NE(first.token, second.token);
}

TEST_F(HostProcessTest, PairsStreamsTheScreenAndTakesInput) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto payload = scanPairingCode();
  test::XTestClient screen(server->display());  // covers the display and takes the keyboard
  ASSERT_TRUE(screen.ok());
  screen.drawPattern();
  screen.sync();

  auto phone = connectPhone();
  pair(*phone, payload);

  phone->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  auto position = phone->receiveKind(WireMessageKind::pointerPosition);
  ASSERT_TRUE(position);
  auto packets = receiveVideo(*phone, 90, &screen);
  ASSERT_GE(packets.size(), 90u);
  EXPECT_TRUE(packets.front().isKeyFrame);
  EXPECT_TRUE(packets.front().sps && packets.front().pps);
  auto decoded = test::probeStream(packets, "host-stream");
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.frames.size(), packets.size());
  for (auto& frame : decoded.frames) {
    EXPECT_EQ(frame.width, 1920);
    EXPECT_EQ(frame.height, 1080);
  }
  auto rgb = test::decodeFrameRGB(decoded.file, 30);
  ASSERT_EQ(rgb.size(), std::size_t(1920) * 1080 * 3);
  EXPECT_GE(test::psnr(rgb, test::XTestClient::patternRGB(1920, 1080), 1920, 1080, 1920 - 48, 1080 - 48), 30.0);
  std::filesystem::remove(decoded.file);

  // A refresh restarts the stream with a key frame and its parameter sets.
  phone->send(WireMessage::withRawPayload(WireMessageKind::refreshStream, {}));
  bool sawKey = false;
  for (int i = 0; i < 200 && !sawKey; ++i) {
    screen.fill(0, 0, 32, 32, (i % 2) ? 0xFF0000 : 0x00FF00);
    auto message = phone->receive(300ms);
    if (message && message->kind == WireMessageKind::video) {
      auto packet = message->decodePayload<VideoPacket>();
      sawKey = packet.isKeyFrame && packet.sps.has_value() && packet.sequence == 1;  // a new encoder
    }
  }
  EXPECT_TRUE(sawKey);

  // Stop: after the last packets in flight, nothing more comes, whatever changes on screen.
  phone->send(WireMessage::withRawPayload(WireMessageKind::stopStream, {}));
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 20 && phone->receive(100ms);) ++i;
  screen.fill(0, 0, 400, 400, 0x123456);
  screen.sync();
  std::optional<WireMessage> late;
  for (int i = 0; i < 10 && !(late && late->kind == WireMessageKind::video); ++i) late = phone->receive(100ms);
  EXPECT_FALSE(late && late->kind == WireMessageKind::video);

  // A pointer move lands on the display and is answered with the position.
  phone->send(WireMessage::make(WireMessageKind::input, RemoteInputEvent::pointerAbsolute(0.25, 0.5)));
  auto moved = phone->receiveKind(WireMessageKind::pointerPosition);
  ASSERT_TRUE(moved);
  auto reported = moved->decodePayload<RemotePointerPosition>();
  EXPECT_NEAR(reported.x, 0.25, 0.002);
  EXPECT_NEAR(reported.y, 0.5, 0.002);
  auto [px, py] = screen.pointer();
  EXPECT_NEAR(px, 480, 1);
  EXPECT_NEAR(py, 540, 1);

  // Shift+A types "A" into the focused window.
  screen.clearRecords();
  phone->send(WireMessage::make(WireMessageKind::input, RemoteInputEvent::key(0x00, KeyModifiers::shift, true)));
  phone->send(WireMessage::make(WireMessageKind::input, RemoteInputEvent::key(0x00, KeyModifiers::shift, false)));
  EXPECT_TRUE(test::waitUntil([&] { return screen.typedText() == "A"; }, 5s)) << screen.typedText();
}

// Logging out (or a service manager) ends the host with SIGTERM while a phone streams: it
// quits the way Quit does, closing the phone's connection, and exits with status 0. Threads
// are busy at that moment, so it is tried over several runs of the host.
TEST_F(HostProcessTest, SIGTERMWhileAPhoneStreamsQuitsCleanly) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto payload = scanPairingCode();
  test::XTestClient screen(server->display());
  ASSERT_TRUE(screen.ok());
  const UUID phoneID = UUID::random();
  Bytes secret;
  std::optional<PairingKeyMaterial> key;
  constexpr int kRuns = 5;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (run > 0) {
      ASSERT_NO_FATAL_FAILURE(startHost());
    }
    auto phone = connectPhone(phoneID);
    if (run == 0) {
      secret = pair(*phone, payload);
      ASSERT_FALSE(secret.empty());
      key = phone->key();
    } else {
      // The same phone, with its own key, after a restart of the host.
      phone->setKey(*key);
      auto answer = phone->pair(payload.hostID, payload.hostPublicKey, secret);
      ASSERT_TRUE(answer && answer->asAccepted())
          << (answer && answer->rejectionReason() ? *answer->rejectionReason() : std::string("no answer"));
    }
    phone->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
    ASSERT_GE(receiveVideo(*phone, 10, &screen).size(), 10u);

    auto status = host->stop();
    ASSERT_TRUE(status.has_value()) << "the host died of the signal or had to be killed\n" << host->output();
    EXPECT_EQ(*status, 0) << host->output();
    EXPECT_TRUE(phone->waitClosed(5s));
    const auto output = host->output();
    for (const char* fault : {"Sanitizer", "runtime error", "double free", "terminate called"})
      EXPECT_EQ(output.find(fault), std::string::npos) << output;
  }
}

// The phone's first packet after "startStream" must be decodable at once, also when it
// joins a capture that runs already and nothing on screen changes.
std::optional<VideoPacket> firstVideo(PhoneClient& phone, std::chrono::milliseconds timeout) {
  auto message = phone.receiveKind(WireMessageKind::video, timeout);
  if (!message) return std::nullopt;
  return message->decodePayload<VideoPacket>();
}

TEST_F(HostProcessTest, APhoneJoiningARunningCaptureGetsAPictureAtOnceAndTheCaptureEndsWithIt) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto payload = scanPairingCode();
  test::XTestClient screen(server->display());
  ASSERT_TRUE(screen.ok());
  screen.drawPattern();
  UUID phoneID = UUID::random();
  auto phone = connectPhone(phoneID);
  Bytes secret = pair(*phone, payload);
  phone->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  ASSERT_GE(receiveVideo(*phone, 10, &screen).size(), 10u);
  auto key = phone->key();

  // The same phone comes back on new connections (the old one still open, or gone)
  // while the screen stands still: each start gives a key frame with its parameter sets
  // from the running capture at once.
  for (int round = 0; round < 10; ++round) {
    if (round % 2) phone.reset();
    screen.sync();
    auto next = connectPhone(phoneID);
    next->setKey(key);
    auto answer = next->pair(payload.hostID, payload.hostPublicKey, secret);
    ASSERT_TRUE(answer && answer->asAccepted()) << round;
    next->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
    auto packet = firstVideo(*next, 3s);
    ASSERT_TRUE(packet) << round;
    EXPECT_TRUE(packet->isKeyFrame) << round;
    EXPECT_TRUE(packet->sps && packet->pps) << round;
    // Replaced while open, the phone never left: its capture ran on.
    if (round % 2 == 0) {
      EXPECT_GT(packet->sequence, 1u) << "the running capture, not a new one";
    }
    EXPECT_EQ(next->counterInversions(), 0u);
    phone = std::move(next);
  }
  // Nothing more is sent for a screen that does not change.
  EXPECT_FALSE(phone->receiveKind(WireMessageKind::video, 500ms));

  // The phone holds a key down and goes away: the key must not stay pressed, and the
  // capture it asked for stops.
  phone->send(WireMessage::make(WireMessageKind::input, RemoteInputEvent::key(0x38, KeyModifiers{}, true)));
  ASSERT_TRUE(test::waitUntil([&] { return !screen.keysDown().empty(); }, 5s));
  phone.reset();
  EXPECT_TRUE(test::waitUntil([&] { return screen.keysDown().empty(); }, 5s));

  auto later = connectPhone(phoneID);
  later->setKey(key);
  ASSERT_TRUE(later->pair(payload.hostID, payload.hostPublicKey, secret)->asAccepted());
  later->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  ASSERT_TRUE(later->receiveKind(WireMessageKind::pong));
  bool sawVideo = false;
  for (int i = 0; i < 10 && !sawVideo; ++i) {
    screen.fill(0, 0, 64, 64, (i % 2) ? 0xFF0000 : 0x0000FF);
    auto message = later->receive(100ms);
    sawVideo = message && message->kind == WireMessageKind::video;
  }
  EXPECT_FALSE(sawVideo) << "no capture runs for nobody";
  later->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  auto restarted = firstVideo(*later, 3s);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->isKeyFrame && restarted->sps && restarted->pps);
  EXPECT_EQ(restarted->sequence, 1u);
}

// The phone reconnects again and again while the screen streams: whatever thread of the
// host sealed a message (the handshake, the credential, the pong after the keychain
// write, the video of the running capture), the phone must see its counters only rise.
TEST_F(HostProcessTest, CountersOnlyRiseAcrossManyReconnectsWhileTheScreenStreams) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto payload = scanPairingCode();
  test::ScreenAnimator animator(server->display());
  ASSERT_TRUE(animator.ok());
  UUID phoneID = UUID::random();
  auto phone = connectPhone(phoneID);
  Bytes secret = pair(*phone, payload);
  phone->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  ASSERT_TRUE(phone->receiveKind(WireMessageKind::video));
  auto key = phone->key();
  std::size_t inversions = phone->counterInversions();
  constexpr int kRounds = 200;
  int completed = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Mostly the old connection is still open and streaming when the new one pairs.
    if (round % 4 == 3) phone.reset();
    auto next = connectPhone(phoneID);
    next->setKey(key);
    auto answer = next->pair(payload.hostID, payload.hostPublicKey, secret);
    ASSERT_TRUE(answer && answer->asAccepted()) << "round " << round;
    next->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    next->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
    ASSERT_TRUE(next->receiveKind(WireMessageKind::pong)) << "round " << round;
    ASSERT_TRUE(next->receiveKind(WireMessageKind::video)) << "round " << round;
    if (phone) inversions += phone->counterInversions();
    inversions += next->counterInversions();
    phone = std::move(next);
    ++completed;
  }
  EXPECT_EQ(completed, kRounds);
  EXPECT_EQ(inversions, 0u);
}

// A peer opening the port once a second (a scanner, another phone app still trying)
// must not take the streaming phone off the air.
TEST_F(HostProcessTest, AConnectOnceASecondDoesNotDropAStreamingPhone) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto payload = scanPairingCode();
  test::ScreenAnimator animator(server->display());
  ASSERT_TRUE(animator.ok());
  auto phone = connectPhone();
  pair(*phone, payload);
  phone->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  ASSERT_TRUE(phone->receiveKind(WireMessageKind::video));
  std::atomic<bool> done{false};
  std::thread strangers([&] {
    for (int i = 0; i < 6 && !done.load(); ++i) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), kPort}, ec);
      if (i % 2) boost::asio::write(socket, boost::asio::buffer(std::string("\0\0\0\5{junk", 9)), ec);
      std::this_thread::sleep_for(1s);
    }
  });
  auto last = std::chrono::steady_clock::now();
  auto longestGap = std::chrono::steady_clock::duration::zero();
  std::size_t packets = 0;
  auto until = last + 6500ms;
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < until; ++i) {
    auto message = phone->receive(2s);
    if (!message) break;
    if (message->kind != WireMessageKind::video) continue;
    ++packets;
    auto now = std::chrono::steady_clock::now();
    longestGap = std::max(longestGap, now - last);
    last = now;
  }
  done = true;
  strangers.join();
  EXPECT_GT(packets, 30u);
  EXPECT_LT(longestGap, 1s);
  EXPECT_FALSE(phone->waitClosed(10ms));
  phone->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  EXPECT_TRUE(phone->receiveKind(WireMessageKind::pong));
  EXPECT_EQ(phone->counterInversions(), 0u);
}

// Connections cost little: bursts of connects that say nothing leave the host close to
// the size it had before them.
TEST_F(HostProcessTest, BurstsOfConnectsLeaveTheHostNearItsRestingSize) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  scanPairingCode();
  auto burst = [](int count) {
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> sockets;
    for (int i = 0; i < count; ++i) {
      sockets.emplace_back(io);
      boost::system::error_code ec;
      sockets.back().connect({boost::asio::ip::make_address("127.0.0.1"), kPort}, ec);
      // A few hundred open at once, then they go together.
      if (sockets.size() == 100) sockets.clear();
    }
  };
  burst(100);  // the first connections set up what every later one shares
  std::this_thread::sleep_for(500ms);
  long resting = host->residentKiB();
  ASSERT_GT(resting, 0);
  for (int round = 0; round < 10; ++round) burst(500);
  // A peer that sends 16 MiB of empty frames and reads none of the replies.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket flood(io);
    boost::system::error_code ec;
    flood.connect({boost::asio::ip::make_address("127.0.0.1"), kPort}, ec);
    ASSERT_FALSE(ec);
    std::vector<std::uint8_t> chunk(1 << 20, 0);
    for (int i = 0; i < 16 && !ec; ++i) boost::asio::write(flood, boost::asio::buffer(chunk), ec);
  }
  std::this_thread::sleep_for(1s);
  long after = host->residentKiB();
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine: resident size says nothing here.
  (void)after;
#else
  EXPECT_LT(after - resting, 24 * 1024) << "resting " << resting << " KiB, after " << after << " KiB";
#endif
  // And it still serves.
  auto phone = connectPhone();
  EXPECT_TRUE(phone->pair(UUID::random(), Bytes(32), Bytes(32)));
}

// The longest valid text takes seconds to type: the pointer move and the stop sent behind
// it must not wait for it, and the text still arrives whole.
TEST_F(HostProcessTest, ALongTextDoesNotHoldBackAMoveOrAStopBehindIt) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto payload = scanPairingCode();
  test::XTestClient screen(server->display());  // has the keyboard: the text lands here
  ASSERT_TRUE(screen.ok());
  screen.drawPattern();
  auto phone = connectPhone();
  pair(*phone, payload);
  // The window reads the keyboard mapping with its first key.
  phone->send(WireMessage::make(WireMessageKind::input, RemoteInputEvent::text("x")));
  ASSERT_TRUE(test::waitUntil([&] { return screen.typedText() == "x"; }, 10s));
  phone->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  ASSERT_GE(receiveVideo(*phone, 3, &screen).size(), 3u);
  screen.clearRecords();

  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 5461; ++c) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  ASSERT_EQ(text.size(), 16383u);
  phone->send(WireMessage::make(WireMessageKind::input, RemoteInputEvent::text(text)));
  phone->send(WireMessage::make(WireMessageKind::input, RemoteInputEvent::pointerAbsolute(0.25, 0.5)));
  phone->send(WireMessage::withRawPayload(WireMessageKind::stopStream, {}));
  std::optional<RemotePointerPosition> moved;
  for (int i = 0; i < 100 && !moved; ++i) {
    auto message = phone->receiveKind(WireMessageKind::pointerPosition, 10s);
    ASSERT_TRUE(message);
    auto position = message->decodePayload<RemotePointerPosition>();
    if (std::fabs(position.x - 0.25) < 0.002) moved = position;
  }
  ASSERT_TRUE(moved);
  EXPECT_LT(screen.typedText().size(), text.size() / 2) << "the move waited for the text";
  // The stop took effect as well: once what was in flight arrived, a changing screen sends nothing.
  for (int i = 0; i < 50 && phone->receive(100ms);) ++i;
  bool sawVideo = false;
  for (int i = 0; i < 5 && !sawVideo; ++i) {
    screen.fill(0, 0, 64, 64, (i % 2) ? 0xFF0000 : 0x0000FF);
    auto message = phone->receive(100ms);
    sawVideo = message && message->kind == WireMessageKind::video;
  }
  EXPECT_FALSE(sawVideo);
  EXPECT_LT(screen.typedText().size(), text.size()) << "the stop waited for the text";
  EXPECT_TRUE(test::waitUntil([&] { return screen.typedText() == text; }, 60s)) << [&] {
    auto typed = screen.typedText();
    std::size_t i = 0;
    while (i < typed.size() && i < text.size() && typed[i] == text[i]) ++i;
    return "typed " + std::to_string(typed.size()) + " bytes, first difference at " + std::to_string(i);
  }();
}

}  // namespace
}  // namespace tessary
