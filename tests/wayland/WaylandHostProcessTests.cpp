// The real tessary-host on a Wayland desktop (headless mutter with the GNOME portal, as the
// ordinary user scripts/wayland-session made), its consent answered as a user would, driven
// by the phone-side client over loopback. Runs inside the test network namespace, where the
// fixed port 49220 is ours alone.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TessaryCore/protocol/PairingCredential.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"
#include "TessaryCore/protocol/RemoteInputEvent.hpp"
#include "tests/support/HostProcess.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/VideoCheck.hpp"
#include "tests/wayland/WaylandTestSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;
using test::PhoneClient;

constexpr std::uint16_t kPort = 49220;

std::vector<nlohmann::json> readEvents(const std::string& path, const std::string& kind) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded() && value.value("event", "") == kind) out.push_back(value);
  }
  return out;
}

class WaylandHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::waylandDesktopRunning(), "the Wayland desktop (scripts/wayland-session)");
    TESSARY_REQUIRE_SERVICE(test::environment("TESSARY_NETNS_ACTIVE") == "1", "the test network namespace");
    folder = std::filesystem::temp_directory_path() / ("tessary-wayland-host-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "keychain");
  }
  void TearDown() override {
    stopClient();
    host.reset();
    std::filesystem::remove_all(folder);
  }

  void startHost() {
    // Under Wayland only: no X display, the file keychain (the desktop's bus has no
    // unlocked Secret Service).
    HostProcess::Environment environment{{"DISPLAY", std::nullopt},
                                         {"TESSARY_KEYCHAIN", "file:" + (folder / "keychain").string()}};
    host = std::make_unique<HostProcess>("", folder.string(), environment);
    ASSERT_TRUE(host->waitListening(kPort)) << host->output();
  }

  // Reads the pairing link from a frame of the desktop's screen cast, as a phone's camera would.
  PairingPayload scanPairingCode() {
    auto shot = (folder / "screen.ppm").string();
    for (int attempt = 0; attempt < 30; ++attempt) {
      if (test::desktop("shot " + shot)) {
        auto result = test::runCommand("zbarimg --raw -q " + shot + " 2>/dev/null");
        if (result.status == 0 && result.output.rfind("tessary://pair?payload=", 0) == 0) {
          while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r'))
            result.output.pop_back();
          return PairingPayload::fromScannedCode(result.output);
        }
      }
      std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << "no pairing code on the Wayland desktop";
    return {};
  }

  void startClient(const char* mode) {
    eventsPath = (folder / (std::string(mode) + ".jsonl")).string();
    clientPid = ::fork();
    if (clientPid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string script = std::string(TESSARY_SOURCE_DIR) + "/tests/support/wayland/input_client.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), eventsPath.c_str(), mode, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(test::waitUntil([&] { return !readEvents(eventsPath, "ready").empty(); }, 20s));
    std::this_thread::sleep_for(1s);
  }
  void stopClient() {
    if (clientPid > 0) {
      ::kill(clientPid, SIGTERM);
      ::waitpid(clientPid, nullptr, 0);
      clientPid = -1;
    }
  }
  std::string clientText() {
    auto texts = readEvents(eventsPath, "text");
    return texts.empty() ? std::string() : texts.back().value("text", "");
  }

  std::unique_ptr<PhoneClient> pairPhone(const PairingPayload& payload) {
    auto phone = std::make_unique<PhoneClient>(LANEndpoint{"127.0.0.1", kPort}, UUID::random());
    EXPECT_TRUE(phone->connect());
    auto answer = phone->pair(payload.hostID, payload.hostPublicKey, payload.token);
    EXPECT_TRUE(answer && answer->asAccepted());
    phone->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    EXPECT_TRUE(phone->receiveKind(WireMessageKind::pairingCredential));
    EXPECT_TRUE(phone->receiveKind(WireMessageKind::pong));
    return phone;
  }

  void sendInput(PhoneClient& phone, const RemoteInputEvent& event) {
    phone.send(WireMessage::make(WireMessageKind::input, event));
  }

  // Video packets until `count` or `quiet` passes with none.
  std::vector<VideoPacket> receiveVideo(PhoneClient& phone, std::size_t count, std::chrono::milliseconds quiet) {
    std::vector<VideoPacket> packets;
    auto last = std::chrono::steady_clock::now();
    while (packets.size() < count && std::chrono::steady_clock::now() - last < quiet) {
      auto message = phone.receive(100ms);
      if (message && message->kind == WireMessageKind::video) {
        packets.push_back(message->decodePayload<VideoPacket>());
        last = std::chrono::steady_clock::now();
      }
    }
    return packets;
  }

  std::filesystem::path folder;
  std::unique_ptr<HostProcess> host;
  std::string eventsPath;
  pid_t clientPid = -1;
};

TEST_F(WaylandHostTest, PairsSendsTheWaylandDesktopAndTakesInputIntoAWaylandClient) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  // Consent once per launch: the host asks at start.
  ASSERT_TRUE(test::desktop("consent allow")) << host->output();
  auto payload = scanPairingCode();
  ASSERT_FALSE(payload.token.empty());
  auto phone = pairPhone(payload);

  phone->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  auto packets = receiveVideo(*phone, 3, 3s);
  ASSERT_GE(packets.size(), 1u) << host->output();
  EXPECT_TRUE(packets.front().isKeyFrame);
  EXPECT_TRUE(packets.front().sps && packets.front().pps);
  auto decoded = test::probeStream(packets, "wayland-host-stream");
  ASSERT_TRUE(decoded.ok);
  ASSERT_FALSE(decoded.frames.empty());
  EXPECT_EQ(decoded.frames.front().width, 1920);
  EXPECT_EQ(decoded.frames.front().height, 1080);
  std::filesystem::remove(decoded.file);

  // The window hides itself once the phone watches; then the desktop is still and sends nothing.
  receiveVideo(*phone, 1000, 1500ms);
  auto still = receiveVideo(*phone, 1000, 2000ms);
  EXPECT_TRUE(still.empty()) << still.size() << " frames from a still desktop";

  // A phone asking for the stream again gets a key frame at once, with nothing changing.
  for (int round = 0; round < 5; ++round) {
    auto asked = std::chrono::steady_clock::now();
    phone->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
    bool key = false;
    while (!key && std::chrono::steady_clock::now() - asked < 2s) {
      auto message = phone->receive(50ms);
      if (message && message->kind == WireMessageKind::video) key = message->decodePayload<VideoPacket>().isKeyFrame;
    }
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(key);
    EXPECT_LT(took, 500ms) << "round " << round;
  }

  // Input into a Wayland text client that came up after the host.
  ASSERT_NO_FATAL_FAILURE(startClient("text"));
  sendInput(*phone, RemoteInputEvent::pointerAbsolute(0.25, 0.5));
  sendInput(*phone, RemoteInputEvent::button(PointerButton::left, ButtonPhase::down, 1));
  sendInput(*phone, RemoteInputEvent::button(PointerButton::left, ButtonPhase::up, 1));
  EXPECT_TRUE(test::waitUntil([&] { return !readEvents(eventsPath, "release").empty(); }, 10s));
  auto presses = readEvents(eventsPath, "press");
  ASSERT_FALSE(presses.empty());
  EXPECT_NEAR(presses.front().value("x", 0.0), 480, 1);
  EXPECT_NEAR(presses.front().value("y", 0.0), 540, 1);
  sendInput(*phone, RemoteInputEvent::scroll(0, 25));
  EXPECT_TRUE(test::waitUntil(
      [&] {
        double dy = 0;
        for (auto& e : readEvents(eventsPath, "scroll")) dy += e.value("dy", 0.0);
        return std::abs(dy - 25) < 0.5;
      },
      10s));
  sendInput(*phone, RemoteInputEvent::text("Tessary kostet 0 €"));
  EXPECT_TRUE(test::waitUntil([&] { return clientText() == "Tessary kostet 0 €"; }, 10s)) << clientText();
}

TEST_F(WaylandHostTest, ARefusedConsentLeavesNoCaptureAndTheHostKeepsServing) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_TRUE(test::desktop("consent deny")) << host->output();
  auto payload = scanPairingCode();
  ASSERT_FALSE(payload.token.empty());
  auto phone = pairPhone(payload);
  phone->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  auto error = phone->receiveKind(WireMessageKind::error);
  EXPECT_TRUE(error);
  EXPECT_TRUE(receiveVideo(*phone, 1, 1500ms).empty());
  EXPECT_TRUE(host->running());
}

}  // namespace
}  // namespace tessary
