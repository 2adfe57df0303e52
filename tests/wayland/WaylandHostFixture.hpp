#pragma once

// The real tessary-host on the Wayland test desktop, the phone-side client, and a GTK client
// for what input reaches: shared by the tests that run the host there.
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

namespace tessary::test {

using namespace std::chrono_literals;

inline constexpr std::uint16_t kPort = 49220;

inline std::vector<nlohmann::json> readEvents(const std::string& path, const std::string& kind) {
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

}  // namespace tessary::test
