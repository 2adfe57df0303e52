/*
 * Helpers for the workspace tests: a child process that owns a bus name, a pump for the GLib main
 * context and a check of wait statuses. A Companion starts its child in the constructor, waitReady
 * reads the child's output until it has its name, and waitExit reaps it. A child can be reaped
 * only once, so status_ keeps the result and tells the destructor that nothing is left to kill.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

extern char** environ;

namespace tessary::test {

// One fake-companion process owning a name on a bus; killed and reaped when dropped.
class Companion {
 public:
  Companion(const std::string& busAddress, const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{std::string(TESSARY_TOOLS_DIR) + "/fake-companion", "--address", busAddress,
                                  "--name", name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // These pointers lead into the strings of argv, which must stay unchanged until the spawn;
    // posix_spawn needs the null at the end.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int pipeFDs[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy that adddup2 makes
    // as its stdout. If the pipe fails, pid_ and output_ stay -1.
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDOUT_FILENO);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFDs[1]);
    output_ = pipeFDs[0];
  }
  ~Companion() {
    if (output_ >= 0) ::close(output_);
    // Once the status is known the pid may belong to another process, so only an unreaped child is
    // killed.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  pid_t pid() const { return pid_; }

  // True once the helper printed "ready" (it owns its name), within `timeout`.
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (output_ < 0) return false;
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Output may come in pieces, so it is collected: "rea" followed by "dy\n" still matches. The
    // time left is worked out anew each round, so the pieces share one timeout.
    while (seen.find("ready\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{output_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[64];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return false;  // exited
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The wait status once the process has ended within `timeout`; none while it runs.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Asks at least once, so even a zero timeout notices a child that has already ended.
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::optional<int> status_;
};

// Runs the default GLib main context until `done` holds or `timeout` passes.
template <typename Condition>
bool pumpMainContext(Condition done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // FALSE keeps the iteration from blocking, so the deadline is still checked when no events
    // come; the short sleep avoids a busy loop.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline bool killedBy(const std::optional<int>& status, int signal) {
  // WTERMSIG has a meaning only when WIFSIGNALED holds, so the order matters. A missing status or
  // a normal exit gives false.
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

}  // namespace tessary::test
