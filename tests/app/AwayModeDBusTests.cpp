/*
 * Runs the real controller and D-Bus activity provider against mocked logind and screen saver
 * services on two private buses. Each test turns Away Mode on or restores it from a settings file,
 * then asks the mocks which inhibitors they hold. The services must be running before a controller
 * is made, except where their absence is the point. Answers from the mocks can lag behind the
 * controller, so the checks on them poll with a time limit.
 */
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "Tessary/app/MacAvailabilityController.hpp"
#include "TessaryCore/foundation/SettingsKeys.hpp"
#include "platform/power/DBusProcessActivityProvider.hpp"
#include "platform/settings/JsonFileSettingsStore.hpp"
#include "tests/app/AvailabilityTestSupport.hpp"
#include "tests/support/DBusMockServices.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
namespace keys = settings_keys;
using Controller = MacAvailabilityController;

// logind (python3-dbusmock's template) on a private bus standing in for the system bus,
// and a screen saver stand-in on a private session bus; all started here.
class AwayModeDBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does,
    // hence static. A process may have only one instance, so an existing one is reused.
    static int argc = 1;
    static char name[] = "test-app";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::dbusMockAvailable(), "dbus-daemon and python3-dbusmock");
    std::string pattern = (fs::temp_directory_path() / "tessary-dbus-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in pattern, so the string must be
    // writable.
    folder = ::mkdtemp(pattern.data());
    systemBus = std::make_unique<test::PrivateBus>(folder, "system");
    sessionBus = std::make_unique<test::PrivateBus>(folder, "session");
    ASSERT_TRUE(systemBus->running() && sessionBus->running()) << "private dbus-daemon did not start";
    logind = std::make_unique<test::DBusMockService>(systemBus->address(), true, "logind", "org.freedesktop.login1");
    screenSaver = std::make_unique<test::DBusMockService>(
        sessionBus->address(), false, std::string(TESSARY_SOURCE_DIR) + "/tests/support/dbusmock/screensaver.py",
        "org.freedesktop.ScreenSaver");
    ASSERT_TRUE(logind->running()) << "logind mock did not start";
    ASSERT_TRUE(screenSaver->running()) << "screen saver mock did not start";
    // The settings live in the temporary folder, away from the user's own.
    settings = std::make_shared<JsonFileSettingsStore>(folder / "config" / "tessary" / "settings.json");
  }

  void TearDown() override {
    // The mock services are stopped before the buses they are connected to.
    screenSaver.reset();
    logind.reset();
    sessionBus.reset();
    systemBus.reset();
    std::error_code ignored;
    // SetUp can end before the folder is made, and the error code keeps a failed removal from
    // throwing.
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }

  // Controllers made in one test share its settings store, so state written by one is seen by the
  // next. With manualTimer false no timer is passed in, and the controller uses its real one.
  std::unique_ptr<Controller> make(bool manualTimer = true) {
    Controller::Dependencies deps;
    deps.settings = settings;
    DBusProcessActivityProvider::Options options;
    options.systemBusAddress = systemBus->address();
    options.sessionBusAddress = sessionBus->address();
    deps.activities = std::make_shared<DBusProcessActivityProvider>(options);
    deps.loginItem = std::make_shared<test::FakeLoginItem>();
    if (manualTimer) {
      auto t = std::make_unique<test::ManualTimer>();
      timer = t.get();
      deps.timer = std::move(t);
    }
    return std::make_unique<Controller>(std::move(deps));
  }

  // The reply is compared as text: "([],)" means that logind holds no inhibitor.
  std::string inhibitors() {
    return test::callMethod(systemBus->address(), "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "ListInhibitors");
  }
  std::string cookies() {
    return test::callMethod(sessionBus->address(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                            "org.freedesktop.DBus.Mock", "ListCookies");
  }
  // The mocks notice a dropped descriptor or call asynchronously: wait a bounded time.
  bool heldBoth() {
    // An error reply from the screen saver contains no "[]" either, so without the last condition
    // a failed call would pass as a held cookie.
    return test::waitUntil([&] { return inhibitors().find("idle:sleep") != std::string::npos && cookies().find("[]") == std::string::npos &&
                                  cookies().rfind("error", 0) != 0; },
                           std::chrono::seconds(5));
  }
  bool releasedBoth() {
    return test::waitUntil([&] { return inhibitors() == "([],)" && cookies().find("[]") != std::string::npos; },
                           std::chrono::seconds(5));
  }

  fs::path folder;
  std::unique_ptr<test::PrivateBus> systemBus, sessionBus;
  std::unique_ptr<test::DBusMockService> logind, screenSaver;
  std::shared_ptr<JsonFileSettingsStore> settings;
  test::ManualTimer* timer = nullptr;
};

TEST_F(AwayModeDBus, InhibitorsAreHeldWhileOnAndReleasedWhenTurnedOff) {
  auto controller = make();
  // Making a controller with empty settings must hold nothing, otherwise the later check would
  // prove little.
  EXPECT_TRUE(releasedBoth());
  controller->turnOnAwayMode();
  EXPECT_FALSE(controller->lastError()) << *controller->lastError();
  ASSERT_TRUE(heldBoth()) << inhibitors() << " " << cookies();
  // Checks the reason and the mode as neighbouring fields of one entry, so "block" cannot come
  // from another inhibitor.
  EXPECT_NE(inhibitors().find("'Keep Tessary reachable and prevent an idle lock while away', 'block'"),
            std::string::npos)
      << inhibitors();
  controller->setStayAvailable(false);
  EXPECT_TRUE(releasedBoth()) << inhibitors() << " " << cookies();
}

TEST_F(AwayModeDBus, InhibitorsAreReleasedWhenAwayModeExpires) {
  // Restored with an end a moment away, on the real boot-time timer.
  settings->setBool(keys::stayAvailableEnabled, true);
  // The end must be stored before the controller is made, because the controller reads it while
  // restoring.
  settings->setDouble(keys::awayModeEndsAt, Clock::system().now().adding(0.3).secondsSince1970);
  auto controller = make(/*manualTimer=*/false);
  ASSERT_TRUE(controller->stayAvailableEnabled());
  ASSERT_TRUE(heldBoth());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The timer can only fire while Qt events are processed, so the loop pumps them in slices of up
  // to 20 ms. The 10 second deadline keeps a timer that does not fire from hanging the test.
  while (controller->stayAvailableEnabled() && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_FALSE(controller->stayAvailableEnabled());
  EXPECT_TRUE(releasedBoth()) << inhibitors() << " " << cookies();
  // Expiry also removes the stored end, so a later start finds no old one.
  EXPECT_FALSE(settings->contains(keys::awayModeEndsAt));
}

TEST_F(AwayModeDBus, InhibitorsAreReleasedWhenTheControllerGoesAway) {
  auto controller = make();
  controller->turnOnAwayMode();
  ASSERT_TRUE(heldBoth());
  // Destroys the controller without turning Away Mode off. The inhibitors go, but the stored flag
  // stays, which is what lets the next start restore it.
  controller.reset();
  EXPECT_TRUE(releasedBoth()) << inhibitors() << " " << cookies();
  EXPECT_EQ(settings->boolValue(keys::stayAvailableEnabled), true) << "quitting does not end Away Mode";
}

TEST_F(AwayModeDBus, StateSurvivesARestartOfTheController) {
  {
    auto controller = make();
    // Chosen before turning on, so that no end time is worked out or stored.
    controller->selectDuration(AwayModeDuration::untilTurnedOff);
    controller->turnOnAwayMode();
    EXPECT_FALSE(settings->contains(keys::awayModeEndsAt)) << "no end is stored for untilTurnedOff";
  }
  // A new store on the same file makes the second controller depend on what was written to disk,
  // not on values held by the first store.
  settings = std::make_shared<JsonFileSettingsStore>(settings->file());
  auto controller = make();
  EXPECT_TRUE(controller->stayAvailableEnabled());
  EXPECT_EQ(controller->selectedDuration(), AwayModeDuration::untilTurnedOff);
  EXPECT_EQ(controller->awayModeEndsAt(), std::nullopt);
  EXPECT_TRUE(heldBoth()) << "restoring holds the inhibitors at once";
}

TEST_F(AwayModeDBus, MissingServicesAreReportedWithoutEndingAwayMode) {
  // The expected error is a prefix, since the rest of the text comes from D-Bus. Holding stays
  // true while at least one of the two services answers.
  struct Case {
    const char* name;
    bool stopLogind;
    bool stopScreenSaver;
    const char* expectedError;
    bool expectHolding;
  };
  // With both services gone the message starts with the logind failure, and only then is nothing
  // held.
  const std::vector<Case> cases = {
      {"no logind", true, false, "Away Mode could not keep this computer awake: logind: ", true},
      {"no screen saver", false, true, "Away Mode could not keep this computer awake: screen saver: ", true},
      {"neither", true, true, "Away Mode could not keep this computer awake: logind: ", false},
  };
  for (const auto& c : cases) {
    SetUp();
    // Stopped before Away Mode is turned on, so the very first request meets a missing service.
    if (c.stopLogind) logind->stop();
    if (c.stopScreenSaver) screenSaver->stop();
    auto controller = make();
    controller->turnOnAwayMode();
    EXPECT_TRUE(controller->stayAvailableEnabled()) << c.name;
    EXPECT_EQ(controller->isHoldingOffSleep(), c.expectHolding) << c.name;
    ASSERT_TRUE(controller->lastError()) << c.name;
    // rfind from position 0 returns 0 only when the message starts with the expected text.
    EXPECT_EQ(controller->lastError()->rfind(c.expectedError, 0), 0u) << c.name << ": " << *controller->lastError();
    // ServiceUnknown is the D-Bus error for a name that nobody owns, which shows that the bus
    // itself still answered.
    EXPECT_NE(controller->lastError()->find("ServiceUnknown"), std::string::npos) << *controller->lastError();
    controller->setStayAvailable(false);
    TearDown();
  }
}

}  // namespace
}  // namespace tessary
