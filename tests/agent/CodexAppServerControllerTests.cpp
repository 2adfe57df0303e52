/*
 * Runs a CodexAppServerController against a scripted child process and checks the phases, the
 * detail texts and the JSON lines that pass between them. A test writes a script into the project
 * folder, calls start, and then pumps the manual main queue until the state it waits for appears.
 * What the child says reaches the controller's state only while that queue is pumped, so a test
 * can hold messages back by sleeping instead. The child leaves its received lines, errors and
 * process id as files in the same folder, and the tests read them back to prove what was sent. The
 * last tests need no fake: they check the search for the executable and, where it is installed,
 * the real tool.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "Tessary/agent/CodexAppServerController.hpp"
#include "tests/agent/FakeAppServerScript.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Phase = CodexAgentPhase;

// Shared by the fault cases in which the child exits before the turn is over.
const char* kStoppedUnexpectedly = "Codex stopped unexpectedly. Check that Codex is signed in on this Mac.";
// The script line that expects the first message. It carries no line feed, so each script adds its
// own before the next step.
const std::string kInitialize = test::initializeExpectation();
using test::projectVersion;

// The script from the first message to a running turn, ending in a line feed so that callers can
// append steps. The client sends four lines during it, which is where the 4 in the counts of
// received lines comes from. The prompt must equal the one given to start once the spaces around
// it are cut.
std::string handshake(const fs::path& project, const std::string& thread = "thr_123",
                      const std::string& prompt = "Run the tests") {
  return test::handshakeScript(project, thread, prompt);
}

// A file that does not exist reads as an empty string, so a child that never wrote an error file
// counts as one without errors.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test its own folder, queue and controller, and records what the controller reports.
// The environment callbacks read the fixture's fields when they are called, so a test can change
// the executable or the stored path after the controller exists.
class CodexControllerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Process id and test name together keep test programs that run at the same time out of each
    // other's folders.
    root = fs::temp_directory_path() / ("tessary-codex-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder left by an earlier run is removed first.
    fs::remove_all(root);
    project = root / "project";
    fs::create_directories(project);
    makeController();
    // This also fills storedPath through the callback, so a later makeController finds the project
    // without setting it again.
    controller->setProjectPath(project.string());
  }
  void TearDown() override {
    // The recording vectors are declared after the controller and would be destroyed before it.
    // Ending the controller here keeps them alive for anything it still reports, and comes before
    // its working folder is removed.
    controller.reset();
    fs::remove_all(root);
  }

  // Ends the old controller before building the next, so two never run side by side here. The
  // stored path and the executable carry over, as they would across a restart of the program.
  void makeController() {
    controller.reset();
    CodexAppServerController::Environment environment;
    environment.findExecutable = [this] { return executable; };
    environment.loadProjectPath = [this] { return storedPath; };
    environment.storeProjectPath = [this](const std::string& path) { storedPath = path; };
    controller = std::make_unique<CodexAppServerController>(queue, environment);
    // Connected after construction, so the recorded phases and details start with the first change
    // after it; the state set by the constructor has to be read directly.
    QObject::connect(controller.get(), &CodexAppServerController::phaseChanged,
                     [this] { phases.push_back(controller->phase()); });
    QObject::connect(controller.get(), &CodexAppServerController::detailChanged,
                     [this] { details.push_back(controller->detail()); });
    // Keeps the raw line, so tests can compare it byte for byte with what the script sent.
    controller->onAttentionRequest = [this](const Bytes& line) { attention.push_back(stringFromBytes(line)); };
  }

  // Replaces the script atomically, so a fake that is still reading the old one keeps it.
  void script(const std::string& text, const fs::path& folder = {}) {
    const fs::path target = (folder.empty() ? project : folder) / "fake-app-server.script";
    // The temporary stream closes at the end of this statement, so the text is complete on disk
    // before the rename makes it visible.
    std::ofstream(target.string() + ".new") << text;
    fs::rename(target.string() + ".new", target);
  }

  // Looks at the phase as it is at the moment of the check. A phase that came and went has to be
  // looked up in the recorded list.
  bool waitFor(Phase phase, std::chrono::milliseconds timeout = 15s) {
    return queue.runUntil([&] { return controller->phase() == phase; }, timeout);
  }
  bool waitForDetail(const std::string& detail, std::chrono::milliseconds timeout = 15s) {
    return queue.runUntil([&] { return controller->detail() == detail; }, timeout);
  }
  // The condition is never true, so the queue is pumped for the whole time. Tests call this before
  // claiming that nothing more happened, since a late message would otherwise go unnoticed.
  void settle(std::chrono::milliseconds time = 300ms) {
    queue.runUntil([] { return false; }, time);
  }
  // One element for each line the child logged, and an empty list when there is no log yet.
  std::vector<std::string> received(const fs::path& folder = {}) {
    std::vector<std::string> lines;
    std::istringstream in(readFile((folder.empty() ? project : folder) / "fake-app-server.received"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string fakeErrors(const fs::path& folder = {}) {
    return readFile((folder.empty() ? project : folder) / "fake-app-server.errors");
  }
  // Gives 0 when the file is missing. Callers check for a value above 0 before they build a /proc
  // path from it.
  pid_t fakePid(const fs::path& folder = {}) {
    pid_t pid = 0;
    std::ifstream((folder.empty() ? project : folder) / "fake-app-server.pid") >> pid;
    return pid;
  }

  // Declared before the controller, so it is also destroyed after it.
  ManualMainQueue queue;
  fs::path root, project;
  // An empty optional stands for a machine on which no executable is found.
  std::optional<std::string> executable = std::string(TESSARY_TOOLS_DIR) + "/fake-app-server";
  // Plays the part of the saved setting and outlives each controller.
  std::optional<std::string> storedPath;
  std::unique_ptr<CodexAppServerController> controller;
  std::vector<Phase> phases;
  std::vector<std::string> details;
  std::vector<std::string> attention;
};

// Requests and expectations are matched by index: the same tables build the child's script and
// drive the checks, so a new request needs a row in both.
TEST_F(CodexControllerTest, RunsAWholeTurnWithApprovals) {
  // The ids come as a string, an integer and a number with a fraction part, because the answer
  // must carry the id back in a form the agent recognises. The last two leave out the permissions
  // or the reason.
  const std::string requests[] = {
      R"({"id":"req-7","method":"item/commandExecution/requestApproval","params":{"command":["git","push","--force"],"threadId":"thr_123"}})",
      R"({"id":8,"method":"item/fileChange/requestApproval","params":{"reason":"Edit main.cpp"}})",
      R"({"id":9.0,"method":"item/permissions/requestApproval","params":{"reason":"npm install needs the network","permissions":{"network":true}}})",
      R"({"id":10,"method":"item/permissions/requestApproval","params":{"reason":"Network"}})",
      R"({"id":11,"method":"item/permissions/requestApproval","params":{"permissions":{"fs":"all"}}})",
  };
  // An absent command means that the request gave no text to show, so the summary falls back to a
  // general sentence.
  struct Expected {
    std::string method, summary;
    std::optional<std::string> command;
    RiskLevel risk;
    bool approve;
    std::string answer;
  };
  // The id 9.0 comes back as 9. A permissions request is answered with a grant, not a decision: 9
  // returns what was asked for, while 10, approved without a permissions field, and 11, denied,
  // both return an empty grant. Risk does not follow from the method alone, as 9 is medium and 10
  // is low.
  const Expected expected[] = {
      {"item/commandExecution/requestApproval", "git push --force", "git push --force", RiskLevel::high, true,
       R"({"id":"req-7","result":{"decision":"accept"}})"},
      {"item/fileChange/requestApproval", "Edit main.cpp", "Edit main.cpp", RiskLevel::low, false,
       R"({"id":8,"result":{"decision":"decline"}})"},
      {"item/permissions/requestApproval", "npm install needs the network", "npm install needs the network",
       RiskLevel::medium, true, R"({"id":9,"result":{"permissions":{"network":true},"scope":"turn"}})"},
      {"item/permissions/requestApproval", "Network", "Network", RiskLevel::low, true,
       R"({"id":10,"result":{"permissions":{},"scope":"turn"}})"},
      {"item/permissions/requestApproval", "Codex is waiting for approval.", std::nullopt, RiskLevel::low, false,
       R"({"id":11,"result":{"permissions":{},"scope":"turn"}})"},
  };
  std::string text = handshake(project) + R"(send {"method":"item/started","params":{"item":{"type":"commandExecution"}}})" "\n";
  // Each request is followed by the answer it expects, so the child holds back the next request
  // until the current one is answered and just one approval is open at a time.
  for (std::size_t i = 0; i < std::size(requests); ++i)
    text += "send " + requests[i] + "\nexpect " + expected[i].answer + "\n";
  // Waiting for the end of input keeps the child alive after the turn, which the later check for a
  // running process relies on.
  text += R"(send {"method":"turn/completed","params":{"turn":{"status":"completed"}}})" "\nwait-eof\n";
  script(text);

  // Spaces around the stored folder are cut for the working directory and the messages.
  controller->setProjectPath("  " + project.string() + "\n");
  // The setting keeps the text exactly as given; the trimming happens where the path is used.
  EXPECT_EQ(storedPath, "  " + project.string() + "\n");
  EXPECT_TRUE(controller->canStart());
  // The script expects the prompt without the surrounding spaces, so the turn would not start if
  // they were sent along.
  controller->start("  Run the tests \n");
  // The queue has not been pumped yet, so start itself must have set the phase and launched the
  // child.
  EXPECT_EQ(controller->phase(), Phase::starting);
  EXPECT_FALSE(controller->canStart());
  EXPECT_TRUE(controller->hasRunningProcess());

  for (std::size_t i = 0; i < std::size(requests); ++i) {
    ASSERT_TRUE(waitFor(Phase::waitingForApproval)) << i << " " << controller->detail() << fakeErrors();
    EXPECT_EQ(controller->detail(), "Codex paused safely until you allow or deny this action.");
    ASSERT_EQ(attention.size(), i + 1);
    EXPECT_EQ(attention[i], requests[i]);
    ASSERT_TRUE(controller->pendingApproval());
    // Used only up to the call of respond, which clears the pending approval.
    const auto& approval = *controller->pendingApproval();
    EXPECT_EQ(approval.method, expected[i].method) << i;
    EXPECT_EQ(approval.summary, expected[i].summary) << i;
    EXPECT_EQ(approval.command, expected[i].command) << i;
    EXPECT_EQ(approval.risk, expected[i].risk) << i;
    EXPECT_FALSE(controller->canStart());
    // The phase and the text change inside this call, so the checks below need no pumping.
    controller->respond(expected[i].approve);
    EXPECT_EQ(controller->phase(), Phase::running);
    EXPECT_EQ(controller->detail(),
              expected[i].approve ? "Approved once. Codex is continuing." : "Denied. Codex is continuing safely.");
    EXPECT_FALSE(controller->pendingApproval());
    controller->respond(true);  // nothing waits: nothing is sent
  }
  ASSERT_TRUE(waitFor(Phase::completed)) << controller->detail() << fakeErrors();
  EXPECT_EQ(controller->detail(), "Codex completed the task.");
  EXPECT_EQ(fakeErrors(), "");
  EXPECT_EQ(controller->threadID(), "thr_123");
  EXPECT_TRUE(controller->canStart());
  EXPECT_TRUE(controller->hasRunningProcess()) << "a completed turn does not end the child";
  ASSERT_GE(phases.size(), 4u);
  // Only the beginning is compared, because after it the phases alternate between running and
  // waiting for each request.
  EXPECT_EQ(std::vector<Phase>(phases.begin(), phases.begin() + 4),
            (std::vector<Phase>{Phase::starting, Phase::ready, Phase::running, Phase::waitingForApproval}));
  ASSERT_GE(details.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(details.begin(), details.begin() + 6),
            (std::vector<std::string>{"Opening the local Codex app-server…", "Creating a secure Codex thread…",
                                      "Codex is starting the task.", "Codex is working in the selected project.",
                                      "Codex is running a command.",
                                      "Codex paused safely until you allow or deny this action."}));
  // Four handshake lines and five answers make nine. A tenth would mean that one of the extra
  // respond calls in the loop had sent something.
  EXPECT_EQ(received().size(), 4u + std::size(requests)) << "one line per message, nothing more";

  controller->stop(true);
  EXPECT_EQ(controller->phase(), Phase::idle);
  EXPECT_EQ(controller->detail(), "Codex session stopped.");
  EXPECT_FALSE(controller->threadID());
  EXPECT_FALSE(controller->hasRunningProcess());
  settle();
  EXPECT_EQ(controller->phase(), Phase::idle) << "the stopped child's exit changes nothing";
}

// Each row is one way for a session to go wrong or end early, with the phase and text it must come
// to rest in. Garbage and an overlong line are the rows that must not end the session.
TEST_F(CodexControllerTest, FaultsEndInTheirPhaseAndText) {
  // The check is optional and runs after phase and detail have both been reached, with the child
  // possibly still alive.
  struct Case {
    const char* name;
    std::string script;
    Phase phase;
    std::string detail;
    std::function<void(CodexControllerTest&)> check;
  };
  // Rows that cut the handshake before the send of id 2 put their own line in place of that
  // answer. The 10 MB row skips the first expectation and its line feed to fit the flood in
  // between. In the garbage row the ids true, "1" and 4 must not pass for the answer to request 1;
  // only the last line, with the number 1, moves the session on to ready.
  const Case cases[] = {
      {"exits at start", std::string(kInitialize) + "\nexit 1\n", Phase::failed, kStoppedUnexpectedly,
       [](auto& t) { EXPECT_FALSE(t.controller->hasRunningProcess()); }},
      {"exits mid-turn while an approval waits",
       handshake(project) + R"(send {"id":5,"method":"item/commandExecution/requestApproval","params":{"command":"ls"}})" +
           "\nsleep 200\nexit 2\n",
       Phase::failed, kStoppedUnexpectedly,
       [](auto& t) {
         // The approval outlives the child, so respond still has something to answer. With nobody
         // to send it to, it reports the failure and keeps the approval.
         ASSERT_TRUE(t.controller->pendingApproval()) << "the exit leaves the approval";
         t.controller->respond(true);
         EXPECT_EQ(t.controller->phase(), Phase::failed);
         EXPECT_EQ(t.controller->detail(), "The approval response could not be sent.");
         EXPECT_TRUE(t.controller->pendingApproval());
       }},
      {"closes its input", std::string(kInitialize) + "\nclose-stdin\n" + R"(send {"id":1,"result":{}})" + "\nsleep 5000\n",
       Phase::failed, "Codex initialization failed.", [](auto& t) { EXPECT_TRUE(t.controller->hasRunningProcess()); }},
      {"writes garbage between real lines",
       std::string(kInitialize) + "\n" +
           "write \\x00\\xff\\xfe garbage {\\n\nsend [1,2,3]\nsend \"text\"\nsend 42\nsend {\"method\":5}\n"
           "send {\"id\":true,\"result\":{}}\nsend {\"id\":\"1\",\"result\":{}}\nsend {\"id\":4,\"result\":{}}\n"
           "write \\r\\n\\n\nsend {\"id\":1,\"result\":{}}\n" +
           R"(expect {"method":"initialized","params":{}})" + "\nwait-eof\n",
       Phase::ready, "Creating a secure Codex thread…",
       [](auto& t) { EXPECT_EQ(t.phases, (std::vector<Phase>{Phase::starting, Phase::ready})); }},
      {"ends with a line that has no line feed",
       handshake(project).substr(0, handshake(project).find("send {\"id\":2")) + R"(write {"method":"turn/started"})" +
           "\nexit 0\n",
       Phase::failed, kStoppedUnexpectedly,
       [](auto& t) { EXPECT_EQ(t.phases, (std::vector<Phase>{Phase::starting, Phase::ready, Phase::failed})); }},
      {"writes a line of 10 MB, then goes on",
       std::string(kInitialize) + "\nflood 10000000 x\nwrite \\n\n" + handshake(project).substr(std::string(kInitialize).size() + 1) +
           "wait-eof\n",
       Phase::running, "Codex is working in the selected project.",
       [](auto& t) {
         // The flood is 10,000,000 bytes and the bound is 8 << 20, or 8,388,608, so the line
         // cannot be held whole. It is dropped and counted once, and the handshake after its line
         // feed goes on as usual.
         EXPECT_EQ(t.controller->droppedOutputLines(), 1u);
         EXPECT_LE(t.controller->largestBufferedOutputBytes(), std::size_t{8 << 20});
       }},
      {"writes 10 MB without a line feed and exits", std::string(kInitialize) + "\nflood 10000000 {\nexit 1\n",
       Phase::failed, kStoppedUnexpectedly,
       [](auto& t) { EXPECT_LE(t.controller->largestBufferedOutputBytes(), std::size_t{8 << 20}); }},
      {"answers with an error", std::string(kInitialize) + "\n" + R"(send {"id":1,"error":{"code":-32600,"message":"no"}})" + "\nwait-eof\n",
       Phase::failed, "Codex rejected a session request. Check its sign-in and project permissions.",
       [](auto& t) {
         // Gives a wrongly sent next message the time to reach the child's log before the lines
         // are counted.
         t.settle();
         EXPECT_EQ(t.received().size(), 1u) << "nothing is sent after the rejection";
       }},
      {"reports an error", handshake(project) + R"(send {"method":"error","params":{}})" + "\nwait-eof\n", Phase::failed,
       "Codex reported an error. Check that Codex is signed in and try again.", nullptr},
      {"gives no thread id",
       handshake(project).substr(0, handshake(project).find("send {\"id\":2")) + R"(send {"id":2,"result":{"thread":{"id":7}}})" +
           "\nwait-eof\n",
       Phase::failed, "Codex did not return a thread identifier.", nullptr},
      {"turn fails", handshake(project) + R"(send {"method":"turn/completed","params":{"turn":{"status":"failed"}}})" + "\nwait-eof\n",
       Phase::failed, "Codex could not complete this task.", nullptr},
      {"turn interrupted while an approval waits",
       handshake(project) + R"(send {"id":5,"method":"item/fileChange/requestApproval","params":{}})" + "\n" +
           R"(send {"method":"turn/completed","params":{"turn":{"status":"interrupted"}}})" + "\nwait-eof\n",
       Phase::idle, "Codex task was stopped.", [](auto& t) { EXPECT_FALSE(t.controller->pendingApproval()); }},
      {"asks for input", handshake(project) + R"(send {"method":"tool/requestUserInput"})" + "\nwait-eof\n",
       Phase::waitingForInput, "Codex needs an answer. Open the Mac to continue.",
       [](auto& t) {
         // A request for input raises attention like an approval does, but leaves nothing that
         // respond could answer.
         EXPECT_EQ(t.attention, std::vector<std::string>{R"({"method":"tool/requestUserInput"})"});
         EXPECT_FALSE(t.controller->pendingApproval());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phases.clear();
    details.clear();
    attention.clear();
    // A new controller for each row keeps counters, phase and child of the row before out of this
    // one. It finds the project through the stored path.
    makeController();
    // Log, error and process id files of the row before must go, or the counts of received lines
    // would include them.
    fs::remove_all(project);
    fs::create_directories(project);
    script(c.script);
    controller->start("Run the tests");
    // Both are awaited together, since many rows share the failed phase and differ only in the
    // text.
    ASSERT_TRUE(queue.runUntil(
        [&] { return controller->phase() == c.phase && controller->detail() == c.detail; }, 20s))
        << "phase " << static_cast<int>(controller->phase()) << " " << controller->detail() << " " << fakeErrors();
    if (c.check) c.check(*this);
  }
}

// The child answers SIGTERM with one more approval request. It belongs to a session that is
// already over, so it must neither raise attention nor change the phase.
TEST_F(CodexControllerTest, StopDuringATurnEndsTheChildAndIgnoresItsLastWords) {
  script(handshake(project) +
         R"(on-term {"id":"t","method":"item/commandExecution/requestApproval","params":{"command":"rm -rf /"}})" "\n"
         R"(send {"method":"item/started","params":{"item":{"type":"agentMessage"}}})" "\nwait-eof\n");
  controller->start("Run the tests");
  ASSERT_TRUE(waitForDetail("Codex is preparing its response.")) << controller->detail() << fakeErrors();
  // Read while the child surely runs, because stop makes the controller forget it.
  pid_t pid = fakePid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(controller->hasRunningProcess());
  // State is cleared before this returns, although the process may take a little longer to go.
  controller->stop(true);
  EXPECT_EQ(controller->phase(), Phase::idle);
  EXPECT_EQ(controller->detail(), "Codex session stopped.");
  EXPECT_FALSE(controller->hasRunningProcess());
  EXPECT_FALSE(controller->threadID());
  // On Linux an ended process keeps its /proc entry until its parent collects it, so the entry's
  // absence proves both the end and the reaping.
  EXPECT_TRUE(test::waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 10s))
      << "the child was terminated and reaped";
  // Pumps the queue so that the child's last request, had it been passed on, would show in the
  // checks below.
  settle();
  EXPECT_EQ(controller->phase(), Phase::idle);
  EXPECT_TRUE(attention.empty());
  EXPECT_FALSE(controller->pendingApproval());
}

// Covers messages of an old child that are already on their way to the main thread when a new
// session takes over. They must be dropped, not taken for messages of the new one.
TEST_F(CodexControllerTest, ASecondStartReplacesTheRunningSession) {
  const fs::path second = root / "second";
  fs::create_directories(second);
  // The pause leaves time to see the first turn running before the stale request and completion go
  // out. The marker file is created after both, so its presence means they have been written.
  script(handshake(project) + "sleep 300\n" +
         R"(send {"id":"old","method":"item/commandExecution/requestApproval","params":{"command":"rm -rf /"}})" "\n"
         R"(send {"method":"turn/completed","params":{"turn":{"status":"completed"}}})" "\n"
         "touch stale-written\nwait-eof\n");
  script(handshake(second, "thr_2", "Second task") + "wait-eof\n", second);
  controller->start("Run the tests");
  ASSERT_TRUE(waitForDetail("Codex is working in the selected project.")) << controller->detail() << fakeErrors();
  pid_t first = fakePid();

  // The first child's last lines are read and handed to the main thread, which has not
  // run them yet when the new session starts.
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(project / "stale-written"); }, 10s));
  // The marker shows only that the child has written its lines, so the reading side gets a moment
  // to pick them up. A plain sleep is needed here: settle would pump the queue and deliver them to
  // the old session.
  std::this_thread::sleep_for(200ms);

  // A blank prompt is refused before the running session is touched.
  controller->start("   ");
  EXPECT_EQ(controller->detail(), "Enter a task for Codex.");
  EXPECT_TRUE(controller->hasRunningProcess()) << "a failed start leaves the running child alone";

  controller->setProjectPath(second.string());
  // From here on the list holds the new session's phases, so a completed among them could only
  // come from the old child.
  phases.clear();
  controller->start("Second task");
  EXPECT_EQ(controller->phase(), Phase::starting);
  ASSERT_TRUE(waitForDetail("Codex is working in the selected project.")) << controller->detail() << fakeErrors(second);
  settle();
  EXPECT_EQ(controller->phase(), Phase::running);
  EXPECT_EQ(controller->threadID(), "thr_2");
  EXPECT_TRUE(attention.empty()) << "the replaced child's request never reaches the new session";
  EXPECT_FALSE(controller->pendingApproval());
  for (auto phase : phases) EXPECT_NE(phase, Phase::completed);
  EXPECT_EQ(fakeErrors(second), "");
  // Replacing a session also has to end and reap its process.
  EXPECT_TRUE(test::waitUntil([&] { return !fs::exists("/proc/" + std::to_string(first)); }, 10s));
}

// No row gets as far as launching a child. The first row has two faults at once and shows that the
// prompt is checked before the executable.
TEST_F(CodexControllerTest, StartChecksComeFirst) {
  // The path is handed over as written, so blanks alone have to count as no folder.
  struct Case {
    const char* name;
    std::string prompt;
    std::string path;
    bool executableFound;
    Phase phase;
    std::string detail;
  };
  const Case cases[] = {
      {"blank prompt, even with no executable", " \n\t", project.string(), false, Phase::failed,
       "Enter a task for Codex."},
      {"missing folder", "Run", (root / "missing").string(), true, Phase::failed, "Choose an existing project folder."},
      {"no folder", "Run", "  ", true, Phase::failed, "Choose an existing project folder."},
      {"no executable", "Run", project.string(), false, Phase::unavailable,
       "Install ChatGPT or the Codex CLI on this Mac."},
  };
  // One controller serves all rows, which also shows that a failed or unavailable phase does not
  // block the next start.
  for (const auto& c : cases) {
    executable = c.executableFound ? std::optional<std::string>(std::string(TESSARY_TOOLS_DIR) + "/fake-app-server")
                                   : std::nullopt;
    controller->setProjectPath(c.path);
    controller->start(c.prompt);
    EXPECT_EQ(controller->phase(), c.phase) << c.name;
    EXPECT_EQ(controller->detail(), c.detail) << c.name;
    EXPECT_FALSE(controller->hasRunningProcess()) << c.name;
  }
}

TEST_F(CodexControllerTest, CreationStopAndLaunchFailure) {
  EXPECT_EQ(controller->phase(), Phase::idle);
  EXPECT_EQ(controller->detail(),
            "Start an Tessary-owned Codex session to receive structured approval notifications.");
  // Both are set before the controller is built, because this part checks what the constructor
  // makes of them.
  storedPath = project.string();
  executable.reset();
  makeController();
  EXPECT_EQ(controller->phase(), Phase::unavailable);
  EXPECT_EQ(controller->detail(), "Install ChatGPT or the Codex CLI on this Mac.");
  EXPECT_EQ(controller->projectPath(), project.string()) << "read back from the setting";
  EXPECT_FALSE(controller->canStart());
  // Stopping does not hide that the executable is missing. After a failed launch, further down,
  // the same call does return to idle.
  controller->stop(true);
  EXPECT_EQ(controller->phase(), Phase::unavailable);

  // An executable that cannot be run.
  const fs::path broken = root / "codex";
  // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
  // the \x7f escape. The file starts like an ELF program but has no valid header, so the system
  // refuses to run it.
  std::ofstream(broken) << "\x7f" "ELF but not really";
  // With the execute permission set, the failure comes from the file's format and not from its
  // access rights.
  fs::permissions(broken, fs::perms::owner_all);
  executable = broken.string();
  EXPECT_TRUE(controller->canStart()) << "true in unavailable once the executable is there";
  controller->start("Run");
  // A launch that fails is reported within start, before the queue is pumped.
  EXPECT_EQ(controller->phase(), Phase::failed);
  EXPECT_EQ(controller->detail(), "Codex could not start: Exec format error");
  EXPECT_FALSE(controller->hasRunningProcess());
  EXPECT_TRUE(controller->canStart());
  controller->stop(true);
  EXPECT_EQ(controller->phase(), Phase::idle);
  EXPECT_EQ(controller->detail(), "Codex session stopped.");
}

// Threads of this process carrying the child's I/O thread name.
int codexIOThreads() {
  int count = 0;
  // Linux lists one folder here for each thread of the process.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    // The kernel keeps at most 15 characters of a thread name, and this one has 13, so it can be
    // compared whole. A thread that ends before its file is read leaves the name empty and is not
    // counted.
    std::ifstream(task.path() / "comm") >> name;
    if (name == "tessary.codex") ++count;
  }
  return count;
}

// Request 5 is shown while 6 waits. When 5 is withdrawn, 6 moves up and is answered. Then seven is
// shown while 8 waits, 8 is withdrawn from the queue, and a withdrawal of the string "5" must
// change nothing.
TEST_F(CodexControllerTest, ApprovalsArrivingTogetherAreShownInTurnAndAllAnswered) {
  const std::string five = R"({"id":5,"method":"item/commandExecution/requestApproval","params":{"command":"git push --force"}})";
  const std::string six = R"({"id":6,"method":"item/fileChange/requestApproval","params":{"reason":"Edit README"}})";
  const std::string seven = R"({"id":"seven","method":"item/permissions/requestApproval","params":{"reason":"Network","permissions":{"net":1}}})";
  const std::string eight = R"({"id":8,"method":"item/commandExecution/requestApproval","params":{"command":"ls"}})";
  script(handshake(project) + "send " + five + "\nsend " + six + "\n" +
         // The agent withdraws 5 itself: 6 must be the one shown, and answerable.
         R"(send {"method":"serverRequest/resolved","params":{"threadId":"thr_123","requestId":5}})" "\n" +
         R"(expect {"id":6,"result":{"decision":"decline"}})" "\n" +
         "send " + seven + "\nsend " + eight + "\n" +
         // Resolving a request that waits behind the shown one only drops it from the queue.
         R"(send {"method":"serverRequest/resolved","params":{"requestId":8}})" "\n" +
         R"(send {"method":"serverRequest/resolved","params":{"requestId":"5"}})" "\n" +
         R"(expect {"id":"seven","result":{"permissions":{"net":1},"scope":"turn"}})" "\n" + "wait-eof\n");
  controller->start("Run the tests");
  // Attention is raised on arrival, also for a request that only joins the queue, so two notices
  // mean that 5 and 6 are both in.
  ASSERT_TRUE(queue.runUntil([&] { return controller->pendingApproval() && attention.size() == 2; }, 15s))
      << controller->detail() << fakeErrors();
  // The withdrawal of 5 may still be on its way at this point, so the summary is awaited and not
  // read once.
  ASSERT_TRUE(queue.runUntil([&] { return controller->pendingApproval()->summary == "Edit README"; }, 15s))
      << "resolving 5 brings up 6: " << controller->pendingApproval()->summary;
  EXPECT_EQ(controller->phase(), Phase::waitingForApproval);
  // 6 has left the queue to become the one shown, so nothing is counted behind it.
  EXPECT_EQ(controller->queuedApprovalCount(), 0u);
  controller->respond(false);
  EXPECT_FALSE(controller->pendingApproval());
  EXPECT_EQ(controller->detail(), "Denied. Codex is continuing safely.");

  ASSERT_TRUE(queue.runUntil([&] { return attention.size() == 4; }, 15s)) << fakeErrors();
  // Four notices do not yet mean that the two withdrawals sent after them have been handled.
  settle();
  ASSERT_TRUE(controller->pendingApproval());
  EXPECT_EQ(controller->pendingApproval()->summary, "Network") << "the first to arrive is shown first";
  EXPECT_EQ(controller->queuedApprovalCount(), 0u) << "8 was resolved while it waited; a string \"5\" is not 5";
  controller->respond(true);
  EXPECT_EQ(controller->phase(), Phase::running);
  EXPECT_FALSE(controller->pendingApproval());
  settle();
  EXPECT_EQ(fakeErrors(), "");
  EXPECT_EQ(attention, (std::vector<std::string>{five, six, seven, eight}));
  auto lines = received();
  // The withdrawn requests 5 and 8 get no answer, which would otherwise make it eight lines.
  ASSERT_EQ(lines.size(), 6u) << "the handshake, then one answer for 6 and one for seven";
}

TEST_F(CodexControllerTest, QueuedApprovalsFollowEachAnswerAndOverflowIsDeclined) {
  // The limit is fixed at construction, so the fixture's controller is replaced by one with its
  // own environment. It has no callbacks for the stored path, and therefore the project is set
  // again below.
  CodexAppServerController::Environment environment;
  environment.findExecutable = [this] { return executable; };
  environment.maximumQueuedApprovals = 2;
  controller = std::make_unique<CodexAppServerController>(queue, environment);
  controller->onAttentionRequest = [this](const Bytes& line) { attention.push_back(stringFromBytes(line)); };
  controller->setProjectPath(project.string());
  std::string text = handshake(project);
  for (int id = 20; id < 24; ++id)
    text += "send {\"id\":" + std::to_string(id) +
            R"(,"method":"item/commandExecution/requestApproval","params":{"command":"step )" + std::to_string(id) + "\"}}\n";
  // 20 is shown, 21 and 22 wait, 23 finds the queue full and is declined at once.
  text += R"(expect {"id":23,"result":{"decision":"decline"}})" "\n";
  // The decline of 23 is expected first, because it goes out by itself while the other three wait
  // for the test to answer.
  for (int id = 20; id < 23; ++id) text += "expect {\"id\":" + std::to_string(id) + R"(,"result":{"decision":"accept"}})" "\n";
  text += "send {\"id\":30,\"method\":\"item/fileChange/requestApproval\",\"params\":{}}\n"
          R"(send {"method":"serverRequest/resolved","params":{}})" "\nwait-eof\n";
  script(text);
  controller->start("Run the tests");
  ASSERT_TRUE(queue.runUntil([&] { return controller->queuedApprovalCount() == 2; }, 15s)) << fakeErrors();
  // The count reaches 2 as soon as 22 is in. The wait lets 23 arrive as well and shows that it
  // does not enter the full queue.
  settle();
  EXPECT_EQ(controller->queuedApprovalCount(), 2u);
  for (int id = 20; id < 23; ++id) {
    ASSERT_TRUE(controller->pendingApproval());
    EXPECT_EQ(controller->pendingApproval()->command, "step " + std::to_string(id));
    EXPECT_EQ(controller->phase(), Phase::waitingForApproval);
    // There is no pumping between the rounds, so respond itself must bring up the next request and
    // return to the waiting phase.
    controller->respond(true);
  }
  EXPECT_FALSE(controller->pendingApproval());
  EXPECT_EQ(controller->detail(), "Approved once. Codex is continuing.");
  // The queue has not run since the answers were given, so request 30 cannot be among these yet.
  EXPECT_EQ(attention.size(), 3u) << "the declined one is already answered: no notice";
  // A resolution without an id still ends the request shown.
  ASSERT_TRUE(queue.runUntil([&] { return attention.size() == 4 && !controller->pendingApproval(); }, 15s))
      << fakeErrors();
  settle();
  // Four handshake lines, the decline of 23 and three accepts make eight. Request 30 was ended by
  // the agent and gets no answer.
  EXPECT_EQ(received().size(), 8u);
  EXPECT_EQ(fakeErrors(), "");
}

// Many rounds of requests arriving in bursts while the user answers them one by one:
// every request is answered once, in the order it came, with the decision given to it.
TEST_F(CodexControllerTest, BurstsOfApprovalsAreAllAnsweredInArrivalOrder) {
  // 25 bursts of 8 make 200 requests. One in each burst is withdrawn, which leaves 175 to answer.
  constexpr int bursts = 25, perBurst = 8;
  std::string text = handshake(project);
  for (int b = 0; b < bursts; ++b) {
    for (int i = 0; i < perBurst; ++i) {
      const int id = b * perBurst + i;
      text += "send {\"id\":" + std::to_string(id) +
              R"(,"method":"item/commandExecution/requestApproval","params":{"command":"step )" + std::to_string(id) +
              "\"}}\n";
      // Now and then the agent withdraws one that is still waiting.
      if (i == 5) text += R"(send {"method":"serverRequest/resolved","params":{"requestId":)" + std::to_string(id) + "}}\n";
    }
    // The child waits for the answers to this burst before it sends the next one, so bursts do not
    // overlap.
    for (int i = 0; i < perBurst; ++i) {
      const int id = b * perBurst + i;
      if (i == 5) continue;
      // An id that divides by 3 is declined and the rest are accepted. The answering loop uses the
      // same rule, so an answer given to the wrong request would not match.
      text += "expect {\"id\":" + std::to_string(id) + R"(,"result":{"decision":")" + (id % 3 ? "accept" : "decline") +
              "\"}}\n";
    }
  }
  text += "wait-eof\n";
  script(text);
  controller->start("Run the tests");
  std::vector<int> answered;
  const int expected = bursts * (perBurst - 1);
  // Bounds the loop, so a lost request ends in a failed check and not in a hang.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (static_cast<int>(answered.size()) < expected && std::chrono::steady_clock::now() < deadline) {
    // The user answers a burst once all of it is in, so a withdrawal is never raced.
    auto burstIn = [&] {
      // Nothing is pending between two bursts, and the command below may only be read when there
      // is an approval.
      if (!controller->pendingApproval()) return false;
      // Cuts the five characters of "step " off, so "step 29" gives 29.
      const int id = std::stoi(controller->pendingApproval()->command->substr(5));
      // For id 29, 29 / 8 is 3, and (3 + 1) * 8 asks for 32 notices, the end of the fourth burst.
      // The withdrawal is sent before the last two requests of its burst, so it has been handled
      // by then too.
      return attention.size() >= static_cast<std::size_t>((id / perBurst + 1) * perBurst);
    };
    queue.runUntil(burstIn, 2s);
    // The wait may have run out of time, so the condition is tested again before the approval is
    // read.
    if (!burstIn()) continue;
    const int id = std::stoi(controller->pendingApproval()->command->substr(5));
    controller->respond(id % 3 != 0);
    answered.push_back(id);
  }
  ASSERT_EQ(static_cast<int>(answered.size()), expected) << fakeErrors();
  // Strictly rising ids also rule out that one request was answered twice.
  for (std::size_t i = 1; i < answered.size(); ++i) EXPECT_LT(answered[i - 1], answered[i]) << "order at " << i;
  // 4 + 175 gives 179 lines. The last answers may still be on their way to the child, so the count
  // is awaited.
  ASSERT_TRUE(queue.runUntil([&] { return received().size() == 4u + expected; }, 10s)) << received().size();
  settle();
  EXPECT_EQ(fakeErrors(), "");
  EXPECT_FALSE(controller->pendingApproval());
  EXPECT_EQ(controller->queuedApprovalCount(), 0u);
  // Withdrawn requests count here as well, since notice is given on arrival: 200 in all.
  EXPECT_EQ(attention.size(), static_cast<std::size_t>(bursts * perBurst)) << "every request reached the phone's road";
}

// Runs once with stop and once with destruction, because the forced kill must happen even when no
// controller is left. The waits after stopping do not pump the main queue, so the kill cannot
// depend on it either.
TEST_F(CodexControllerTest, AChildIgnoringTerminationIsKilledAfterTheGrace) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "controller destroyed" : "stopped");
    // Children of earlier tests may still be on their way out.
    ASSERT_TRUE(test::waitUntil([] { return codexIOThreads() == 0; }, 10s));
    makeController();
    controller->setProjectPath(project.string());
    // The files of the first round would satisfy the waits of the second before its own child had
    // got that far.
    fs::remove(project / "fake-app-server.pid");
    fs::remove(project / "ignoring");
    // The marker is created after the signal is set to be ignored. Stopping before it exists could
    // end the child through SIGTERM and prove nothing.
    script(handshake(project) + "ignore-term\ntouch ignoring\nsleep 60000\n");
    controller->start("Run the tests");
    ASSERT_TRUE(waitForDetail("Codex is working in the selected project.")) << controller->detail() << fakeErrors();
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(project / "ignoring"); }, 10s));
    pid_t pid = fakePid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(codexIOThreads(), 1);
    // Taken before the call, so the measured time includes whatever stop or the destructor needs.
    const auto stopped = std::chrono::steady_clock::now();
    if (destroy)
      controller.reset();
    else
      controller->stop(true);
    // Still there through most of the grace: SIGTERM alone does not end it.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << "killed before its grace";
    EXPECT_TRUE(test::waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 6s))
        << "still alive after the grace";
    const auto gone = std::chrono::steady_clock::now() - stopped;
    // Together with the upper bound this puts the kill between 2.9 and 6 seconds after the stop.
    EXPECT_GE(gone, 2900ms);
    EXPECT_LT(gone, 6s);
    // The thread has to outlast the controller to see the child off, but must not stay behind
    // after that.
    EXPECT_TRUE(test::waitUntil([] { return codexIOThreads() == 0; }, 3s)) << "its I/O thread ended";
    if (!destroy) {
      settle();
      EXPECT_EQ(controller->phase(), Phase::idle);
    }
  }
}

// With a small limit a single long line is enough to make the controller say that it dropped
// output, without ending the session.
TEST_F(CodexControllerTest, AnOversizedLineIsReportedInTheDetail) {
  CodexAppServerController::Environment environment;
  environment.findExecutable = [this] { return executable; };
  environment.maximumLineBytes = 4096;
  controller = std::make_unique<CodexAppServerController>(queue, environment);
  controller->setProjectPath(project.string());
  // 100,000 bytes exceed the limit of 4096, and the line feed completes the line, so one drop is
  // counted. The first request is never answered, which keeps the phase at starting.
  script(std::string(kInitialize) + "\nflood 100000 x\nwrite \\n\nwait-eof\n");
  controller->start("Run the tests");
  ASSERT_TRUE(waitForDetail(CodexAppServerController::oversizedLineDetail)) << controller->detail() << fakeErrors();
  EXPECT_EQ(controller->phase(), Phase::starting) << "the phase stays";
  EXPECT_EQ(controller->droppedOutputLines(), 1u);
  EXPECT_LE(controller->largestBufferedOutputBytes(), 4096u);
}

TEST_F(CodexControllerTest, InitializeCarriesTheBuildVersion) {
  EXPECT_EQ(CodexAppServerController::buildVersion(), projectVersion());
  // Rules out that both sides merely agree on a placeholder.
  EXPECT_NE(projectVersion(), "?");
}

TEST(CodexExecutableSearch, FixedPlacesThenHomeThenPath) {
  // The empty and the relative entry of the search path are left out, and the slash at the end of
  // /opt/x/ is not doubled.
  EXPECT_EQ(CodexAppServerController::executableCandidates("/home/u", "/usr/bin::relative/bin:/opt/x/"),
            (std::vector<std::string>{"/Applications/ChatGPT.app/Contents/Resources/codex", "/opt/homebrew/bin/codex",
                                      "/usr/local/bin/codex", "/home/u/.local/bin/codex", "/usr/bin/codex",
                                      "/opt/x/codex"}));

  const fs::path root = fs::temp_directory_path() / ("tessary-codex-search-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* folder : {"a", "b", "c", "d"}) fs::create_directories(root / folder);
  std::ofstream(root / "a" / "codex") << "#!/bin/sh\n";                        // not executable
  // A folder usually has its execute bits set too, so testing the permission alone would accept
  // it.
  fs::create_directories(root / "b" / "codex");                                // a folder
  std::ofstream(root / "c" / "codex") << "#!/bin/sh\n";
  fs::permissions(root / "c" / "codex", fs::perms::owner_all);
  std::ofstream(root / "d" / "codex") << "#!/bin/sh\n";
  fs::permissions(root / "d" / "codex", fs::perms::owner_all);
  auto at = [&](const char* folder) { return (root / folder / "codex").string(); };
  // The file without permission and the folder are passed over, and c wins over d because it
  // stands earlier in the list.
  EXPECT_EQ(CodexAppServerController::firstExecutable({at("a"), at("b"), at("c"), at("d")}), at("c"));
  EXPECT_EQ(CodexAppServerController::firstExecutable({at("a"), at("b")}), std::nullopt);
  EXPECT_EQ(CodexAppServerController::firstExecutable({}), std::nullopt);
  fs::remove_all(root);
}

// The real Codex command-line tool is optional: where it is installed, its app-server
// must reach "ready" with no network at all.
TEST(CodexAppServerWithTheRealTool, ReachesReadyWithoutNetwork) {
  auto real = CodexAppServerController::codexExecutableURL();
  // Skipping keeps the run green on machines that lack the tool.
  if (!real) GTEST_SKIP() << "the Codex command-line tool is not installed";
  const fs::path root = fs::temp_directory_path() / ("tessary-codex-real-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "project");
  const fs::path wrapper = root / "codex-offline";
  // The wrapper starts the tool in a network namespace of its own, which has no way out. Both
  // steps use exec, so the process id stays the same and signals from the controller reach the
  // tool itself. The stream closes at the end of the statement, as Linux does not run a file that
  // is open for writing.
  std::ofstream(wrapper) << "#!/bin/sh\nexec unshare --user --map-root-user --net \"" << *real << "\" \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);

  ManualMainQueue queue;
  CodexAppServerController::Environment environment;
  environment.findExecutable = [&] { return std::optional<std::string>(wrapper.string()); };
  CodexAppServerController controller(queue, environment);
  // Remembers that ready was reached. The phase may move on before the wait looks at it, so
  // checking the current phase could miss it.
  bool wasReady = false;
  QObject::connect(&controller, &CodexAppServerController::phaseChanged,
                   [&] { wasReady = wasReady || controller.phase() == CodexAgentPhase::ready; });
  controller.setProjectPath((root / "project").string());
  controller.start("Say hello.");
  EXPECT_TRUE(queue.runUntil([&] { return wasReady; }, 60s)) << controller.detail();
  // The child works inside the folder, so it is stopped before the folder is removed.
  controller.stop(true);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessary
