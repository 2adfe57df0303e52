// The real tessary-host on a Wayland desktop (headless mutter with the GNOME portal, as the
// ordinary user scripts/wayland-session made), its consent answered as a user would, driven
// by the phone-side client over loopback. Runs inside the test network namespace, where the
// fixed port 49220 is ours alone.
#include "tests/wayland/WaylandHostFixture.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::WaylandHostTest;
using test::readEvents;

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
