// The portal session against the real xdg-desktop-portal with the GNOME backend on headless
// mutter (scripts/wayland-session), its consent dialog answered as a user would.
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "platform/portal/PortalRemoteDesktopSession.hpp"
#include "tests/wayland/WaylandTestSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using State = PortalRemoteDesktopSession::State;

// Gives each test a new session that has asked for nothing yet, and counts the status changes it
// announces.
class PortalSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::waylandDesktopRunning(), "the Wayland desktop (scripts/wayland-session)");
    session = PortalRemoteDesktopSession::make({});
    session->setObserver([this] { ++changes; });
  }

  // Asks, answers the dialog with `answer`, and gives the settled status.
  PortalRemoteDesktopSession::Status ask(const std::string& answer) {
    // The order matters: the request brings up the dialog, the helper answers it, and only then
    // can the wait settle. The check is an EXPECT because ASSERT macros cannot be used in a
    // function that returns a value.
    session->request();
    EXPECT_TRUE(test::desktop("consent " + answer)) << "no consent dialog to answer";
    return session->waitSettled(30s);
  }

  // Atomic, so the observer may count from another thread, and declared before the session so that
  // it is destroyed after the fixture's reference to it.
  std::atomic<int> changes{0};
  std::shared_ptr<PortalRemoteDesktopSession> session;
};

// Follows one session from idle through consent to active and back to idle, opening the remote in
// each of these states.
TEST_F(PortalSessionTest, ConsentGrantsTheMonitorStreamBothDevicesAndAPipeWireRemote) {
  EXPECT_EQ(session->status().state, State::idle);
  EXPECT_EQ(session->openPipeWireRemote(), -1);  // nothing to reach before consent
  auto status = ask("allow");
  ASSERT_EQ(status.state, State::active) << status.reason;
  EXPECT_TRUE(status.screenGranted);
  EXPECT_TRUE(status.pointerGranted);
  EXPECT_TRUE(status.keyboardGranted);
  EXPECT_NE(status.nodeId, 0u);
  EXPECT_EQ(status.width, 1920);
  EXPECT_EQ(status.height, 1080);
  EXPECT_GE(status.remoteDesktopVersion, 1u);
  EXPECT_TRUE(status.reason.empty());
  // A lower bound, so further notifications do not fail the test.
  EXPECT_GE(changes.load(), 2);  // requesting, then active
  // The caller owns the returned descriptor and has to close it; -1 stands for no remote.
  int fd = session->openPipeWireRemote();
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  // Asking again while active asks nobody.
  session->request();
  // False here means that no dialog is showing.
  EXPECT_FALSE(test::desktop("dialog"));
  EXPECT_EQ(session->status().state, State::active);

  session->close();
  // Polls for idle, so the test does not depend on the close taking effect at once.
  EXPECT_TRUE(test::waitUntil([&] { return session->status().state == State::idle; }, 5s));
  EXPECT_EQ(session->openPipeWireRemote(), -1);
}

// A refusal is not final: the same session object is asked twice and the second answer replaces
// the first.
TEST_F(PortalSessionTest, RefusalIsReportedAndALaterRequestAsksAgain) {
  auto refused = ask("deny");
  EXPECT_EQ(refused.state, State::refused);
  EXPECT_FALSE(refused.screenGranted);
  EXPECT_FALSE(refused.pointerGranted);
  EXPECT_EQ(refused.reason, PortalRemoteDesktopSession::refusedReason);
  EXPECT_EQ(session->openPipeWireRemote(), -1);

  auto granted = ask("allow");
  ASSERT_EQ(granted.state, State::active) << granted.reason;
  EXPECT_TRUE(granted.screenGranted && granted.pointerGranted && granted.keyboardGranted);
}

// Active does not imply input access, so the pointer and keyboard flags have to be read separately
// from the state.
TEST_F(PortalSessionTest, SharingTheScreenAloneGrantsNoDevices) {
  auto status = ask("screen");
  ASSERT_EQ(status.state, State::active) << status.reason;
  EXPECT_TRUE(status.screenGranted);
  EXPECT_FALSE(status.pointerGranted);
  EXPECT_FALSE(status.keyboardGranted);
}

// Uses no fixture and so needs no running desktop. The socket path does not exist, the connection
// fails, and the session settles as unavailable, which is distinct from refused.
TEST(PortalSessionWithoutPortal, AnUnreachableBusReportsTheMissingPortal) {
  PortalRemoteDesktopSession::Options options;
  options.busAddress = "unix:path=/nonexistent/tessary-no-bus";
  auto session = PortalRemoteDesktopSession::make(options);
  session->request();
  auto status = session->waitSettled(10s);
  EXPECT_EQ(status.state, State::unavailable);
  EXPECT_EQ(status.reason, PortalRemoteDesktopSession::noPortalReason);
}

}  // namespace
}  // namespace tessary
