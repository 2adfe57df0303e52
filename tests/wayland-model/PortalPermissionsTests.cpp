// The host model on the portal road against the real portal of scripts/wayland-session:
// both permission flags follow what the user allowed, a refusal and a later request, and
// the desktop ending the session (PipeWire going away) turns them back. This test ends
// the desktop's PipeWire, so it has a desktop of its own.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <gtest/gtest.h>

#include "Tessary/app/MacHostModel.hpp"
#include "TessaryCore/localization/TextKeys.hpp"
#include "platform/keychain/KeychainStoreFactory.hpp"
#include "platform/portal/PortalRemoteDesktopSession.hpp"
#include "tests/app/AvailabilityTestSupport.hpp"
#include "tests/wayland/WaylandTestSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

QApplication& offscreenApplication() {
  static int argc = 1;
  static char name[] = "tessary-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* application = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *application;
}

bool spin(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
  }
  return done();
}

// Spins the Qt loop while `action` (a blocking helper run) plays the user.
bool whileSpinning(const std::function<bool()>& action) {
  std::atomic<bool> finished{false};
  bool result = false;
  std::thread worker([&] {
    result = action();
    finished = true;
  });
  spin([&] { return finished.load(); }, 90s);
  worker.join();
  return result;
}

TEST(PortalPermissions, FlagsFollowTheConsentARefusalAsksAgainAndTheDesktopEndingTheSessionIsSurvived) {
  TESSARY_REQUIRE_SERVICE(test::waylandDesktopRunning(), "the Wayland desktop (scripts/wayland-session)");
  offscreenApplication();
  auto folder = std::filesystem::temp_directory_path() / ("tessary-portal-model-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto settings = std::make_shared<InMemorySettingsStore>();
  MacHostModel::Dependencies deps;
  deps.arguments = {"tessary-host"};
  deps.settings = settings;
  std::string keychainFolder = "file:" + folder.string();
  deps.keychain = [keychainFolder](const std::string& service) { return makeKeychainStore(service, keychainFolder); };
  deps.port = 0;
  deps.computerName = "Test Computer";
  deps.availability.settings = settings;
  deps.availability.activities = std::make_shared<test::FakeActivities>();
  deps.availability.loginItem = std::make_shared<test::FakeLoginItem>();
  deps.availability.timer = std::make_unique<test::ManualTimer>();
  deps.desktopRoad = DesktopRoad::portal;
  auto model = std::make_unique<MacHostModel>(std::move(deps));
  EXPECT_EQ(model->desktopRoad(), DesktopRoad::portal);
  EXPECT_FALSE(model->screenPermissionGranted());
  EXPECT_FALSE(model->accessibilityPermissionGranted());
  EXPECT_EQ(model->desktopRoadStatus(), text::portalWaiting);

  // The start asks; the user refuses: both cards stay not granted, with the reason.
  ASSERT_TRUE(whileSpinning([] { return test::desktop("consent deny"); }));
  ASSERT_TRUE(spin([&] { return model->desktopRoadStatus() == text::portalRefusedReason; }, 10s))
      << model->desktopRoadStatus();
  EXPECT_FALSE(model->screenPermissionGranted());
  EXPECT_FALSE(model->accessibilityPermissionGranted());
  model->refreshPermissions();  // no prompt, nothing changes
  EXPECT_FALSE(model->screenPermissionGranted());

  // The Screen Recording card asks again; this time the user allows both.
  EXPECT_FALSE(model->requestScreenCaptureAccess());
  ASSERT_TRUE(whileSpinning([] { return test::desktop("consent allow"); }));
  ASSERT_TRUE(spin([&] { return model->screenPermissionGranted() && model->accessibilityPermissionGranted(); }, 10s));
  EXPECT_EQ(model->desktopRoadStatus(), text::portalRoad);
  // Granted: the Accessibility card asks nobody, and no settings pane exists to open.
  model->requestAccessibilityPermission();
  EXPECT_TRUE(model->requestScreenCaptureAccess());
  EXPECT_FALSE(whileSpinning([] { return test::desktop("dialog"); }));

  // A capture run on the session.
  model->toggleTestScreenSharing();
  ASSERT_TRUE(spin([&] { return model->isStreaming(); }, 5s)) << model->lastError().value_or("");

  // The desktop ends the session (its PipeWire goes away): the model survives, the cards
  // turn back with the reason, the capture stops.
  std::ifstream pidFile(test::environment("XDG_RUNTIME_DIR") + "/pipewire.pid");
  pid_t pipeWire = 0;
  pidFile >> pipeWire;
  ASSERT_GT(pipeWire, 0);
  ASSERT_EQ(::kill(pipeWire, SIGTERM), 0);
  ASSERT_TRUE(spin([&] { return model->desktopRoadStatus() == text::portalClosedReason; }, 15s))
      << model->desktopRoadStatus();
  EXPECT_FALSE(model->screenPermissionGranted());
  EXPECT_FALSE(model->accessibilityPermissionGranted());
  EXPECT_TRUE(spin([&] { return !model->isStreaming(); }, 5s));

  // A later request asks again (the dialog cannot be seen without PipeWire: the model
  // shows it is waiting for the answer).
  model->requestAccessibilityPermission();
  EXPECT_TRUE(spin([&] { return model->desktopRoadStatus() == text::portalWaiting; }, 10s))
      << model->desktopRoadStatus();

  model.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tessary
