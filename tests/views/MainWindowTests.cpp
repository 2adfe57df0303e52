// The main window, its alerts, the setup guide, the Away Mode card and the menu, as real
// widgets on the X display, over a design-preview model.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>

#include "Tessary/app/MacHostMenuBarView.hpp"
#include "Tessary/app/MacHostWindow.hpp"
#include "Tessary/app/TessaryHostApp.hpp"
#include "Tessary/views/MacSetupGuideView.hpp"
#include "Tessary/views/MainBundle.hpp"
#include "Tessary/views/OutsideReadyCard.hpp"
#include "Tessary/views/RoundedPanel.hpp"
#include "Tessary/views/SymbolLabel.hpp"
#include "TessaryCore/foundation/SettingsKeys.hpp"
#include "TessaryCore/localization/TextKeys.hpp"
#include "tests/support/QtTestApplication.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/views/ViewTestSupport.hpp"

namespace tessary {
namespace {

// The length is passed along because a string_view need not end in a null byte.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
QString ja(std::string_view key) { return MainBundle::localized(AppLanguage::japanese, key); }

// Gives each test its own preview model and an application built over it, driven as a user would
// through clicks and key events. Widgets are looked up by object name under the main window; the
// tray menu is reached through app->menuBar() instead. A test changes the model, the stored
// settings or the preview clock and then reads what the widgets show.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the application object is created, because Qt ends the process when its
    // platform plugin finds no display.
    TESSARY_REQUIRE_SERVICE(test::xDisplayAvailable(), "X display (run under scripts/test-services)");
    test::qtApplication();
    preview = std::make_unique<test::PreviewModel>();
    MacHostRootView::Options options;
    // "--developer-tools" is here so that the diagnostics test can expect the developer endpoint
    // row.
    options.arguments = std::vector<std::string>{"tessary-host", "--design-preview", "--developer-tools"};
    // A pointer into preview, so preview has to outlive the application. Tests move this clock by
    // hand to age the Away Mode countdown.
    options.clock = &preview->clock;
    // Stands in for the system's permission request. It reads captureAnswer when it is called, not
    // when the application is built, so a test can change the answer between two clicks.
    options.requestScreenCaptureAccess = [this] {
      ++captureRequests;
      return captureAnswer;
    };
    app = std::make_unique<TessaryHostApp>(*preview->model, std::move(options));
    // A child widget reports isVisible() only while its window is shown too, so the visibility
    // checks in the tests depend on this wait.
    test::pumpUntil([this] { return app->window()->isVisible(); });
  }
  void TearDown() override {
    // The application goes first because its options point at the clock inside preview and it was
    // built over preview's model. The last call then runs queued events before the next test
    // starts.
    app.reset();
    preview.reset();
    test::pumpEvents();
  }

  MacHostModel& model() { return *preview->model; }
  // Searches all descendants of the main window by name and type, so QWidget matches a widget of
  // whatever class. Hidden widgets are found as well, which lets a test tell "built but hidden"
  // from "missing". A missing name is recorded as a failure here, with the name, and null is
  // returned.
  template <class T>
  T* find(const char* name) {
    T* widget = app->window()->findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(widget) << name;
    return widget;
  }
  // Returns an empty string for a missing label, so the caller's comparison still runs after the
  // failure that find has recorded.
  QString labelText(const char* name) {
    auto* label = find<QLabel>(name);
    return label ? label->text() : QString();
  }
  SymbolLabel* symbolLabel(const char* name) { return find<SymbolLabel>(name); }
  // Goes through the boxes of that name and skips hidden ones, so a box that is dismissed but
  // still a child of the window does not count as shown.
  QMessageBox* visibleBox(const char* name) {
    for (auto* box : app->window()->findChildren<QMessageBox*>(QString::fromLatin1(name)))
      if (box->isVisible()) return box;
    return nullptr;
  }

  // Declared before app: members are destroyed in reverse order, so app would still go first
  // without TearDown.
  std::unique_ptr<test::PreviewModel> preview;
  std::unique_ptr<TessaryHostApp> app;
  // Counts calls of the permission request. Tests compare it with a value taken just before a
  // click, so calls made earlier do not matter.
  int captureRequests = 0;
  bool captureAnswer = true;
};

TEST_F(MainWindowTest, WindowIsTheDarkMainWindowWithTheModelsTexts) {
  auto* window = app->window();
  EXPECT_EQ(window->objectName(), "main");
  EXPECT_EQ(window->windowTitle(), "Tessary");
  // These are lower bounds, and the same 760 by 560 is the smallest size that openingGeometry
  // gives in the size test below.
  EXPECT_GE(window->minimumWidth(), 760);
  EXPECT_GE(window->minimumHeight(), 560);
  // Lightness runs from 0 to 255. A bound is used instead of an exact colour, so the shade may
  // change as long as the window stays dark.
  EXPECT_LT(window->palette().color(QPalette::Window).lightness(), 80);
  EXPECT_EQ(labelText("macName"), "Mac mini");
  EXPECT_EQ(symbolLabel("connectedPhone")->text(), "Connected to iPhone");
  EXPECT_EQ(symbolLabel("connectedPhone")->tint(), Tint::green);
  // No payload in the preview: the card waits for one and still offers a fresh code.
  EXPECT_TRUE(find<QWidget>("qrPreparing")->isVisible());
  // find succeeds on hidden widgets, so these two lines require the card and the copy button to
  // exist but not to show.
  EXPECT_FALSE(find<QWidget>("qrCard")->isVisible());
  EXPECT_FALSE(find<QPushButton>("copyPairingCode")->isVisible());
  EXPECT_TRUE(find<QPushButton>("refreshCode")->isVisible());
  EXPECT_EQ(labelText("qrPreparingLabel"), "Preparing QR code…");
  EXPECT_EQ(labelText("iCloudStatus"), "Mac mini is ready");
  // Every text the window shows is plain text, whatever it holds.
  for (auto* label : window->findChildren<QLabel*>()) {
    if (label->text().isEmpty()) continue;
    // QLabel starts with Qt::AutoText, which renders text that looks like HTML as rich text. A
    // label passes only if its format was set to plain text explicitly, so a new label in the
    // window needs that call too.
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  }
}

// Runs through the four combinations in one window, so each row also checks that the widgets leave
// the state of the row before.
TEST_F(MainWindowTest, PermissionCombinationsShowTheirCards) {
  struct Case {
    bool screen, accessibility;
    const char* badge;
    bool guideLink;
    const char* screenAction;
    const char* accessibilityAction;
    const char* screenSymbol;
    const char* accessibilitySymbol;
  } cases[] = {
      {true, true, "Ready", false, "Manage", "Manage", "checkmark.circle.fill", "checkmark.circle.fill"},
      {true, false, "Finish setup", true, "Manage", "Open Settings", "checkmark.circle.fill", "exclamationmark.circle"},
      {false, true, "Finish setup", true, "Open Settings", "Manage", "exclamationmark.circle", "checkmark.circle.fill"},
      {false, false, "Finish setup", true, "Open Settings", "Open Settings", "exclamationmark.circle",
       "exclamationmark.circle"},
  };
  for (const auto& c : cases) {
    // The two action texts together differ in every row, so a failure names its row, for example
    // "Manage/Open Settings" for the second.
    SCOPED_TRACE(std::string(c.screenAction) + "/" + c.accessibilityAction);
    // Nothing pumps events between this call and the checks, so the window has to be up to date by
    // the time the call returns.
    model().setPermissionsForTesting(c.screen, c.accessibility);
    const bool ready = c.screen && c.accessibility;
    EXPECT_EQ(symbolLabel("statusBadge")->text(), c.badge);
    EXPECT_EQ(symbolLabel("statusBadge")->tint(), ready ? Tint::green : Tint::orange);
    // In English the text key is itself the shown text, so the key can be compared directly;
    // Japanese needs the lookup in ja().
    EXPECT_EQ(labelText("statusSentence"), q(ready ? text::permissionsReadySentence : text::permissionsNeededSentence));
    EXPECT_EQ(find<QWidget>("setupGuideLink")->isVisible(), c.guideLink);
    EXPECT_EQ(labelText("screenRecordingCardAction"), c.screenAction);
    EXPECT_EQ(labelText("accessibilityCardAction"), c.accessibilityAction);
    // The label publishes the name of its drawing as a property, which can be compared where the
    // drawn pixels could not.
    EXPECT_EQ(find<QLabel>("screenRecordingCardSymbol")->property("symbol").toString(), c.screenSymbol);
    EXPECT_EQ(find<QLabel>("accessibilityCardSymbol")->property("symbol").toString(), c.accessibilitySymbol);
    // The Away Mode card is told whether both are granted.
    EXPECT_EQ(find<SymbolLabel>("awayModeReadyPermissions")->symbol(), ready ? "checkmark.circle.fill" : "circle");
  }
}

TEST_F(MainWindowTest, ScreenRecordingCardAsksAgainAndStoresTheAnswer) {
  // The refusal comes first, then a grant, then a click on a card that already reads as granted.
  // The third round shows that "Manage" still makes a request instead of relying on the stored
  // answer.
  for (bool answer : {false, true, true}) {
    captureAnswer = answer;
    int before = captureRequests;
    find<CardButton>("screenRecordingCard")->click();
    EXPECT_EQ(captureRequests, before + 1);
    EXPECT_EQ(model().screenPermissionGranted(), answer);
  }
}

TEST_F(MainWindowTest, SwitchingTheLanguageRerendersWindowAndMenuAndStoresIt) {
  // The button and its actions are fetched once and used after every switch, so a redraw has to
  // update them in place and not replace them.
  auto* menuButton = find<QToolButton>("languageMenuButton");
  QAction* japanese = menuButton->menu()->findChild<QAction*>("language-ja");
  QAction* english = menuButton->menu()->findChild<QAction*>("language-en");
  ASSERT_TRUE(japanese && english);
  // Each language is listed under its own name, readable to someone who cannot read the current
  // language.
  EXPECT_EQ(japanese->text(), "日本語");
  EXPECT_EQ(english->text(), "English");
  QMenu* trayMenu = app->menuBar()->menu();
  // Looks the action up at each call, so the same helper reads the text before and after a switch.
  auto menuText = [&](const char* name) { return trayMenu->findChild<QAction*>(name)->text(); };

  japanese->trigger();
  // Checked before events are pumped: the choice must be stored by the time trigger() returns,
  // while the redraw may follow later.
  EXPECT_EQ(preview->settings->stringValue("app-language"), "ja");
  // Only the badge is waited for. The window texts checked after it get no wait of their own, so
  // they must change in the same redraw.
  ASSERT_TRUE(test::pumpUntil([&] { return symbolLabel("statusBadge")->text() == ja(text::ready); }));
  // If the lookup fell back to the key, ja(text::ready) would be "Ready" and the wait above would
  // succeed before anything was redrawn. This line rules that out.
  EXPECT_NE(ja(text::ready), "Ready");
  EXPECT_EQ(menuButton->text(), "Language / 言語: 日本語");
  EXPECT_EQ(labelText("screenRecordingCardTitle"), ja(text::screenRecording));
  EXPECT_EQ(find<QPushButton>("refreshCode")->text(), ja(text::refreshCode));
  EXPECT_EQ(find<QLabel>("awayModeTitle")->text(), ja(text::prepareForAwayAccess));
  // QString::replace changes every occurrence, so both placeholders of the counters line become 0,
  // the counts the preview starts with.
  EXPECT_EQ(labelText("counters"), ja(text::countersLineFormat).replace("%@", "0"));
  EXPECT_EQ(app->window()->windowTitle(), ja(text::appName));
  // The tray menu gets its own wait because it may be redrawn at a different moment from the
  // window.
  ASSERT_TRUE(test::pumpUntil([&] { return menuText("openTessary") == ja(text::openTessary); }));
  EXPECT_EQ(menuText("toggleStreaming"), ja(text::startStreaming));
  EXPECT_EQ(menuText("quit"), ja(text::quit));
  EXPECT_NE(menuText("openTessary"), "Open Tessary");

  english->trigger();
  EXPECT_EQ(preview->settings->stringValue("app-language"), "en");
  ASSERT_TRUE(test::pumpUntil([&] { return symbolLabel("statusBadge")->text() == "Ready"; }));
  ASSERT_TRUE(test::pumpUntil([&] { return menuText("openTessary") == "Open Tessary"; }));

  // A stored code other than exactly "ja" is English everywhere.
  preview->settings->setString("app-language", "JA");
  ASSERT_TRUE(test::pumpUntil([&] { return menuButton->text() == "Language / 言語: English"; }));
  EXPECT_EQ(symbolLabel("statusBadge")->text(), "Ready");
  EXPECT_EQ(menuText("openTessary"), "Open Tessary");
}

// Takes the alert from the model's error to the dismissed box. Setting the error opens the box,
// and dismissing the box clears the error, which makes room for the next one.
TEST_F(MainWindowTest, ErrorAlertShowsMarkupLiterallyAndClearsTheErrorWhenDismissed) {
  const std::string error = "LAN host could not start: <b>x</b> & <img src=\"/etc/passwd\">";
  // The second round sets the same text again. It must open a new alert, so a text that was
  // dismissed may not be remembered as already shown.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    model().setLastError(error);
    QMessageBox* box = nullptr;
    // The box is assigned inside the condition, so the pointer used below is the one that was
    // visible when the wait ended.
    ASSERT_TRUE(test::pumpUntil([&] { return (box = visibleBox("errorAlert")) != nullptr; }));
    EXPECT_EQ(box->windowTitle(), "Tessary");
    EXPECT_EQ(box->text(), q(error));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    // This is the object name Qt gives the label inside a QMessageBox. Reading it checks the label
    // that is actually drawn, in addition to the format set on the box.
    auto* shown = box->findChild<QLabel*>("qt_msgbox_label");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->textFormat(), Qt::PlainText);
    EXPECT_TRUE(shown->text().contains("<b>x</b>"));
    auto* ok = box->findChild<QPushButton*>("errorAlertOK");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->text(), "OK");
    ok->click();
    // Both halves are needed before the next round: with the old box still visible, visibleBox
    // would return it in place of the new alert.
    EXPECT_TRUE(test::pumpUntil([&] { return !model().lastError() && !visibleBox("errorAlert"); }));
  }
  // Escape dismisses it too.
  model().setLastError("Screen capture failed: busy");
  QMessageBox* box = nullptr;
  ASSERT_TRUE(test::pumpUntil([&] { return (box = visibleBox("errorAlert")) != nullptr; }));
  // sendEvent delivers at once and does not take ownership, so the event can live on the stack;
  // postEvent would need one from the heap.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(box, &escape);
  EXPECT_TRUE(test::pumpUntil([&] { return !model().lastError(); }));
}

TEST_F(MainWindowTest, SetupGuideShowsLivePermissionStatesAndClosesWithEscape) {
  model().setPermissionsForTesting(false, false);
  // The link is offered only while a permission is missing, so both are withdrawn above before it
  // is used as an opener.
  ASSERT_TRUE(find<QWidget>("setupGuideLink")->isVisible());
  // The toolbar button and the link must lead to the same guide. They are different widget
  // classes, and find matches on the class, hence the branch.
  for (const char* opener : {"setupGuideButton", "setupGuideLink"}) {
    SCOPED_TRACE(opener);
    if (std::string(opener) == "setupGuideButton")
      find<QToolButton>(opener)->click();
    else
      find<CardButton>(opener)->click();
    MacSetupGuideView* guide = nullptr;
    // setupGuide() is null while no guide is open, so the condition tests the pointer before it
    // asks for visibility.
    ASSERT_TRUE(test::pumpUntil([&] { return (guide = app->window()->rootView()->setupGuide()) && guide->isVisible(); }));
    EXPECT_GE(guide->minimumWidth(), 620);
    EXPECT_GE(guide->minimumHeight(), 620);
    // Inside the screen's available area, title bar included.
    const QRect available = guide->screen()->availableGeometry();
    // geometry() leaves out the window frame. Moving the top edge up by decorationAllowance adds
    // the room a title bar needs, and that larger rectangle has to fit the screen.
    EXPECT_TRUE(available.contains(guide->geometry().adjusted(0, -MacSetupGuideView::decorationAllowance, 0, 0)))
        << guide->geometry().y() << "+" << guide->geometry().height() << " in " << available.height();
    auto child = [&](const QString& name) { return guide->findChild<QWidget*>(name); };
    auto symbol = [&](int step) { return child(QStringLiteral("guideStepSymbol%1").arg(step))->property("symbol").toString(); };
    // Returns null for a step without a button, which the loop below uses to check that only steps
    // 5 and 6, the two permission steps, have one.
    auto button = [&](int step) { return guide->findChild<QPushButton*>(QStringLiteral("guideStepButton%1").arg(step)); };
    for (int step = 1; step <= 7; ++step) {
      EXPECT_EQ(qobject_cast<QLabel*>(child(QStringLiteral("guideStepNumber%1").arg(step)))->text(), QString::number(step));
      EXPECT_EQ(button(step) != nullptr, step == 5 || step == 6) << step;
    }
    EXPECT_EQ(symbol(5), "rectangle.inset.filled.and.person.filled");
    EXPECT_EQ(symbol(6), "accessibility");
    EXPECT_EQ(button(5)->text(), "Open Settings");
    // The tint is kept in a property as a plain integer, so the enum is converted for the
    // comparison.
    EXPECT_EQ(button(5)->property("tint").toInt(), int(Tint::blue));

    // A permission granted while the guide is open shows at once.
    model().setPermissionsForTesting(true, false);
    // Read without pumping events: the open guide has to follow the model within the call that
    // changes it. Step 6 must stay as it was, since only screen recording was granted.
    EXPECT_EQ(symbol(5), "checkmark.circle.fill");
    EXPECT_EQ(button(5)->text(), "Allowed");
    EXPECT_EQ(button(5)->property("tint").toInt(), int(Tint::gray));
    EXPECT_EQ(symbol(6), "accessibility");
    EXPECT_EQ(button(6)->text(), "Open Settings");
    // "Allowed" still runs the request.
    int before = captureRequests;
    button(5)->click();
    EXPECT_EQ(captureRequests, before + 1);

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(guide, &escape);
    // Waits for the pointer to be null again, not merely for a hidden guide, so the second opener
    // has to create or show one itself.
    EXPECT_TRUE(test::pumpUntil([&] { return app->window()->rootView()->setupGuide() == nullptr; }));
    // Screen recording was granted during this round. Without the reset, the next round would find
    // the checkmark on step 5 where it expects the step's own symbol.
    model().setPermissionsForTesting(false, false);
  }
}

TEST_F(MainWindowTest, AwayModeCardTurnsOnAfterTheNoticeCountsDownAndTurnsOff) {
  // These pointers are used from the first state to the last, so the card must show and hide its
  // widgets and not rebuild them.
  auto* enable = find<QPushButton>("awayModeEnable");
  auto* turnOff = find<QPushButton>("awayModeTurnOff");
  auto* controller = model().availabilityController();
  EXPECT_EQ(find<QLabel>("awayModeTitle")->text(), "Prepare for away access");
  EXPECT_TRUE(enable->isVisible());
  EXPECT_FALSE(turnOff->isVisible());
  EXPECT_FALSE(find<QLabel>("awayModeCountdown")->isVisible());

  // First "Enable": the notice; "Cancel" leaves everything as it was.
  enable->click();
  QMessageBox* notice = nullptr;
  ASSERT_TRUE(test::pumpUntil([&] { return (notice = visibleBox("safetyNotice")) != nullptr; }));
  EXPECT_EQ(notice->text(), "Away Mode keeps this Mac unlocked");
  notice->findChild<QPushButton*>("safetyNoticeCancel")->click();
  // The first notice must be gone before "Enable" is clicked again, or visibleBox could return it
  // for the second one.
  test::pumpUntil([&] { return !visibleBox("safetyNotice"); });
  EXPECT_FALSE(controller->stayAvailableEnabled());
  // Cancelling must not count as having read the notice; that is why the next click has to show it
  // again.
  EXPECT_FALSE(controller->hasAcknowledgedSafetyNotice());

  enable->click();
  ASSERT_TRUE(test::pumpUntil([&] { return (notice = visibleBox("safetyNotice")) != nullptr; }));
  notice->findChild<QPushButton*>("safetyNoticeConfirm")->click();
  ASSERT_TRUE(test::pumpUntil([&] { return controller->stayAvailableEnabled(); }));
  EXPECT_TRUE(controller->hasAcknowledgedSafetyNotice());
  EXPECT_EQ(preview->settings->boolValue("away-mode-safety-notice-acknowledged"), true);
  // Compares the whole list of calls: turning on registers the login item exactly once and does
  // nothing else to it.
  EXPECT_EQ(preview->loginItem->calls, std::vector<std::string>{"register"});
  EXPECT_EQ(find<QLabel>("awayModeTitle")->text(), "Away Mode Active");
  EXPECT_TRUE(turnOff->isVisible());
  EXPECT_FALSE(enable->isVisible());
  EXPECT_EQ(find<QLabel>("awayModeSymbol")->property("symbol").toString(), "checkmark.shield.fill");
  auto* countdown = find<QLabel>("awayModeCountdown");
  EXPECT_TRUE(countdown->isVisible());
  // The preview clock has not moved since the click, so the full twelve hours remain.
  EXPECT_EQ(countdown->text(), "Ends in 12h 0m");

  // The countdown is redrawn every minute.
  auto* tick = app->window()->findChild<QTimer*>("awayModeCountdownTimer");
  ASSERT_TRUE(tick);
  EXPECT_TRUE(tick->isActive());
  // The interval is in milliseconds, so the timer fires once a minute, which is also the smallest
  // step the text shows.
  EXPECT_EQ(tick->interval(), 60'000);
  preview->clock.advance(9 * 3600 + 55 * 60);
  // Moving the preview clock does not make a QTimer fire, so the redraw is called directly. Of
  // 12h, 9h 55m have passed, which leaves 2h 5m.
  app->window()->rootView()->awayModeCard()->refreshCountdown();
  EXPECT_EQ(countdown->text(), "Ends in 2h 5m");
  // After 2h 4m 30s more, 30 seconds are left. Minutes are rounded down, so this reads 0m, and the
  // hours are left out once they are zero.
  preview->clock.advance(2 * 3600 + 4 * 60 + 30);
  app->window()->rootView()->awayModeCard()->refreshCountdown();
  EXPECT_EQ(countdown->text(), "Ends in 0m");

  // A duration chosen while on moves the end.
  auto* duration = find<QComboBox>("awayModeDuration");
  // Finds the entry by its stored enum value, so the order of the entries in the list may change.
  int untilOff = duration->findData(int(AwayModeDuration::untilTurnedOff));
  duration->setCurrentIndex(untilOff);
  // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so the
  // signal is sent by hand. The text must then change without a call to refreshCountdown.
  emit duration->activated(untilOff);
  EXPECT_EQ(controller->selectedDuration(), AwayModeDuration::untilTurnedOff);
  EXPECT_EQ(countdown->text(), "Until turned off");

  // "Turn Off" ends it and leaves the login item; the next "Enable" skips the notice.
  turnOff->click();
  EXPECT_FALSE(controller->stayAvailableEnabled());
  EXPECT_FALSE(countdown->isVisible());
  // Still the single "register" from before: turning Away Mode off must not unregister the login
  // item.
  EXPECT_EQ(preview->loginItem->calls, std::vector<std::string>{"register"});
  enable->click();
  // Gives a notice the chance to open before the next line checks that there is none.
  test::pumpEvents();
  EXPECT_FALSE(visibleBox("safetyNotice"));
  EXPECT_TRUE(controller->stayAvailableEnabled());
}

TEST_F(MainWindowTest, DiagnosticsRowsAndMenuFollowTheModel) {
  auto* diagnostics = find<QWidget>("diagnosticsContent");
  EXPECT_FALSE(diagnostics->isVisible());  // collapsed at first
  find<QToolButton>("diagnosticsToggle")->click();
  EXPECT_TRUE(diagnostics->isVisible());
  EXPECT_EQ(symbolLabel("listenerStatus")->text(), "Ready for secure connections");
  EXPECT_EQ(symbolLabel("internetStatus")->text(), "Internet: Ready");
  // The section is expanded by now, so a hidden row here is hidden for its own reason and not
  // because its parent is collapsed.
  EXPECT_FALSE(find<QLabel>("internetDetail")->isVisible());
  EXPECT_FALSE(find<QLabel>("internetMetrics")->isVisible());
  EXPECT_EQ(labelText("counters"), "Frames 0 · Inputs 0");
  EXPECT_TRUE(find<QLabel>("developerEndpoint")->isVisible());
  EXPECT_EQ(labelText("developerEndpoint"), "Developer endpoint 49220");
  EXPECT_EQ(find<QPushButton>("testScreenSharing")->text(), "Test Screen Sharing");

  auto* menu = app->menuBar()->menu();
  EXPECT_EQ(menu->findChild<QAction*>("openTessary")->text(), "Open Tessary");
  EXPECT_EQ(menu->findChild<QAction*>("toggleStreaming")->text(), "Start streaming");
  EXPECT_EQ(menu->findChild<QAction*>("quit")->text(), "Quit");
  EXPECT_EQ(app->menuBar()->symbol(), "link");
  EXPECT_FALSE(app->menuBar()->trayIcon()->icon().isNull());
  // Without a tray (plain Xvfb) closing the window quits; with one the program stays.
  EXPECT_EQ(QApplication::quitOnLastWindowClosed(), !QSystemTrayIcon::isSystemTrayAvailable());

  // "Open Tessary" brings a closed window back.
  QApplication::setQuitOnLastWindowClosed(false);
  // With quitting on the last closed window switched off just above, close() leaves the
  // application running, and the window object must survive to be shown again.
  app->window()->close();
  EXPECT_FALSE(app->window()->isVisible());
  menu->findChild<QAction*>("openTessary")->trigger();
  EXPECT_TRUE(test::pumpUntil([&] { return app->window()->isVisible(); }));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// The preview is inert: neither the diagnostics button nor the menu starts a capture.
TEST_F(MainWindowTest, TheDesignPreviewStartsNoCapture) {
  find<QToolButton>("diagnosticsToggle")->click();
  // The variable shares its name with the test namespace. The test::pumpUntil call below still
  // works, because a name before :: is looked up among namespaces and types only.
  auto* test = find<QPushButton>("testScreenSharing");
  test->click();
  app->menuBar()->menu()->findChild<QAction*>("toggleStreaming")->trigger();
  // The condition is never true, so events run for the whole half second. A capture or an error
  // that starts late would show up in the checks that follow.
  test::pumpUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_FALSE(model().captureController().isStreaming());
  EXPECT_FALSE(model().isStreaming());
  EXPECT_EQ(test->text(), "Test Screen Sharing");
  EXPECT_FALSE(model().lastError());
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// Needs neither the fixture nor a display, because openingGeometry is a static function from one
// rectangle to another.
TEST(TessaryHostApp, OpensAtASizeThatFitsTheScreensAvailableArea) {
  // On 1920x1080, x is (1920 - 1040) / 2 = 440 and y is (1080 - 860) / 2 = 110. On 1366x768 the
  // full height does not fit, so 40 pixels stay free at the top and 768 - 40 = 728 remain. With a
  // panel the area starts at 27, so y is 27 + 40 = 67 and the height 741 - 40 = 701.
  struct Case {
    QRect available;
    QRect expected;
  } cases[] = {
      {QRect(0, 0, 1920, 1080), QRect(440, 110, 1040, 860)},  // room to spare: the preferred size, centred
      {QRect(0, 0, 1366, 768), QRect(163, 40, 1040, 728)},    // a laptop: as tall as fits below a title bar
      {QRect(0, 27, 1366, 741), QRect(163, 67, 1040, 701)},   // with a panel at the top
      {QRect(1920, 0, 1280, 1024), QRect(2040, 82, 1040, 860)},  // a second screen
      {QRect(0, 0, 760, 560), QRect(0, 0, 760, 560)},         // the minimum, never less, never off the area
      {QRect(0, 0, 640, 480), QRect(0, 0, 760, 560)},
  };
  for (const auto& c : cases) {
    const QRect got = TessaryHostApp::openingGeometry(c.available);
    EXPECT_EQ(got, c.expected) << c.available.width() << "x" << c.available.height() << " -> " << got.x() << ","
                               << got.y() << " " << got.width() << "x" << got.height();
    // In the 640x480 row the window keeps its minimum size and is larger than the area, so being
    // contained is required only where the minimum fits.
    if (c.available.width() >= 760 && c.available.height() >= 560) {
      EXPECT_TRUE(c.available.contains(got));
    }
  }
}

TEST_F(MainWindowTest, TheWindowOpensWithinTheScreen) {
  // The fixture's window, opened by the application on this display.
  app.reset();
  test::pumpEvents();
  MacHostRootView::Options options;
  options.arguments = std::vector<std::string>{"tessary-host", "--design-preview"};
  // Reuses the fixture's model with fresh options, without the preview clock and the permission
  // callback.
  app = std::make_unique<TessaryHostApp>(*preview->model, std::move(options));
  ASSERT_TRUE(test::pumpUntil([this] { return app->window()->isVisible(); }));
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  // frameGeometry() includes the title bar that a window manager adds, while geometry() in the
  // next line covers the content alone, which is what openingGeometry describes.
  EXPECT_TRUE(available.contains(app->window()->frameGeometry()));
  EXPECT_EQ(app->window()->geometry(), TessaryHostApp::openingGeometry(available));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

TEST(SetupGuideGeometry, TheGuideFitsTheScreenItOpensOn) {
  // The parent is the main window's rectangle. In the 1280x720 row it reaches past the right and
  // bottom edges, so centring on it alone would push the guide off the screen.
  struct Case {
    const char* name;
    QRect available, parent;
  } cases[] = {
      {"1920x1080", QRect(0, 0, 1920, 1052), QRect(440, 110, 1040, 860)},
      {"1366x768 with a top panel", QRect(0, 28, 1366, 740), QRect(163, 28, 1040, 740)},
      {"1366x768 with a bottom panel", QRect(0, 0, 1366, 728), QRect(0, 0, 1040, 728)},
      {"1280x720, parent off to the side", QRect(0, 0, 1280, 720), QRect(900, 400, 1040, 700)},
      {"a second screen to the right", QRect(1920, 0, 1366, 768), QRect(2000, 10, 1040, 740)},
  };
  for (const auto& c : cases) {
    // The result leaves out the title bar, so the containment check adds the allowance above it,
    // as the test with the real guide does.
    const QRect frame = MacSetupGuideView::openingGeometry(c.available, c.parent);
    EXPECT_TRUE(c.available.contains(frame.adjusted(0, -MacSetupGuideView::decorationAllowance, 0, 0)))
        << c.name << ": " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    // The guide keeps its preferred size unless the area is smaller. Only the height gives up the
    // allowance, because the title bar takes its room from the top.
    EXPECT_EQ(frame.width(), std::min(MacSetupGuideView::preferredWidth, c.available.width())) << c.name;
    EXPECT_EQ(frame.height(), std::min(MacSetupGuideView::preferredHeight,
                                       c.available.height() - MacSetupGuideView::decorationAllowance))
        << c.name;
  }
  // Centred on the main window when there is room.
  EXPECT_EQ(MacSetupGuideView::openingGeometry(QRect(0, 0, 1920, 1052), QRect(440, 110, 1040, 860)).center(),
            QRect(440, 110, 1040, 860).center());
}

}  // namespace
}  // namespace tessary
