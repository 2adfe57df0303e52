/*
 * Runs the other WebRTC peer as a child process and exchanges JSON lines with it over two pipes.
 * The constructor spawns the child and starts a reader thread, which parses its output into an
 * inbox that waitFor() takes messages out of and a full history that received() copies. mutex_
 * guards these and the end-of-output flag. The child leads a process group of its own, so that
 * killing the group also reaches helpers that stay in it.
 */
#include "tests/support/WebRTCTestPeer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tessary::testing {

namespace {
std::string harnessDir() { return std::string(TESSARY_SOURCE_DIR) + "/tests/support/webrtc"; }
}  // namespace

bool WebRTCTestPeer::chromiumAvailable(std::string& why) {
  if (access("/usr/bin/chromium", X_OK) != 0) {
    why = "/usr/bin/chromium is missing (scripts/install-deps)";
    return false;
  }
  if (access((harnessDir() + "/node_modules/playwright-core/package.json").c_str(), R_OK) != 0) {
    why = "playwright-core is missing in tests/support/webrtc (scripts/install-deps)";
    return false;
  }
  if (access("/usr/bin/node", X_OK) != 0) {
    why = "node is missing (scripts/install-deps)";
    return false;
  }
  return true;
}

std::unique_ptr<WebRTCTestPeer> WebRTCTestPeer::chromium(const Json& config, const std::string& netns) {
  std::vector<std::string> argv{"/usr/bin/node", harnessDir() + "/phone.mjs", dumpJSON(config)};
  if (!netns.empty()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", netns});
  return std::make_unique<WebRTCTestPeer>(std::move(argv), "chromium-phone");
}

std::unique_ptr<WebRTCTestPeer> WebRTCTestPeer::ourClient(const Json& config) {
  return std::make_unique<WebRTCTestPeer>(
      std::vector<std::string>{std::string(TESSARY_TOOLS_DIR) + "/webrtc-client-peer", dumpJSON(config)},
      "client-peer");
}

WebRTCTestPeer::WebRTCTestPeer(std::vector<std::string> argv, std::string logName) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other children, where a write end left open would
  // hold back end of file. The dup2 actions below give this child its copies without the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  char templ[] = "/tmp/tessary-peer-XXXXXX";
  int logFd = mkstemp(templ);
  logPath_ = std::string(templ) + "-" + logName + ".log";
  if (logFd >= 0) {
    ::rename(templ, logPath_.c_str());
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (logFd >= 0) posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which is what kill(-pid_) addresses.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  if (logFd >= 0) ::close(logFd);
  toChild_ = in[1];
  fromChild_ = out[0];
  // Needs this process's copy of out[1] closed, as done above: otherwise read() would go on
  // waiting after the child's exit. If the spawn failed, the reader meets end of file at once and
  // waitFor() can return early.
  reader_ = std::thread([this] { readLoop(); });
}

void WebRTCTestPeer::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // send() holds this mutex while it writes, so the descriptor can't be closed, and its number
  // reused, in the middle of a line.
  std::lock_guard sending(sendMutex_);
  if (toChild_ >= 0) ::close(toChild_);  // nothing reads it any more
  toChild_ = -1;
}

WebRTCTestPeer::~WebRTCTestPeer() {
  if (toChild_ >= 0) {
    const char close[] = "{\"type\":\"close\"}\n";
    (void)!::write(toChild_, close, sizeof close - 1);
    ::close(toChild_);
  }
  if (pid_ > 0) {
    // Up to 3 s to end by itself (Chromium closes its profile), then the whole group goes.
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 60 && !gone; ++i) {
      gone = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) usleep(50'000);
    }
    if (!gone) {
      ::kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    ::kill(-pid_, SIGKILL);  // helpers left in its group
  }
  // Joined only after the group has been killed, as a helper still holding the output pipe would
  // keep the reader blocked in read(). fromChild_ is closed after that because the reader uses it.
  if (reader_.joinable()) reader_.join();
  if (fromChild_ >= 0) ::close(fromChild_);
  if (!logPath_.empty() && !std::getenv("TESSARY_KEEP_PEER_LOGS")) ::unlink(logPath_.c_str());
}

void WebRTCTestPeer::readLoop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t at;
    // A read may end anywhere: after {"a":1}, a newline and {"b", one message is taken and {"b"
    // waits in the buffer for the rest.
    while ((at = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, at);
      buffer.erase(0, at + 1);
      if (line.empty()) continue;
      try {
        Json message = parseJSON(line);
        std::lock_guard guard(mutex_);
        inbox_.push_back(message);
        all_.push_back(std::move(message));
      } catch (const DecodingError&) {
        // not one of ours: ignored
      }
      changed_.notify_all();
    }
  }
  std::lock_guard guard(mutex_);
  eof_ = true;
  changed_.notify_all();
}

void WebRTCTestPeer::send(const Json& message) {
  std::lock_guard sending(sendMutex_);
  if (toChild_ < 0) return;
  std::string line = dumpJSON(message) + "\n";
  std::size_t at = 0;
  while (at < line.size()) {
    ssize_t n = ::write(toChild_, line.data() + at, line.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// match runs with mutex_ held, so it must not call received(), exited() or waitFor() on this peer.
// Messages that don't match stay in the inbox for later calls.
std::optional<Json> WebRTCTestPeer::waitFor(const std::function<bool(const Json&)>& match,
                                            std::chrono::milliseconds limit) {
  std::unique_lock guard(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it)
      if (match(*it)) {
        Json found = std::move(*it);
        inbox_.erase(it);
        return found;
      }
    // Tested after the scan, so messages that arrived before the output ended are still found.
    if (eof_) return std::nullopt;
    if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::vector<Json> WebRTCTestPeer::received() const {
  std::lock_guard guard(mutex_);
  return all_;
}

// True once the output pipe has ended, which is not the same as the process having been reaped.
bool WebRTCTestPeer::exited() const {
  std::lock_guard guard(mutex_);
  return eof_;
}

std::string WebRTCTestPeer::log() const {
  std::ifstream in(logPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tessary::testing
