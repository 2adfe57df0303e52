// The real host window over a started model, on the X display: the QR code on screen
// through eleven minutes of the boot-time clock, every control of the left column at the
// minimum size, and a still screen while streaming. These run inside the test network
// namespace, one at a time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QEventLoop>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include "Tessary/app/MacHostWindow.hpp"
#include "Tessary/app/TessaryHostApp.hpp"
#include "Tessary/views/MacSetupGuideView.hpp"
#include "Tessary/views/MainBundle.hpp"
#include "Tessary/views/RoundedPanel.hpp"
#include "TessaryCore/localization/TextKeys.hpp"
#include "TessaryCore/protocol/PairingCredential.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/QtTestApplication.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/views/ViewTestSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// Runs the Qt loop for `duration` of real time.
void runFor(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the Qt loop until `condition` holds, at most `timeout` of real time.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    runFor(10ms);
  }
  return true;
}

class MainWindowOnScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::environment("TESSARY_NETNS_ACTIVE") == "1", "the test network namespace");
    TESSARY_REQUIRE_SERVICE(test::xDisplayAvailable(), "X display (run under scripts/test-services)");
    TESSARY_REQUIRE_SERVICE(::access("/usr/bin/zbarimg", X_OK) == 0, "zbarimg (package zbar-tools)");
    test::qtApplication();
    ASSERT_TRUE(folder.isValid());
  }
  void TearDown() override {
    app.reset();
    model.reset();
    test::pumpEvents();
  }

  // A started host whose timers all run on the injected clock.
  // With a `displayName`, the model captures that display and the window's screen-capture
  // request is the model's own check of it.
  void start(std::vector<std::string> arguments = {"tessary-host"}, const std::string& displayName = {}) {
    settings = std::make_shared<InMemorySettingsStore>();
    settings->setString(AppLanguage::storageKey, "en");
    MacHostModel::Dependencies deps;
    deps.arguments = arguments;
    deps.settings = settings;
    std::string keychainFolder = folder.filePath("keychain").toStdString();
    deps.keychain = [keychainFolder](const std::string& service) {
      return std::make_shared<FileKeychainStore>(service, keychainFolder);
    };
    deps.port = 0;
    deps.computerName = "Screen Host";
    deps.clock = &clock;
    deps.availability.settings = settings;
    deps.availability.activities = std::make_shared<test::FakeActivities>();
    deps.availability.loginItem = loginItem;
    deps.availability.clock = &clock;
    deps.availability.timer = timers.make();
    deps.registrationTimer = timers.make();
    deps.pairingRenewalTimer = timers.make();
    deps.displayName = displayName;
    model = std::make_unique<MacHostModel>(std::move(deps));

    MacHostRootView::Options options;
    options.arguments = arguments;
    options.clock = &clock;
    options.makeExpiryTimer = [this] { return timers.make(); };
    if (displayName.empty())
      options.requestScreenCaptureAccess = [this] {
        ++captureRequests;
        return true;
      };
    app = std::make_unique<TessaryHostApp>(*model, std::move(options));
    app->window()->move(0, 0);
    ASSERT_TRUE(test::pumpUntil([this] { return app->window()->isVisible(); }));
  }

  template <class T>
  T* find(const char* name) {
    T* widget = app->window()->findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(widget) << name;
    return widget;
  }

  // What a camera reads off the QR card now.
  std::string scan() {
    auto* card = find<QWidget>("qrCard");
    QPoint origin = card->mapToGlobal(QPoint(0, 0));
    QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, origin.x(), origin.y(), card->width(), card->height());
    QString path = folder.filePath(QStringLiteral("qr-%1.png").arg(++shots));
    if (!shot.save(path, "PNG")) return {};
    auto result = test::runCommand("zbarimg --raw -q '" + path.toStdString() + "' 2>/dev/null");
    std::string text = result.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return result.status == 0 ? text : std::string();
  }
  // Scans until the code on screen is the model's (the screen may lag a frame behind).
  std::string scanCurrent() {
    std::string last;
    for (int attempt = 0; attempt < 40; ++attempt) {
      test::pumpEvents();
      last = scan();
      if (model->pairingPayload() && last == model->pairingPayload()->pairingURL()) return last;
      runFor(100ms);
    }
    return last;
  }

  QTemporaryDir folder;
  ManualClock clock{Clock::system().now()};
  test::ClockTimers timers{clock};
  std::shared_ptr<InMemorySettingsStore> settings;
  std::shared_ptr<test::FakeLoginItem> loginItem = std::make_shared<test::FakeLoginItem>();
  std::unique_ptr<MacHostModel> model;
  std::unique_ptr<TessaryHostApp> app;
  int captureRequests = 0;
  int shots = 0;
};

TEST_F(MainWindowOnScreenTest, TheCodeOnScreenStillPairsAfterElevenMinutes) {
  start();
  ASSERT_TRUE(test::pumpUntil([&] { return model->localNetworkPort() != 0; }, 10s));
  EXPECT_EQ(model->deviceDirectoryStatus(), "Optional iCloud discovery is unavailable. Use QR pairing.");
  const std::string first = scanCurrent();
  ASSERT_EQ(first.rfind("tessary://pair?payload=", 0), 0u) << first;
  const PairingPayload firstPayload = PairingPayload::fromScannedCode(first, clock.now());

  // Minute by minute, the code a phone would scan is one it can still use.
  std::string onScreen = first;
  for (int minute = 1; minute <= 11; ++minute) {
    timers.advance(60);
    onScreen = scanCurrent();
    ASSERT_FALSE(onScreen.empty()) << "minute " << minute;
    EXPECT_NO_THROW(PairingPayload::fromScannedCode(onScreen, clock.now())) << "minute " << minute;
  }
  ASSERT_NE(onScreen, first);

  // The phone-side client pairs with what it read off the screen; the first code is refused.
  const PairingPayload scanned = PairingPayload::fromScannedCode(onScreen, clock.now());
  test::PhoneClient stale(LANEndpoint{"127.0.0.1", model->localNetworkPort()});
  ASSERT_TRUE(stale.connect());
  auto refused = stale.pair(firstPayload.hostID, firstPayload.hostPublicKey, firstPayload.token);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->rejectionReason());
  stale.close();

  test::PhoneClient phone(LANEndpoint{"127.0.0.1", model->localNetworkPort()}, UUID::random(), "Scanning Phone");
  ASSERT_TRUE(phone.connect());
  auto answer = phone.pair(scanned.hostID, scanned.hostPublicKey, scanned.token);
  ASSERT_TRUE(answer && answer->asAccepted());
  phone.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  auto credential = phone.receiveKind(WireMessageKind::pairingCredential);
  EXPECT_TRUE(credential);
  EXPECT_TRUE(test::pumpUntil([&] { return model->pairedClientName() == std::optional<std::string>("Scanning Phone"); }));
  // Pairing used the code: the one on screen is new at once.
  EXPECT_NE(scanCurrent(), onScreen);
}

// Clicks the widget at the centre of `target` as the pointer would: whatever widget is
// there receives the press and the release.
void clickAtCentre(QWidget* target) {
  const QPoint global = target->mapToGlobal(target->rect().center());
  QWidget* hit = QApplication::widgetAt(global);
  ASSERT_TRUE(hit);
  const QPointF local = hit->mapFromGlobal(global);
  QMouseEvent press(QEvent::MouseButtonPress, local, QPointF(global), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(hit, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, local, QPointF(global), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(hit, &release);
}

TEST_F(MainWindowOnScreenTest, AtTheMinimumSizeEveryControlOfTheLeftColumnCanBeClickedInBothLanguages) {
  start({"tessary-host", "--developer-tools"});
  model->setPermissionsForTesting(false, false);  // the guide link and "Open Settings" show
  loginItem->current = LoginItemStatus::requiresApproval;
  model->availabilityController()->refreshLoginItemState();
  model->availabilityController()->setHasAcknowledgedSafetyNotice(true);
  auto* window = app->window();
  window->resize(MacHostWindow::minimumContentWidth, MacHostWindow::minimumContentHeight);
  ASSERT_TRUE(test::pumpUntil([&] { return window->size() == QSize(760, 560); }));
  auto* scroll = find<QScrollArea>("setupColumn");
  find<QToolButton>("diagnosticsToggle")->click();

  for (const char* language : {"en", "ja"}) {
    SCOPED_TRACE(language);
    settings->setString(AppLanguage::storageKey, language);
    test::pumpUntil([&] { return window->rootView()->languageCode() == language; });
    test::pumpEvents();
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "the left column is wider than its room";
    EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());

    // Each control, by name: scrolled into view, wholly inside the column, hit where it
    // is drawn, and doing its job when clicked there.
    QObject round;  // the click counters below live as long as this round
    int toolClicks = 0, cardClicks = 0, buttonClicks = 0;
    QString shownMenu;
    auto countClicks = [&](QWidget* widget) {
      if (auto* card = qobject_cast<CardButton*>(widget))
        QObject::connect(card, &CardButton::clicked, &round, [&] { ++cardClicks; });
      else if (auto* tool = qobject_cast<QToolButton*>(widget))
        QObject::connect(tool, &QToolButton::clicked, &round, [&] { ++toolClicks; });
      else if (auto* button = qobject_cast<QPushButton*>(widget))
        QObject::connect(button, &QPushButton::clicked, &round, [&] { ++buttonClicks; });
    };
    const char* names[] = {"setupGuideButton", "languageMenuButton", "setupGuideLink", "screenRecordingCard",
                           "accessibilityCard", "awayModeEnable", "awayModeTurnOff", "awayModeDuration",
                           "awayModeApproveLoginItem", "codexAgentToggle", "diagnosticsToggle", "testScreenSharing"};
    for (const char* name : names) {
      SCOPED_TRACE(name);
      // "Enable" and "Turn Off" take turns; the second is shown by clicking the first.
      if (std::string(name) == "awayModeTurnOff") {
        ASSERT_TRUE(model->availabilityController()->stayAvailableEnabled());
      }
      // The window coming back to the front reads the real permissions again.
      model->setPermissionsForTesting(false, false);
      auto* widget = find<QWidget>(name);
      ASSERT_TRUE(widget);
      ASSERT_TRUE(widget->isVisible());
      test::pumpEvents();
      scroll->ensureWidgetVisible(widget, 0, 0);
      test::pumpEvents();
      const QRect inViewport(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
      EXPECT_TRUE(scroll->viewport()->rect().contains(inViewport))
          << "at " << inViewport.x() << "," << inViewport.y() << " " << inViewport.width() << "x" << inViewport.height()
          << " in a viewport of " << scroll->viewport()->width();
      QWidget* hit = QApplication::widgetAt(widget->mapToGlobal(widget->rect().center()));
      EXPECT_TRUE(hit == widget || (hit && widget->isAncestorOf(hit))) << (hit ? hit->objectName().toStdString() : "nothing");

      const int before = toolClicks + cardClicks + buttonClicks;
      countClicks(widget);
      if (auto* menuButton = qobject_cast<QToolButton*>(widget); menuButton && menuButton->menu()) {
        // The menu opens in a loop of its own: read it, then close it.
        QTimer::singleShot(300, [&] {
          if (QWidget* popup = QApplication::activePopupWidget()) {
            shownMenu = popup->objectName();
            popup->close();
          }
        });
        clickAtCentre(widget);
        EXPECT_EQ(shownMenu, "languageMenu");
        shownMenu.clear();
      } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        clickAtCentre(widget);
        EXPECT_TRUE(test::pumpUntil([&] { return combo->view()->isVisible(); }));
        combo->hidePopup();
      } else {
        clickAtCentre(widget);
        EXPECT_EQ(toolClicks + cardClicks + buttonClicks, before + 1);
      }
      test::pumpEvents();
      // What a click opened is closed again before the next control.
      if (auto* guide = window->rootView()->setupGuide()) {
        guide->close();
        test::pumpUntil([&] { return window->rootView()->setupGuide() == nullptr; });
      }
      if (std::string(name) == "testScreenSharing") {
        // A real capture started: stop it again.
        EXPECT_TRUE(test::pumpUntil([&] { return model->isStreaming(); }, 5s));
        model->toggleTestScreenSharing();
        EXPECT_TRUE(test::pumpUntil([&] { return !model->isStreaming(); }, 5s));
      }
      if (std::string(name) == "diagnosticsToggle") {
        EXPECT_FALSE(find<QWidget>("diagnosticsContent")->isVisible());
        find<QToolButton>("diagnosticsToggle")->click();  // open again for the test button
      }
    }
    EXPECT_EQ(captureRequests, language == std::string("en") ? 1 : 2);
    EXPECT_FALSE(model->availabilityController()->stayAvailableEnabled());  // "Turn Off" came last
  }
}

TEST_F(MainWindowOnScreenTest, AStillScreenSendsNoFramesWhileTheWindowIsOpen) {
  start();
  ASSERT_TRUE(waitFor([&] { return model->localNetworkPort() != 0; }, 10s));
  model->setPermissionsForTesting(true, true);
  model->toggleTestScreenSharing();  // the real capture of this display, with its encoder
  ASSERT_TRUE(waitFor([&] { return model->isStreaming() && model->sentVideoPacketCount() > 0; }, 10s))
      << model->lastError().value_or("no error") << "; streaming " << model->isStreaming();

  // Whatever starting the stream changed on screen has been sent after a second.
  auto quietCount = [&](std::chrono::milliseconds settle, std::chrono::milliseconds interval) {
    runFor(settle);
    const auto before = model->sentVideoPacketCount();
    runFor(interval);
    return model->sentVideoPacketCount() - before;
  };
  EXPECT_EQ(quietCount(1500ms, 3000ms), 0) << "frames sent while nothing changed";

  // A real change still goes out at once.
  const auto before = model->sentVideoPacketCount();
  find<QToolButton>("diagnosticsToggle")->click();
  EXPECT_TRUE(waitFor([&] { return model->sentVideoPacketCount() > before; }, 3s));

  // With the diagnostics open the frame counter is on screen: shown at most once a
  // second, it costs at most a frame a second.
  EXPECT_LE(quietCount(1500ms, 4000ms), 6);

  model->toggleTestScreenSharing();
  EXPECT_TRUE(waitFor([&] { return !model->isStreaming(); }, 5s));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// A display that cannot be captured: the Screen Recording card and "Test Screen Sharing"
// name the cause in both languages, and the card offers no settings page, which no desktop
// has for an X server's extensions.
TEST_F(MainWindowOnScreenTest, ADisplayThatCannotBeCapturedSaysWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> serverArguments;  // empty: no X server at all
    std::string_view text;
  };
  const Case cases[] = {
      {"without MIT-SHM", {"-extension", "MIT-SHM"}, text::captureNoSharedMemory},
      {"without DAMAGE", {"-extension", "DAMAGE"}, text::captureNoDamage},
      {"no X server", {}, text::captureNoDisplay},
      // A Wayland display takes the portal road, whose reasons its own tests check.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test::PrivateXServer> server;
    std::string display = ":" + std::to_string(900 + ::getpid() % 50);  // nothing listens there
    if (!c.serverArguments.empty()) {
      server = std::make_unique<test::PrivateXServer>("1280x720x24", c.serverArguments);
      ASSERT_TRUE(server->ok());
      display = server->display();
    }
    start({"tessary-host"}, display);
    EXPECT_FALSE(model->screenPermissionGranted());
    ASSERT_TRUE(model->screenCaptureProblem());
    for (const char* language : {"en", "ja"}) {
      settings->setString(AppLanguage::storageKey, language);
      test::pumpEvents();
      const AppLanguage lang = AppLanguage::fromRawValue(language).value_or(AppLanguage::english);
      const QString expected = MainBundle::localized(lang, c.text);
      auto* problem = find<QLabel>("screenRecordingCardProblem");
      EXPECT_TRUE(problem->isVisible()) << language;
      EXPECT_EQ(problem->text(), expected) << language;
      EXPECT_FALSE(find<QLabel>("screenRecordingCardAction")->isVisible()) << "no settings to open";
      // The card still checks again when clicked, and the cause stays.
      find<CardButton>("screenRecordingCard")->click();
      test::pumpEvents();
      EXPECT_EQ(find<QLabel>("screenRecordingCardProblem")->text(), expected);
      // The setup guide's screen-recording step names it too, with no button to a settings page.
      find<QToolButton>("setupGuideButton")->click();
      MacSetupGuideView* guide = nullptr;
      ASSERT_TRUE(waitFor([&] { return (guide = app->window()->rootView()->setupGuide()) && guide->isVisible(); }, 5s));
      EXPECT_TRUE(guide->findChild<QLabel*>(QStringLiteral("guideStepDetail5"))->text().contains(expected));
      EXPECT_FALSE(guide->findChild<QPushButton*>(QStringLiteral("guideStepButton5"))->isVisible());
      EXPECT_TRUE(guide->findChild<QPushButton*>(QStringLiteral("guideStepButton6"))->isVisible());
      guide->close();
      ASSERT_TRUE(waitFor([&] { return app->window()->rootView()->setupGuide() == nullptr; }, 5s));
      // The test capture names the same cause in its alert.
      find<QPushButton>("testScreenSharing")->click();
      ASSERT_TRUE(test::pumpUntil([&] { return model->lastError().has_value(); }));
      EXPECT_EQ(*model->lastError(), std::string(c.text));
      QMessageBox* alert = nullptr;
      ASSERT_TRUE(waitFor(
          [&] {
            alert = nullptr;
            for (auto* box : app->window()->findChildren<QMessageBox*>(QStringLiteral("errorAlert")))
              if (box->isVisible()) alert = box;
            return alert != nullptr;
          },
          5s))
          << app->window()->findChildren<QMessageBox*>().size() << " boxes; window visible "
          << app->window()->isVisible();
      EXPECT_EQ(alert->text(), expected) << language;
      EXPECT_FALSE(alert->text().contains(QStringLiteral("CaptureError")));
      alert->reject();
      ASSERT_TRUE(test::pumpUntil([&] { return !model->lastError(); }));
      EXPECT_FALSE(model->isStreaming());
    }
    app.reset();
    model.reset();
    test::pumpEvents();
  }
}

}  // namespace
}  // namespace tessary
