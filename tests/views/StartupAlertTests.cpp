// Alerts raised while the host starts (before its window exists) open once the window
// is up, as sheets of that window, in its language.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QWindow>
#include <filesystem>
#include <fstream>

#include "Tessary/app/MacHostWindow.hpp"
#include "Tessary/views/MainBundle.hpp"
#include "Tessary/views/SymbolLabel.hpp"
#include "TessaryCore/foundation/SettingsKeys.hpp"
#include "TessaryCore/localization/TextKeys.hpp"
#include "platform/settings/JsonFileSettingsStore.hpp"
#include "tests/support/QtTestApplication.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/views/ViewTestSupport.hpp"

namespace tessary {
namespace {

// allWidgets() also returns hidden and nested widgets, so the cast and the visibility test leave
// just the message boxes now on screen. The order of the result carries no meaning.
std::vector<QMessageBox*> visibleBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::allWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) boxes.push_back(box);
  return boxes;
}

QString q(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

class StartupAlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::xDisplayAvailable(), "X display (run under scripts/test-services)");
    test::qtApplication();
    ASSERT_TRUE(folder.isValid());
  }
  // The window was built on a reference to the model, so it has to go first. Pumping afterwards
  // handles events still queued by the two.
  void TearDown() override {
    window.reset();
    model.reset();
    test::pumpEvents();
  }

  // Builds the model and then its window, but does not show it, so a test can look at the time
  // between. The failure flag is set before the model exists because restoring away mode happens
  // during construction.
  void start(std::shared_ptr<SettingsStore> settings, bool sleepFails) {
    activities->fail = sleepFails;
    MacHostModel::Dependencies deps;
    deps.arguments = {"tessary-host"};
    // The same store goes to the model here and to its availability part below, so both see the
    // same saved values.
    deps.settings = settings;
    std::string keychainFolder = folder.filePath("keychain").toStdString();
    // The folder path is captured by value, since the model may call this after start() has
    // returned.
    deps.keychain = [keychainFolder](const std::string& service) {
      return std::make_shared<FileKeychainStore>(service, keychainFolder);
    };
    deps.port = 0;
    deps.computerName = "Alert Host";
    deps.availability.settings = settings;
    deps.availability.activities = activities;
    deps.availability.loginItem = std::make_shared<test::FakeLoginItem>();
    deps.availability.timer = std::make_unique<test::ManualTimer>();
    deps.registrationTimer = std::make_unique<test::ManualTimer>();
    deps.pairingRenewalTimer = std::make_unique<test::ManualTimer>();
    // The dependencies own their timers through unique_ptr and can only be moved, so a restart has
    // to assemble a new set.
    model = std::make_unique<MacHostModel>(std::move(deps));
    MacHostRootView::Options options;
    options.arguments = std::vector<std::string>{"tessary-host"};
    window = std::make_unique<MacHostWindow>(*model, std::move(options));
  }

  // Opens the window and waits for `count` alerts; each must be a sheet of the window.
  std::vector<QMessageBox*> showAndCollect(std::size_t count) {
    window->setGeometry(100, 80, 1040, 700);
    window->show();
    std::vector<QMessageBox*> boxes;
    // Stops as soon as enough boxes are visible, or after five seconds. A timeout is not reported
    // here: the caller has to assert the size of the result, which can also be larger than count.
    test::pumpUntil([&] { return (boxes = visibleBoxes()).size() >= count; }, std::chrono::seconds(5));
    for (QMessageBox* box : boxes) {
      // A box without a parent gives nullptr here, which differs from the window and fails the
      // check instead of crashing.
      EXPECT_EQ(box->parentWidget() ? box->parentWidget()->window() : nullptr, window.get());
      EXPECT_EQ(box->windowModality(), Qt::WindowModal);
      EXPECT_TRUE(box->windowHandle() && box->windowHandle()->transientParent() == window->windowHandle());
      EXPECT_TRUE(window->frameGeometry().contains(box->frameGeometry().center()))
          << "alert at " << box->frameGeometry().center().x() << "," << box->frameGeometry().center().y();
    }
    return boxes;
  }

  // Members are destroyed in reverse order, so the folder outlives the window and the model that
  // use files in it.
  QTemporaryDir folder;
  // Shared with the model, which lets a test change the outcome of later sleep requests while the
  // host is running.
  std::shared_ptr<test::FakeActivities> activities = std::make_shared<test::FakeActivities>();
  std::unique_ptr<MacHostModel> model;
  std::unique_ptr<MacHostWindow> window;
};

TEST_F(StartupAlertTest, AnUnreadableSettingsFileIsToldOverTheWindowOnceItIsUp) {
  const auto path = std::filesystem::path(folder.filePath("settings.json").toStdString());
  // The stream is a temporary that closes at the end of this statement, so the broken text is on
  // disk before the store opens the file.
  std::ofstream(path) << "{not json";
  start(std::make_shared<JsonFileSettingsStore>(path), false);
  ASSERT_TRUE(model->lastError());
  // The condition never holds, so this pumps events for the full 300 ms and gives a premature
  // alert time to appear.
  test::pumpUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(visibleBoxes().empty()) << "an alert opened before its window";

  auto boxes = showAndCollect(1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->objectName(), "errorAlert");
  // Just the fixed prefix is compared; the rest of the message is left open.
  EXPECT_TRUE(boxes[0]->text().startsWith(q(std::string(text::settingsUnreadablePrefix))));
}

TEST_F(StartupAlertTest, AnAwayModeRestoreWithoutItsInhibitorIsToldInTheWindowsLanguageAndShownAsNotHeld) {
  struct Case {
    const char* language;
    AppLanguage interface;
  };
  for (const Case& c : {Case{"en", AppLanguage::english}, Case{"ja", AppLanguage::japanese}}) {
    SCOPED_TRACE(c.language);
    // The second language starts a new host, and the old window must go before the model it refers
    // to.
    window.reset();
    model.reset();
    auto settings = std::make_shared<InMemorySettingsStore>();
    settings->setString(AppLanguage::storageKey, c.language);
    // Together with the duration below, this is the saved state of a host that was closed with
    // away mode on, so start() has to restore it.
    settings->setBool(settings_keys::stayAvailableEnabled, true);
    settings->setString(settings_keys::awayModeDuration, "untilTurnedOff");
    start(settings, true);
    // The setting and the actual hold are separate: the failed request leaves away mode on while
    // nothing keeps the computer awake.
    ASSERT_TRUE(model->availabilityController()->stayAvailableEnabled());
    ASSERT_FALSE(model->availabilityController()->isHoldingOffSleep());
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(visibleBoxes().empty()) << "an alert opened before its window";

    auto boxes = showAndCollect(1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->objectName(), "awayModeErrorAlert");
    const QString prefix = MainBundle::localized(c.interface, text::awayModeSleepFailedPrefix);
    EXPECT_TRUE(boxes[0]->text().startsWith(prefix)) << boxes[0]->text().toStdString();
    // The reason after the translated prefix must be the same in both languages.
    EXPECT_TRUE(boxes[0]->text().endsWith(QStringLiteral("logind: not here"))) << boxes[0]->text().toStdString();

    // The card claims nothing it does not hold.
    auto* symbol = window->findChild<QLabel*>("awayModeSymbol");
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->property("symbol").toString(), "shield.lefthalf.filled");
    EXPECT_EQ(window->findChild<QLabel*>("awayModeSubtitle")->text(),
              MainBundle::localized(c.interface, text::awayModeNotHoldingSubtitle));
    EXPECT_EQ(window->findChild<SymbolLabel*>("awayModeReadyAwayMode")->symbol(), "circle");

    // Taken later (the service came back): the card says so.
    boxes[0]->close();
    activities->fail = false;
    // No events are pumped between this call and the checks below, so the card has to update
    // within the call itself.
    model->availabilityController()->turnOnAwayMode();
    EXPECT_TRUE(model->availabilityController()->isHoldingOffSleep());
    EXPECT_EQ(window->findChild<QLabel*>("awayModeSubtitle")->text(),
              MainBundle::localized(c.interface, text::awayModeActiveSubtitle));
    EXPECT_EQ(window->findChild<SymbolLabel*>("awayModeReadyAwayMode")->symbol(), "checkmark.circle.fill");
  }
}

}  // namespace
}  // namespace tessary
