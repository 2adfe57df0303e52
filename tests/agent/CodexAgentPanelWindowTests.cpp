// The agent panel in the real main window on the X display, over the real host model,
// with the fake app-server as Codex: the card, the folder chooser driven like a user,
// a whole session with its approvals answered, stopping, and the same in Japanese.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QFileDialog>
#include <QLineEdit>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>

#include <fstream>

#include "Tessary/agent/CodexAgentPanel.hpp"
#include "Tessary/agent/CodexAgentPanelContent.hpp"
#include "Tessary/app/MacHostMenuBarView.hpp"
#include "Tessary/app/MacHostWindow.hpp"
#include "Tessary/app/TessaryHostApp.hpp"
#include "Tessary/views/BoundedTextLabel.hpp"
#include "Tessary/views/MainBundle.hpp"
#include "Tessary/views/OutsideReadyCard.hpp"
#include "tests/agent/AgentHostSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds a fresh host model and app window for each windowed test, then drives the panel by
// clicking its widgets and sending key events, looking each widget up by object name. Input goes
// in through the editor, buttons and chooser; results are read back from label text and tint, from
// the controller, and from the files the fake server leaves in the project folder. Scripts written
// to that folder before a start decide what the fake sends and which answers it expects. Changes
// that come from the child process are awaited with spinUntil, which keeps the event loop turning,
// while the effects of a click are mostly checked at once. The last test needs no window and
// checks the plain functions that choose symbols, tints and texts.
class AgentPanelWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::xDisplayAvailable(), "X display (run under scripts/test-services)");
    host = std::make_unique<test::AgentHost>();
    host->start(true, true);
    MacHostRootView::Options options;
    options.arguments = std::vector<std::string>{"tessary-host"};
    options.requestScreenCaptureAccess = [] { return true; };
    app = std::make_unique<TessaryHostApp>(*host->model, std::move(options));
    test::spinUntil([this] { return app->window()->isVisible(); }, 5s);
    panel = app->window()->findChild<CodexAgentPanel*>(QStringLiteral("codexAgentPanel"));
    ASSERT_TRUE(panel);
    // Records the header text at the moment of each phase change, so phases too short for a
    // polling loop to see are still kept. It is connected after the panel exists and relies on the
    // label already showing the new phase when it runs.
    QObject::connect(controller(), &CodexAppServerController::phaseChanged, [this] {
      headerPhases.push_back(label("codexAgentPhase")->text());
    });
  }
  // The app was built on a reference to the host's model, so it has to go before the host. If
  // SetUp stopped early the pointers may be null, and resetting those does nothing.
  void TearDown() override {
    app.reset();
    host.reset();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }

  CodexAppServerController* controller() { return host->model->codexController(); }
  template <class T>
  T* find(const char* name) {
    // The search covers the panel and its descendants only; widgets elsewhere in the window are
    // looked up from the window or the menu instead. The name is put in the failure message
    // because the null alone would not tell which widget was missing.
    T* widget = panel->findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(widget) << name;
    return widget;
  }
  QLabel* label(const char* name) { return find<QLabel>(name); }
  BoundedTextLabel* bounded(const char* name) { return find<BoundedTextLabel>(name); }
  QString text(std::string_view key) { return MainBundle::localized(panel->language(), key); }
  // Tints are read from a dynamic property holding the enum's number. A widget without that
  // property reads as 0, and so as whichever tint has that value.
  Tint tintOf(QWidget* widget) { return static_cast<Tint>(widget->property("tint").toInt()); }
  // Qt counts a widget as visible only when its ancestors are too, so a control inside a collapsed
  // panel or a hidden card reads as not shown even if it was never hidden itself.
  bool shown(const char* name) { return find<QWidget>(name)->isVisible(); }

  void type(const QString& characters) {
    auto* editor = find<QPlainTextEdit>("codexTaskEditor");
    editor->setFocus();
    for (QChar c : characters) {
      // The key code is 0 and the character travels as the event's text, which is what the editor
      // inserts. sendEvent delivers synchronously, so the whole text is in the editor when type()
      // returns.
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
      QApplication::sendEvent(editor, &press);
      QApplication::sendEvent(editor, &release);
    }
  }

  // What the poll read from the dialog before answering it. The other fields mean something only
  // when found is true.
  struct ChooserSeen {
    bool found = false;
    QString title, confirm, directory;
    bool directoriesOnly = false;
  };
  // Clicks "Choose Project" and, like a user, picks `folder` in the chooser that opens
  // (or cancels it when `folder` is empty).
  ChooserSeen chooseThroughTheDialog(const QString& folder) {
    ChooserSeen seen;
    int attempts = 0;
    // The click further down must not return until the dialog has closed, so nothing after it
    // could operate the dialog. This timer fires inside the dialog's own event loop and does the
    // work there; that blocking is also why the lambda may hold these locals by reference.
    QTimer poll;
    poll.setInterval(25);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (++attempts > 400) {  // 10 s: give up, the test fails below
        poll.stop();
        // Closing whatever modal is open lets the blocked click return; found stays false, which
        // is what the callers check.
        if (auto* modal = QApplication::activeModalWidget()) modal->close();
        return;
      }
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // Another modal widget, or a chooser that is not on screen yet, is left alone and looked at
      // again on the next tick, 25 ms later.
      if (!dialog || dialog->objectName() != "codexProjectChooser" || !dialog->isVisible()) return;
      // Stopped before the dialog is answered, so that a later tick cannot answer it a second
      // time.
      poll.stop();
      seen.found = true;
      seen.title = dialog->windowTitle();
      seen.confirm = dialog->labelText(QFileDialog::Accept);
      seen.directory = dialog->directory().absolutePath();
      seen.directoriesOnly = dialog->fileMode() == QFileDialog::Directory && dialog->testOption(QFileDialog::ShowDirsOnly);
      if (folder.isEmpty()) {
        dialog->reject();
        return;
      }
      // Typed into the chooser's name field, as a user may; the listing loads in the
      // background, so a selection in it would race with the click.
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      // The name belongs to the line edit inside Qt's own file dialog. Without it the dialog is
      // cancelled so the test does not hang; found is already true then, and the caller notices
      // through the unchanged project path.
      if (!name) {
        dialog->reject();
        return;
      }
      name->setText(folder);
      // Its own confirm button, as the user would press it.
      for (auto* b : dialog->findChildren<QPushButton*>())
        if (b->text() == seen.confirm && b->isEnabled()) return b->click();
      // Reached when no enabled button carries the confirm label. accept() is protected in
      // QFileDialog, so it is called by name through the meta-object.
      QMetaObject::invokeMethod(dialog, "accept");
    });
    poll.start();
    find<QPushButton>("chooseProjectButton")->click();
    poll.stop();
    return seen;
  }

  fs::path fakeFile(const char* name) { return host->project / name; }
  // Reads the file anew on each call, so it can be polled while the fake is writing. A final
  // newline adds no empty element, which makes size() the number of messages received.
  std::vector<std::string> received() {
    std::vector<std::string> lines;
    std::istringstream in(test::readTextFile(fakeFile("fake-app-server.received")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  pid_t fakePid() {
    // Stays 0 when the file is absent or holds no number. Callers must reject 0 before they wait
    // for /proc/<pid> to vanish, since /proc/0 does not exist and that wait would succeed at once.
    pid_t pid = 0;
    std::ifstream(fakeFile("fake-app-server.pid")) >> pid;
    return pid;
  }
  bool waitForDetail(const std::string& detail, std::chrono::milliseconds timeout = 15s) {
    return test::spinUntil([&] { return controller()->detail() == detail; }, timeout);
  }

  // One whole session through the panel's controls, in the current language.
  void runSession(const std::string& thread);

  // Declared before app because members are destroyed in reverse order: the app goes first, while
  // the model it refers to is still alive.
  std::unique_ptr<test::AgentHost> host;
  std::unique_ptr<TessaryHostApp> app;
  // Not owned here: it belongs to the window's widget tree and is invalid once app has been reset.
  CodexAgentPanel* panel = nullptr;
  std::vector<QString> headerPhases;
};

// Has a string id and no reason, so the command itself becomes the summary. The other requests
// differ on purpose: kCleanBuild has a reason beside its command, while kFive and kSix have number
// ids and no command.
const std::string kForcePush = R"({"id":"a1","method":"item/commandExecution/requestApproval","params":{"command":"git push --force"}})";
const std::string kCleanBuild =
    R"({"id":"b2","method":"item/commandExecution/requestApproval","params":{"reason":"Clean the build","command":"rm -rf build"}})";
const std::string kFive = R"({"id":5,"method":"item/fileChange/requestApproval","params":{"reason":"Edit five.txt"}})";
const std::string kSix = R"({"id":6,"method":"item/fileChange/requestApproval","params":{"reason":"Edit six.txt"}})";

// Expects an expanded panel with an empty editor, host->project chosen, a paired phone and no
// session running. An ASSERT here leaves only this function, so the caller has to check for a
// fatal failure itself.
void AgentPanelWindowTest::runSession(const std::string& thread) {
  const AppLanguage language = panel->language();
  SCOPED_TRACE(std::string(language.rawValue()));
  // The seven lines left by the session in the first language would otherwise satisfy the count
  // near the end before the second session had answered anything.
  fs::remove(fakeFile("fake-app-server.received"));
  fs::remove(fakeFile("fake-app-server.errors"));
  // Each expect holds the script until that answer has come, so b2 is not sent before a1 is
  // settled, while 5 and 6 go out back to back. wait-eof keeps the child alive at the end, so that
  // Stop has a running process to end.
  test::writeScript(host->project,
                    test::handshakeScript(host->project, thread, "Run the tests") + "send " + kForcePush + "\n" +
                        R"(expect {"id":"a1","result":{"decision":"accept"}})" "\n" + "send " + kCleanBuild + "\n" +
                        R"(expect {"id":"b2","result":{"decision":"decline"}})" "\n" + "send " + kFive + "\nsend " +
                        kSix + "\n" +
                        R"(send {"method":"serverRequest/resolved","params":{"threadId":")" + thread +
                        R"(","requestId":5}})" "\n" + R"(expect {"id":6,"result":{"decision":"accept"}})" "\n" +
                        "wait-eof\n");

  EXPECT_FALSE(find<QPushButton>("startCodexButton")->isEnabled()) << "no task yet";
  EXPECT_EQ(find<QPlainTextEdit>("codexTaskEditor")->placeholderText(),
            text("Example: Run the tests and fix the failing test."));
  type(QStringLiteral("   "));
  EXPECT_FALSE(find<QPushButton>("startCodexButton")->isEnabled()) << "blank task";
  // Removes the three blanks, leaving the editor with exactly the task that was given to the
  // handshake script.
  find<QPlainTextEdit>("codexTaskEditor")->clear();
  type(QStringLiteral("Run the tests"));
  ASSERT_TRUE(find<QPushButton>("startCodexButton")->isEnabled());

  // Drops phases recorded before this start, since the list is compared as a whole further down.
  headerPhases.clear();
  find<QPushButton>("startCodexButton")->click();
  // No event loop runs between the click and these checks, so the start must have taken the task
  // and swapped the buttons within the click itself.
  EXPECT_EQ(panel->prompt(), QString()) << "a start that began takes the task";
  EXPECT_TRUE(shown("stopCodexButton"));
  EXPECT_FALSE(find<QPushButton>("startCodexButton")->isEnabled());

  // The force push: waits for approval, red "High", the summary once.
  ASSERT_TRUE(test::spinUntil([&] { return shown("codexApprovalCard"); }, 15s))
      << controller()->detail() << test::readTextFile(fakeFile("fake-app-server.errors"));
  std::vector<QString> expectedPhases = {text("Starting Codex…"), text("Codex is ready"), text("Codex is working"),
                                         text("Waiting for approval")};
  EXPECT_EQ(headerPhases, expectedPhases);
  EXPECT_EQ(label("codexApprovalHeading")->text(), text("Approval required"));
  EXPECT_EQ(label("codexApprovalRisk")->text(), text("High"));
  EXPECT_EQ(tintOf(label("codexApprovalRisk")), Tint::red);
  EXPECT_EQ(bounded("codexApprovalSummary")->text(), "git push --force");
  EXPECT_FALSE(shown("codexApprovalCommand")) << "the command equals the summary: shown once";
  // Counts across two searches because the first one, for QLabel, must not find a
  // BoundedTextLabel. If that class derived from QLabel, the one summary would be counted twice.
  int copies = 0;
  for (auto* l : find<QWidget>("codexApprovalCard")->findChildren<QLabel*>())
    if (l->isVisible() && l->text() == "git push --force") ++copies;
  for (auto* l : find<QWidget>("codexApprovalCard")->findChildren<BoundedTextLabel*>())
    if (l->isVisible() && l->text() == "git push --force") ++copies;
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(label("codexAgentPhase")->text(), text("Waiting for approval"));
  EXPECT_EQ(tintOf(label("codexAgentPhase")), Tint::orange);
  EXPECT_EQ(find<QPushButton>("allowOnceButton")->text(), text("Allow once"));
  EXPECT_EQ(find<QPushButton>("denyButton")->text(), text("Deny"));
  EXPECT_EQ(label("codexSessionLabel")->text(),
            MainBundle::format(language, "Session %@…", {CodexAgentPanelContent::shortThreadID(thread)}));
  // The phone was told, and the panel and the menu say so.
  ASSERT_TRUE(test::spinUntil([&] { return host->model->agentNotificationStatus() == "Sent to your iPhone"; }, 15s))
      << host->model->agentNotificationStatus();
  EXPECT_EQ(label("codexNotificationStatus")->text(), text("Sent to your iPhone"));
  auto* menuEntry = app->menuBar()->menu()->findChild<QAction*>(QStringLiteral("agentNotificationStatus"));
  ASSERT_TRUE(menuEntry);
  // Only the end is compared, as the entry may put other text before the status.
  EXPECT_TRUE(menuEntry->text().endsWith(text("Sent to your iPhone")));

  find<QPushButton>("allowOnceButton")->click();
  // Checked before events are processed again: the fake may send its next request as soon as it
  // has this answer, and after a wait the card could be up again for b2.
  EXPECT_FALSE(shown("codexApprovalCard"));
  EXPECT_EQ(label("codexStatusDetail")->text(), text("Approved once. Codex is continuing."));

  // A second one, with a command beside its reason, denied.
  ASSERT_TRUE(test::spinUntil([&] { return shown("codexApprovalCard"); }, 15s));
  EXPECT_EQ(bounded("codexApprovalSummary")->text(), "Clean the build");
  EXPECT_TRUE(shown("codexApprovalCommand"));
  EXPECT_EQ(bounded("codexApprovalCommand")->text(), "rm -rf build");
  EXPECT_EQ(tintOf(label("codexApprovalRisk")), Tint::red);
  find<QPushButton>("denyButton")->click();
  EXPECT_FALSE(shown("codexApprovalCard"));

  // 5 and 6 arrive together; the agent withdraws 5: the card shows 6, and answering it
  // reaches the agent.
  ASSERT_TRUE(test::spinUntil([&] { return shown("codexApprovalCard") && bounded("codexApprovalSummary")->text() == "Edit six.txt"; }, 15s))
      << bounded("codexApprovalSummary")->text().toStdString();
  // The wait above compares the text as well as the visibility, because the card may show 5 for a
  // moment before its withdrawal arrives.
  EXPECT_EQ(label("codexApprovalRisk")->text(), text("Low"));
  EXPECT_EQ(tintOf(label("codexApprovalRisk")), Tint::secondary);
  find<QPushButton>("allowOnceButton")->click();
  EXPECT_FALSE(shown("codexApprovalCard"));
  // Seven is four messages from the handshake plus the answers to a1, b2 and 6. The withdrawn 5
  // must get none; an answer to it would make eight lines.
  ASSERT_TRUE(test::spinUntil([&] { return received().size() == 7; }, 10s)) << received().size();
  // The id goes back as the number 6, without quotes, just as it came; a1 and b2 go back as
  // strings.
  EXPECT_EQ(received().back(), R"({"id":6,"result":{"decision":"accept"}})");
  EXPECT_EQ(test::readTextFile(fakeFile("fake-app-server.errors")), "");

  // Stop ends the child.
  const pid_t pid = fakePid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(find<QPushButton>("stopCodexButton")->text(), text("Stop"));
  find<QPushButton>("stopCodexButton")->click();
  EXPECT_FALSE(shown("stopCodexButton"));
  EXPECT_EQ(label("codexAgentPhase")->text(), text("Ready"));
  EXPECT_EQ(label("codexStatusDetail")->text(), text("Codex session stopped."));
  EXPECT_FALSE(shown("codexSessionLabel"));
  // An ended child keeps its /proc entry until its parent collects it, so the entry's
  // disappearance shows that the process was reaped and not merely killed.
  EXPECT_TRUE(test::spinUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 5s));
}

TEST_F(AgentPanelWindowTest, AWholeSessionThroughThePanelInEnglishAndJapanese) {
  // Pairing comes first because each session waits for the status "Sent to your iPhone".
  ASSERT_EQ(host->pairPhone().size(), 32u);
  auto* window = app->window();

  // Placed in the setup column, below the Away Mode card and above the diagnostics.
  auto* away = window->findChild<OutsideReadyCard*>();
  auto* diagnostics = window->findChild<QWidget*>(QStringLiteral("diagnostics"));
  ASSERT_TRUE(away && diagnostics);
  // Maps to window coordinates, so that widgets can be compared whatever their parent. With y
  // growing downwards, one that lies below another has a top at or past the other's top plus its
  // height.
  auto top = [window](QWidget* w) { return w->mapTo(window, QPoint(0, 0)).y(); };
  EXPECT_EQ(panel->parentWidget(), away->parentWidget());
  EXPECT_GE(top(panel), top(away) + away->height());
  EXPECT_GE(top(diagnostics), top(panel) + panel->height());

  for (const char* code : {"en", "ja"}) {
    // The language is changed through the stored setting while the window is open, so the panel
    // has to retranslate itself. text() follows panel->language(), hence the wait before anything
    // is compared.
    host->settings->setString(AppLanguage::storageKey, code);
    test::spinUntil([&] { return std::string(panel->language().rawValue()) == code; }, 2s);
    // The condition is never true, so this simply runs the event loop for 100 ms and lets pending
    // layout and text updates finish.
    test::spinUntil([] { return false; }, 100ms);
    SCOPED_TRACE(code);
    // The other checks compare a label with text(), and a missing translation would give the same
    // English on both sides and pass. Comparing with the key itself catches that.
    if (std::string(code) == "ja") {
      // Every text of the panel has its own Japanese.
      for (const char* key : {"Codex Agent Controller", "Ready", "Choose Project", "Task for Codex", "Start Codex",
                              "Approval required", "High", "Allow once", "Deny", "Stop", "No project selected",
                              "Sent to your iPhone", "Starting Codex…", "Waiting for approval"})
        EXPECT_NE(text(key), QString::fromUtf8(key)) << key;
    }
    // Collapsed at first (and again for the second language), green "Ready".
    panel->setExpanded(false);
    // The second language would otherwise start with the project the first one chose.
    controller()->setProjectPath("");
    EXPECT_FALSE(panel->isExpanded());
    EXPECT_FALSE(shown("codexAgentContent"));
    EXPECT_EQ(label("codexAgentTitle")->text(), text("Codex Agent Controller"));
    EXPECT_EQ(label("codexAgentPhase")->text(), text("Ready"));
    EXPECT_EQ(tintOf(label("codexAgentPhase")), Tint::green);
    EXPECT_EQ(label("codexAgentSymbol")->property("symbol").toString(), "checkmark.circle.fill");

    find<QToolButton>("codexAgentToggle")->click();
    ASSERT_TRUE(panel->isExpanded());
    EXPECT_TRUE(shown("codexAgentContent"));
    EXPECT_EQ(label("codexProjectPath")->text(), text("No project selected"));
    EXPECT_EQ(tintOf(label("codexProjectPath")), Tint::secondary);
    EXPECT_FALSE(find<QPushButton>("startCodexButton")->isEnabled());
    EXPECT_FALSE(shown("codexApprovalCard"));
    EXPECT_FALSE(shown("stopCodexButton"));
    EXPECT_EQ(label("codexInformation")->text(),
              text("Tessary starts Codex locally through its official app-server protocol. No Codex port is opened, "
                   "and Tessary never logs prompts, command output, tokens, or credentials."));

    // A cancelled chooser changes nothing; a chosen folder is shown and stored, standardized.
    auto cancelled = chooseThroughTheDialog(QString());
    EXPECT_TRUE(cancelled.found);
    EXPECT_EQ(controller()->projectPath(), "");
    // For a project at /tmp/p this is /tmp/p/../p/. and the controller must store it as /tmp/p.
    const QString roundabout = QString::fromStdString((host->project / ".." / host->project.filename() / ".").string());
    auto seen = chooseThroughTheDialog(roundabout);
    ASSERT_TRUE(seen.found);
    // Title and button are compared with plain English in both languages, unlike the panel's own
    // texts, so translating them would fail the Japanese pass.
    EXPECT_EQ(seen.title, "Choose the project Codex may work in");
    EXPECT_EQ(seen.confirm, "Choose Project");
    EXPECT_TRUE(seen.directoriesOnly);
    EXPECT_EQ(controller()->projectPath(), host->project.string());
    EXPECT_EQ(host->settings->stringValue("codex-agent-project-path"), host->project.string());
    // The label's text may be shortened to fit, so the whole path is read from the property beside
    // it.
    EXPECT_EQ(label("codexProjectPath")->property("fullText").toString().toStdString(), host->project.string());
    EXPECT_EQ(tintOf(label("codexProjectPath")), Tint::primary);
    // The next chooser opens in that folder.
    auto again = chooseThroughTheDialog(QString());
    EXPECT_EQ(again.directory.toStdString(), host->project.string());

    // Both ids are cut to "thr_window" on the session label, so it looks the same in both passes;
    // the full ids differ in the protocol messages.
    runSession(std::string(code) == "en" ? "thr_window_english" : "thr_window_japanese");
    // Without this, a fatal failure in the first language would be followed by a second pass on a
    // panel left in the middle of a session.
    if (HasFatalFailure()) return;
  }
}

TEST_F(AgentPanelWindowTest, AFailedStartKeepsTheTask) {
  panel->setExpanded(true);
  const fs::path doomed = host->project / "gone";
  fs::create_directories(doomed);
  controller()->setProjectPath(doomed.string());
  type(QStringLiteral("Keep this task"));
  ASSERT_TRUE(find<QPushButton>("startCodexButton")->isEnabled());
  // The folder disappears between being chosen and being used. Start is already enabled by then,
  // so the controller has to find out when it starts.
  fs::remove_all(doomed);
  find<QPushButton>("startCodexButton")->click();
  // The failure is known as soon as the click returns, so there is nothing to wait for, and no
  // script is written because no session is expected.
  EXPECT_EQ(controller()->phase(), CodexAgentPhase::failed);
  EXPECT_EQ(panel->prompt(), "Keep this task");
  EXPECT_EQ(label("codexAgentPhase")->text(), text("Failed"));
  EXPECT_EQ(tintOf(label("codexAgentPhase")), Tint::red);
  EXPECT_EQ(label("codexStatusDetail")->text(), text("Choose an existing project folder."));
  EXPECT_FALSE(shown("stopCodexButton"));
}

TEST_F(AgentPanelWindowTest, StopEndsAChildThatIgnoresTerminationAndTheHostRunsOn) {
  panel->setExpanded(true);
  controller()->setProjectPath(host->project.string());
  // The order matters: the file "ignoring" is created after termination is being ignored, so once
  // the test sees it, Stop cannot hit the child too early. The sleep keeps the child from ending
  // by itself.
  test::writeScript(host->project, test::handshakeScript(host->project) + "ignore-term\ntouch ignoring\nsleep 60000\n");
  type(QStringLiteral("Run the tests"));
  find<QPushButton>("startCodexButton")->click();
  ASSERT_TRUE(test::spinUntil([&] { return fs::exists(fakeFile("ignoring")); }, 15s)) << controller()->detail();
  const pid_t pid = fakePid();
  ASSERT_GT(pid, 0);
  // Proves the child is alive before Stop; otherwise the wait for its /proc entry to vanish would
  // prove nothing.
  ASSERT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << test::readTextFile(fakeFile("fake-app-server.errors"));
  const auto port = host->model->localNetworkPort();

  const auto stopped = std::chrono::steady_clock::now();
  find<QPushButton>("stopCodexButton")->click();
  // The button goes away at once, although the child lives on for about three seconds more.
  EXPECT_FALSE(shown("stopCodexButton"));
  // The window stays responsive while the child gets its grace.
  EXPECT_TRUE(test::spinUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 7s));
  // Together with the next check this brackets the time taken. A child gone after 3.1 s passes
  // both; one gone after 0.2 s did not hold out against SIGTERM; one gone after 6.5 s satisfies
  // the 7 s wait but fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 6s);
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 2900ms) << "SIGTERM alone ended it";
  EXPECT_TRUE(app->window()->isVisible());
  // An unchanged port indicates that stopping the agent did not move the phone's listener.
  EXPECT_EQ(host->model->localNetworkPort(), port);
  EXPECT_EQ(controller()->phase(), CodexAgentPhase::idle);
  // The host still pairs a phone after it.
  EXPECT_EQ(host->pairPhone().size(), 32u);
}

TEST_F(AgentPanelWindowTest, ALongPathKeepsItsEndsAndACommandStaysSelectable) {
  panel->setExpanded(true);
  // 333 characters, too long for the panel. The folder does not exist, which is fine as nothing is
  // started in it.
  const std::string longPath = "/home/someone/" + std::string(300, 'x') + "/the-project-folder";
  controller()->setProjectPath(longPath);
  test::spinUntil([] { return false; }, 100ms);
  // This local hides the fixture's shown(), so that helper cannot be called by its plain name in
  // the rest of this test.
  const QString shown = label("codexProjectPath")->text();
  // U+2026 is the ellipsis. Finding it together with both ends of the path shows that the cut was
  // made in the middle.
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith("/home/")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("folder")) << shown.toStdString();
  EXPECT_LE(label("codexProjectPath")->width(), panel->width());
  EXPECT_EQ(label("codexProjectPath")->property("fullText").toString().toStdString(), longPath);
}

// At the window's smallest size in Japanese, "No project selected" wraps whole in its row
// instead of being cut in the middle of a word.
TEST_F(AgentPanelWindowTest, NoProjectSelectedIsShownWholeInJapaneseAtTheSmallestSize) {
  host->settings->setString(AppLanguage::storageKey, "ja");
  controller()->setProjectPath("");
  app->window()->resize(760, 560);
  panel->setExpanded(true);
  test::spinUntil([] { return false; }, 200ms);
  auto* path = label("codexProjectPath");
  // Asks for Japanese outright instead of using text(), so the expectation does not depend on the
  // panel having switched language already.
  const QString expected = MainBundle::localized(AppLanguage::japanese, "No project selected");
  ASSERT_NE(expected, QStringLiteral("No project selected"));
  EXPECT_EQ(path->text(), expected);
  EXPECT_FALSE(path->text().contains(QChar(0x2026)));
  // heightForWidth gives the height the wrapped text needs at the present width; a smaller label
  // would cut off its last lines.
  EXPECT_GE(path->height(), path->heightForWidth(path->width())) << "every line of it has room";
  // A column one or two characters wide could pass the height check by breaking after nearly every
  // character, so more than three characters' width is required too.
  EXPECT_GT(path->width(), QFontMetrics(path->font()).horizontalAdvance(expected.left(3)));
  // A chosen folder is a path again: one line, shortened in the middle.
  controller()->setProjectPath("/home/someone/" + std::string(300, 'x') + "/project");
  test::spinUntil([] { return false; }, 100ms);
  EXPECT_TRUE(path->text().contains(QChar(0x2026)));
  EXPECT_FALSE(path->wordWrap());
}

// The whole window's first paint with the approval in it; the sanitizers slow every paint
// several times over (bench-approval_text measures the label itself).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kFirstPaintBound = 1000ms;
#else
constexpr auto kFirstPaintBound = 100ms;
#endif

// A command of one long word, or of a megabyte, wraps inside the column: every control of
// the column stays on screen, the first paint is quick, and the command keeps to four lines
// that can be selected and copied (all of it, when all is selected).
TEST_F(AgentPanelWindowTest, LongWordsAndHugeCommandsStayInsideTheColumn) {
  const std::string hex128 = [] {
    std::string digits;
    // 7 and 16 share no factor, so the sequence runs through all sixteen digits before it repeats:
    // 07e5c3a18f6d4b29, eight times. With no space in it, the word can only be wrapped inside
    // itself.
    for (int i = 0; i < 128; ++i) digits.push_back("0123456789abcdef"[(i * 7) % 16]);
    return digits;
  }();
  // 1 << 20 is 1,048,576 characters, again without a place to break.
  const std::string huge(1 << 20, 'y');
  struct Case {
    const char* name;
    std::string command;
  } cases[] = {
      {"a 128-digit word", "git checkout " + hex128},
      {"a 1 MB command", "echo " + huge},
  };
  auto* window = app->window();
  controller()->setProjectPath(host->project.string());
  for (QSize size : {QSize(760, 560), QSize(1100, 760)}) {
    window->resize(size);
    panel->setExpanded(true);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size.width()));
      // There are four rounds, two sizes by two commands, and each waits for a line count that the
      // round before has already reached.
      fs::remove(fakeFile("fake-app-server.received"));
      // The command is pasted into the JSON as it is, which works because neither case contains a
      // quote or a backslash. A new case with one would have to be escaped first.
      test::writeScript(host->project,
                        test::handshakeScript(host->project, "thr_1", "Run the tests") +
                            R"(send {"id":"w","method":"item/commandExecution/requestApproval","params":{"reason":"Check out","command":")" +
                            c.command + "\"}}\n" + R"(expect {"id":"w","result":{"decision":"accept"}})" + "\nwait-eof\n");
      // From the approval's arrival to the end of the first paint of the card showing it.
      std::chrono::steady_clock::time_point arrived;
      auto arrival = QObject::connect(controller(), &CodexAppServerController::pendingApprovalChanged, [&] {
        // The signal also serves for an approval going away, and that must not overwrite the
        // arrival time.
        if (controller()->pendingApproval()) arrived = std::chrono::steady_clock::now();
      });
      controller()->start("Run the tests");
      ASSERT_TRUE(test::spinUntil([&] { return controller()->pendingApproval().has_value(); }, 15s))
          << controller()->detail() << test::readTextFile(fakeFile("fake-app-server.errors"));
      // repaint() paints before it returns, whereas update() would only schedule it, so the clock
      // read next includes the complete paint.
      window->repaint();
      const auto paint = std::chrono::steady_clock::now() - arrived;
      // The lambda writes to a local of this round, so the connection must end before the approval
      // is answered and the round is over.
      QObject::disconnect(arrival);
      EXPECT_LT(paint, kFirstPaintBound) << std::chrono::duration_cast<std::chrono::milliseconds>(paint).count() << " ms";
      test::spinUntil([] { return false; }, 100ms);
      ASSERT_TRUE(shown("codexApprovalCard"));

      auto* column = window->findChild<QScrollArea*>(QStringLiteral("setupColumn"));
      ASSERT_TRUE(column);
      // The visible part of the column in window coordinates, the same system used for each
      // control below. Only left and right are compared, since the column may scroll vertically.
      const QRect visible(column->viewport()->mapTo(window, QPoint(0, 0)), column->viewport()->size());
      for (const char* name : {"codexApprovalRisk", "chooseProjectButton", "allowOnceButton", "denyButton",
                               "setupGuideButton", "languageMenuButton", "awayModeEnable", "codexApprovalCommand"}) {
        auto* widget = window->findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_TRUE(widget) << name;
        // A hidden widget may hold a position from an earlier layout, so it is not measured.
        if (!widget->isVisible()) continue;
        const QRect rect(widget->mapTo(window, QPoint(0, 0)), widget->size());
        EXPECT_LE(rect.right(), visible.right()) << name << " ends at " << rect.right() << " of " << visible.right();
        EXPECT_GE(rect.left(), visible.left()) << name;
      }
      auto* command = bounded("codexApprovalCommand");
      EXPECT_GE(command->shownLines().size(), 1);
      EXPECT_LE(command->shownLines().size(), 4);
      EXPECT_LE(command->text().size(), BoundedTextLabel::maximumShownCharacters);
      // The shown text must be an unaltered beginning of the command: an ellipsis put into text()
      // would fail here.
      EXPECT_EQ(command->text(), QString::fromStdString(c.command).left(command->text().size()));
      // Four line heights, with 4 pixels to spare for the frame or rounding.
      EXPECT_LE(command->height(), QFontMetrics(command->font()).lineSpacing() * 4 + 4);
      // The lines are joined first because a break could fall inside the prefix being looked for.
      EXPECT_TRUE(command->shownLines().join(QString()).startsWith(QStringLiteral("git checkout ")) ||
                  command->shownLines().join(QString()).startsWith(QStringLiteral("echo ")));
      // Selectable for copying: all of it, also what is not shown.
      command->selectAll();
      command->copy();
      // Compared with the whole command and not with text(), which is capped: for the long case
      // the clipboard must receive all 1,048,581 characters.
      EXPECT_EQ(QApplication::clipboard()->text().toStdString(), c.command);
      find<QPushButton>("allowOnceButton")->click();
      // Four handshake messages plus the answer to w.
      ASSERT_TRUE(test::spinUntil([&] { return received().size() >= 5; }, 15s));
      controller()->stop(true);
      // The next round rewrites the script and starts again, which needs this child to be gone.
      test::spinUntil([&] { return !controller()->hasRunningProcess(); }, 10s);
    }
  }
}

TEST(CodexAgentPanelContent, Decisions) {
  using P = CodexAgentPhase;
  struct Row {
    P phase;
    const char* symbol;
    Tint tint;
    const char* title;
  } rows[] = {
      {P::unavailable, "exclamationmark.triangle.fill", Tint::red, "Codex is not installed"},
      {P::idle, "checkmark.circle.fill", Tint::green, "Ready"},
      {P::starting, "sparkles", Tint::blue, "Starting Codex…"},
      {P::ready, "checkmark.circle.fill", Tint::green, "Codex is ready"},
      {P::running, "sparkles", Tint::blue, "Codex is working"},
      {P::waitingForApproval, "person.crop.circle.badge.exclamationmark", Tint::orange, "Waiting for approval"},
      {P::waitingForInput, "person.crop.circle.badge.exclamationmark", Tint::orange, "Waiting for your answer"},
      {P::completed, "checkmark.circle.fill", Tint::green, "Completed"},
      {P::failed, "exclamationmark.triangle.fill", Tint::red, "Failed"},
  };
  // The titles are the English keys; translating them is left to the panel, so this table holds
  // for either language.
  for (const auto& r : rows) {
    auto p = CodexAgentPanelContent::phase(r.phase);
    EXPECT_EQ(p.symbol, r.symbol) << r.title;
    EXPECT_EQ(p.tint, r.tint) << r.title;
    EXPECT_EQ(p.title, r.title);
  }
  EXPECT_EQ(CodexAgentPanelContent::risk(RiskLevel::low), (CodexAgentPanelContent::RiskPresentation{"Low", Tint::secondary}));
  EXPECT_EQ(CodexAgentPanelContent::risk(RiskLevel::medium), (CodexAgentPanelContent::RiskPresentation{"Medium", Tint::orange}));
  EXPECT_EQ(CodexAgentPanelContent::risk(RiskLevel::high), (CodexAgentPanelContent::RiskPresentation{"High", Tint::red}));

  EXPECT_FALSE(CodexAgentPanelContent::startEnabled(true, " \n\t"));
  EXPECT_FALSE(CodexAgentPanelContent::startEnabled(false, "Run"));
  EXPECT_TRUE(CodexAgentPanelContent::startEnabled(true, " Run "));
  // Only a start that launched takes the typed task; unavailable and failed keep it.
  EXPECT_TRUE(CodexAgentPanelContent::startBegan(P::starting, true));
  EXPECT_FALSE(CodexAgentPanelContent::startBegan(P::unavailable, false));
  EXPECT_FALSE(CodexAgentPanelContent::startBegan(P::failed, false));
  // The phase alone does not decide: the same phase with false as the second argument does not
  // count as a start.
  EXPECT_FALSE(CodexAgentPanelContent::startBegan(P::starting, false));

  // Summary and command are equal here, so the command would only repeat the summary. Next it is
  // absent, and then it differs; only in that last case is it shown.
  CodexPendingApproval approval{UUID::random(), "m", "same", std::string("same"), RiskLevel::low};
  EXPECT_FALSE(CodexAgentPanelContent::showsCommand(approval));
  approval.command.reset();
  EXPECT_FALSE(CodexAgentPanelContent::showsCommand(approval));
  approval.command = "other";
  EXPECT_TRUE(CodexAgentPanelContent::showsCommand(approval));

  EXPECT_EQ(CodexAgentPanelContent::shortThreadID("thr_0123456789abc"), "thr_012345");
  EXPECT_EQ(CodexAgentPanelContent::shortThreadID("short"), "short");
  EXPECT_EQ(CodexAgentPanelContent::shortThreadID(""), "");
  // The limit of ten counts characters, not bytes. Each of these takes three bytes in UTF-8, so a
  // cut at ten bytes would leave three characters and a broken fourth.
  EXPECT_EQ(CodexAgentPanelContent::shortThreadID("ああああああああああああ"), "ああああああああああ");
}

}  // namespace
}  // namespace tessary
