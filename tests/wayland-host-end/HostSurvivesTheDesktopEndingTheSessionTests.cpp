// The real tessary-host when the desktop ends its portal session in the middle of a stream
// (the desktop's PipeWire goes away): the host keeps serving the phone. It ends the
// desktop's PipeWire, so it has a desktop of its own.
#include "tests/wayland/WaylandHostFixture.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::WaylandHostTest;

TEST_F(WaylandHostTest, TheDesktopEndingTheSessionStopsTheStreamAndTheHostKeepsServing) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_TRUE(test::desktop("consent allow")) << host->output();
  auto payload = scanPairingCode();
  ASSERT_FALSE(payload.token.empty());
  auto phone = pairPhone(payload);
  phone->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  ASSERT_FALSE(receiveVideo(*phone, 1, 3s).empty()) << host->output();

  std::ifstream pidFile(test::environment("XDG_RUNTIME_DIR") + "/pipewire.pid");
  pid_t pipeWire = 0;
  pidFile >> pipeWire;
  ASSERT_GT(pipeWire, 0);
  ASSERT_EQ(::kill(pipeWire, SIGTERM), 0);

  // The stream ends; the connection and the host stay.
  receiveVideo(*phone, 1000, 2s);
  phone->send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
  EXPECT_TRUE(phone->receiveKind(WireMessageKind::error, 10s));
  EXPECT_TRUE(receiveVideo(*phone, 1, 1500ms).empty());
  phone->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  EXPECT_TRUE(phone->receiveKind(WireMessageKind::pong));
  EXPECT_TRUE(host->running());
  auto status = host->stop();  // and it still quits cleanly
  EXPECT_EQ(status, 0) << host->output();
}

}  // namespace
}  // namespace tessary
