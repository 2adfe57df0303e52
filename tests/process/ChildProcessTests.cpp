/*
 * Starts real programs such as /bin/sh and /bin/cat through ChildProcess and checks their output,
 * exits, launch errors and response to signals. The fixture holds the queue, the child and a
 * record of what was reported. Its callbacks fill that record while a test runs the queue, so a
 * test waits first and reads the record afterwards. The last test starts a helper program instead,
 * because what happens at process exit has to be watched from outside.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/process/ChildProcess.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs one child on a ManualMainQueue and records what reaches the main thread.
class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("tessary-process-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder);
  }
  void TearDown() override {
    // Null when a test has let go of its child. Other tests leave a long sleep running, so it is
    // asked to end before the reference goes.
    if (child) child->terminate();
    child.reset();
    fs::remove_all(folder);
  }

  // Builds the child without starting it, so a test can still replace the callbacks. The
  // executable and arguments overwrite those in options. A second call replaces child but keeps
  // output and exit, which the test has to clear itself.
  std::shared_ptr<ChildProcess> make(std::string executable, std::vector<std::string> arguments,
                                     ChildProcess::Options options = {}) {
    options.executable = std::move(executable);
    options.arguments = std::move(arguments);
    child = ChildProcess::make(queue, options);
    child->onOutput = [this](const Bytes& chunk) {
      // Guards the order in the tests that keep this callback: once exit is set, another chunk is
      // a failure.
      EXPECT_FALSE(exit) << "output after the exit";
      append(output, chunk);
    };
    child->onExit = [this](ChildProcessExit e) { exit = e; };
    return child;
  }

  std::shared_ptr<ChildProcess> run(std::string executable, std::vector<std::string> arguments,
                                    ChildProcess::Options options = {}) {
    make(std::move(executable), std::move(arguments), std::move(options))->start();
    return child;
  }

  // False means the time ran out with exit still empty, so callers assert on the result before
  // they dereference exit.
  bool waitForExit(std::chrono::milliseconds timeout = 10s) {
    return queue.runUntil([&] { return exit.has_value(); }, timeout);
  }

  ManualMainQueue queue;
  fs::path folder;
  std::shared_ptr<ChildProcess> child;
  Bytes output;
  std::optional<ChildProcessExit> exit;
};

// start() reports a failed launch by throwing. Afterwards the object acts as one without a
// process: not running, refusing writes, with nothing to terminate.
TEST_F(ChildProcessTest, LaunchFailuresCarryTheSystemError) {
  auto plain = folder / "plain";
  // Created without execute permission, hence EACCES. The temporary stream closes at the end of
  // the statement, so the text is written out before the launch.
  std::ofstream(plain) << "#!/bin/sh\n";
  auto garbage = folder / "garbage";
  // The literal is split because E is a hex digit and would otherwise be read as part of the
  // escape before it.
  std::ofstream(garbage) << "\x7f" "ELF not really";
  fs::permissions(garbage, fs::perms::owner_all);
  struct Case {
    std::string executable;
    std::string workingDirectory;
    int error;
  };
  const Case cases[] = {
      {(folder / "missing").string(), "", ENOENT},
      {plain.string(), "", EACCES},
      {garbage.string(), "", ENOEXEC},
      {"/bin/true", (folder / "no-such-folder").string(), ENOENT},
  };
  for (const auto& c : cases) {
    ChildProcess::Options options;
    options.workingDirectory = c.workingDirectory;
    make(c.executable, {}, options);
    try {
      child->start();
      ADD_FAILURE() << c.executable << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << c.executable;
    }
    EXPECT_FALSE(child->isRunning());
    EXPECT_FALSE(child->write(bytesFromString("x")));
    EXPECT_FALSE(child->terminate());
  }
}

TEST_F(ChildProcessTest, DeliversAllOutputBeforeTheExit) {
  run("/bin/sh", {"-c", "printf 'a\\nb'; printf c; printf oops >&2; exit 3"});
  ASSERT_TRUE(waitForExit());
  // The two prints arrive joined and in order, however they were cut into chunks. The text sent to
  // standard error is not part of output.
  EXPECT_EQ(stringFromBytes(output), "a\nbc");
  EXPECT_EQ(*exit, (ChildProcessExit{ChildProcessExit::Kind::exited, 3}));
  EXPECT_FALSE(child->isRunning());
  EXPECT_FALSE(child->terminate()) << "a reaped child is never signalled";
}

TEST_F(ChildProcessTest, PausesReadingWhileTheMainThreadLagsBehind) {
  ChildProcess::Options options;
  options.maximumPendingOutputBytes = 256 * 1024;
  run("/usr/bin/head", {"-c", "5000000", "/dev/zero"}, options);
  // The main thread does not run for a while: the child must be held back, not buffered.
  std::this_thread::sleep_for(300ms);
  // The bound may be passed by up to 64 KiB: 262,144 + 65,536 = 327,680 bytes, far below the five
  // million the child wants to write. The full count further down shows that pausing loses
  // nothing.
  EXPECT_LE(child->pendingOutputBytes(), options.maximumPendingOutputBytes + 64 * 1024);
  EXPECT_TRUE(child->isRunning());
  ASSERT_TRUE(waitForExit(20s));
  EXPECT_EQ(output.size(), 5'000'000u);
  EXPECT_EQ(exit->code, 0);
}

TEST_F(ChildProcessTest, ChildStartsWithDefaultSignalsAndOnlyItsStandardStreams) {
  // What the host blocks or ignores must not leak into the child.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC on purpose
  run("/bin/grep", {"-E", "^(SigBlk|SigIgn)", "/proc/self/status"});
  ASSERT_TRUE(waitForExit());
  auto status = stringFromBytes(output);
  // Two lines of 25 characters: 8 for the name, colon and tab, 16 hex digits and a line feed. The
  // second mask therefore starts at 25 + 8 = 33.
  ASSERT_EQ(status.size(), 50u) << status;
  EXPECT_EQ(status.substr(0, 25), "SigBlk:\t0000000000000000\n");
  // glibc's posix_spawn leaves its two internal signals (32, 33) ignored; every
  // standard signal, SIGPIPE among them, must be at its default.
  auto ignored = std::stoull(status.substr(33, 16), nullptr, 16);
  // Bit n - 1 stands for signal n, so this mask covers signals 1 to 31. SIGPIPE is 13 and sits in
  // bit 12.
  EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << status;

  output.clear();
  exit.reset();
  run("/bin/ls", {"/proc/self/fd"});
  ASSERT_TRUE(waitForExit());
  EXPECT_EQ(stringFromBytes(output), "0\n1\n2\n3\n");  // 3 is ls's own listing
  ::close(leaked);
  ::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST_F(ChildProcessTest, TerminateEndsTheChildThroughItsPidfd) {
  run("/bin/sleep", {"30"});
  EXPECT_TRUE(child->isRunning());
  EXPECT_TRUE(child->terminate());
  ASSERT_TRUE(waitForExit());
  EXPECT_EQ(*exit, (ChildProcessExit{ChildProcessExit::Kind::signalled, SIGTERM}));
  EXPECT_FALSE(child->terminate());
}

TEST_F(ChildProcessTest, WritesReachTheChildAndClosingInputEndsIt) {
  run("/bin/cat", {});
  EXPECT_TRUE(child->write(bytesFromString("hello\n")));
  EXPECT_TRUE(child->write(bytesFromString("world\n")));
  // cat ends at the end of its input. Both lines must still come back, so closing lets accepted
  // writes through first and refuses later ones.
  child->closeInput();
  EXPECT_FALSE(child->write(bytesFromString("late\n")));
  ASSERT_TRUE(waitForExit());
  EXPECT_EQ(stringFromBytes(output), "hello\nworld\n");
  EXPECT_EQ(exit->code, 0);
}

TEST_F(ChildProcessTest, AChildThatClosedItsInputMakesWritesFail) {
  // The shell closes its input before it prints, so the first output proves that no reader is left
  // when the test writes.
  run("/bin/sh", {"-c", "exec 0<&-; echo closed; exec sleep 30"});
  ASSERT_TRUE(queue.runUntil([&] { return !output.empty(); }, 10s));
  EXPECT_FALSE(child->write(bytesFromString("{\"id\":1}\n"))) << "EPIPE, and the host is still here";
  EXPECT_FALSE(child->write(bytesFromString("again\n")));
  EXPECT_TRUE(child->isRunning());
}

TEST_F(ChildProcessTest, WritesNeverBlockOnAChildThatDoesNotRead) {
  ChildProcess::Options options;
  options.maximumPendingInputBytes = 8 << 20;
  run("/bin/sleep", {"30"}, options);
  const Bytes block(4 << 20, 'x');
  EXPECT_TRUE(child->write(block));
  EXPECT_GT(child->pendingInputBytes(), 0u);
  // A pipe holds 64 KiB by default, so more than 3 MiB of the first block is still queued. Another
  // 5 MiB would pass the 8 MiB bound and is refused, while the few bytes after it still fit.
  EXPECT_FALSE(child->write(Bytes(5 << 20, 'y'))) << "past the queue's bound";
  EXPECT_TRUE(child->write(bytesFromString("small\n")));
}

TEST_F(ChildProcessTest, WorkingDirectoryAndEnvironment) {
  ::setenv("TESSARY_PROBE", "inherited", 1);
  ChildProcess::Options options;
  options.workingDirectory = folder.string();
  run("/bin/sh", {"-c", "pwd; echo \"$TESSARY_PROBE\""}, options);
  ASSERT_TRUE(waitForExit());
  EXPECT_EQ(stringFromBytes(output), folder.string() + "\ninherited\n");
}

TEST_F(ChildProcessTest, LettingGoStopsCallbacksAndTheChildIsStillReaped) {
  bool called = false;
  // Uses make() and not run(), because the replaced callbacks must be in place before the child
  // starts.
  make("/bin/sh", {"-c", "sleep 0.2; echo late"});
  child->onOutput = [&](const Bytes&) { called = true; };
  child->onExit = [&](ChildProcessExit) { called = true; };
  child->start();
  pid_t pid = child->pid();
  child.reset();
  auto proc = "/proc/" + std::to_string(pid);
  // No zombie is left behind: the child disappears once it ends.
  EXPECT_TRUE(test::waitUntil([&] { return !fs::exists(proc); }, 10s));
  // The predicate never holds, so the queue runs for the full 100 ms and a stray callback gets its
  // chance to show.
  queue.runUntil([] { return false; }, 100ms);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// A child deaf to SIGTERM gets SIGKILL once its grace is over, also after its owner let
// go of it; a child that obeys SIGTERM is never killed.
TEST_F(ChildProcessTest, TerminateWithAGraceKillsAChildThatIgnoresIt) {
  struct Case {
    const char* name;
    const char* script;
    bool letGo;
    ChildProcessExit::Kind kind;
    int signal;
  } cases[] = {
      {"ignores SIGTERM", "trap '' TERM; echo up; while :; do sleep 0.05; done", false,
       ChildProcessExit::Kind::signalled, SIGKILL},
      {"ignores SIGTERM, owner gone", "trap '' TERM; echo up; while :; do sleep 0.05; done", true,
       ChildProcessExit::Kind::signalled, SIGKILL},
      {"obeys SIGTERM", "echo up; exec sleep 30", false, ChildProcessExit::Kind::signalled, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exit.reset();
    output.clear();
    run("/bin/sh", {"-c", c.script});
    // The scripts with a trap print only after setting it, so SIGTERM cannot arrive before it is
    // ignored.
    ASSERT_TRUE(queue.runUntil([&] { return stringFromBytes(output) == "up\n"; }, 10s));
    const pid_t pid = child->pid();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(child->terminate(800ms));
    // With the child object gone no exit is reported, so this case watches /proc and leaves kind
    // and signal uncompared.
    if (c.letGo) {
      child.reset();
      EXPECT_TRUE(test::waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 5s));
      // Set 50 ms below the 800 ms grace, which leaves room for timing slack.
      EXPECT_GE(std::chrono::steady_clock::now() - asked, 750ms);
      continue;
    }
    ASSERT_TRUE(waitForExit(5s));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(exit->kind, c.kind);
    EXPECT_EQ(exit->code, c.signal);
    if (c.signal == SIGKILL) {
      EXPECT_GE(took, 750ms) << "killed before its grace";
    } else {
      EXPECT_LT(took, 750ms);
    }
    EXPECT_FALSE(child->isRunning());
    EXPECT_FALSE(child->terminate(800ms)) << "nothing left to signal";
  }
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// The host quits right after asking its agent to end: a child deaf to SIGTERM is still
// killed once its grace is over, before the process is gone, and nothing of it stays.
TEST(ChildProcessAtExit, AChildAskedToEndIsGoneWhenTheProcessHasExited) {
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"ignores SIGTERM", "trap '' TERM; echo up; while :; do sleep 0.05; done"},
      {"obeys SIGTERM", "echo up; exec sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script stands inside double quotes, so it may hold single quotes but no double quotes or
    // dollar signs. timeout ends a helper that hangs and returns a non-zero status.
    auto result = test::runCommand(std::string("timeout 30 ") + TESSARY_TOOLS_DIR + "/quit-with-child 300 \"" +
                                   c.script + "\"");
    ASSERT_EQ(result.status, 0) << result.output;
    const pid_t pid = static_cast<pid_t>(std::stol(result.output));
    // Needed before the kill() below, where zero or a negative number would address a process
    // group or more.
    ASSERT_GT(pid, 0);
    const auto proc = "/proc/" + std::to_string(pid);
    // Looked up at once, without waiting: the child must already be gone when the command returns.
    const bool alive = fs::exists(proc);
    if (alive) ::kill(pid, SIGKILL);  // left behind: clean up, then fail
    EXPECT_FALSE(alive) << "the child outlived the process that started it";
  }
}

}  // namespace
}  // namespace tessary
