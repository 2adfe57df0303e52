/*
 * Runs the session script as a child process under a fresh temporary directory and connects to the
 * socket it serves there. The constructor polls for a marker file and stores the child's pid once
 * it appears, so a failed start leaves ok() false. The destructor stops the child before it
 * deletes the directory.
 */
#include "tests/support/PipeWireTestDaemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace tessary::test {

PipeWireTestDaemon::PipeWireTestDaemon() {
  char pattern[] = "/tmp/tessary-pipewire.XXXXXX";
  if (!mkdtemp(pattern)) return;
  runtime_ = pattern;
  // The command given to the script creates this marker: after -c, the second "sh" becomes $0 and
  // this path $1.
  std::string ready = runtime_ + "/ready";
  // Built before the fork: the child of a threaded test must not allocate.
  std::vector<std::string> arguments = {std::string(TESSARY_SOURCE_DIR) + "/scripts/pipewire-session",
                                        runtime_,
                                        "sh",
                                        "-c",
                                        "touch \"$1\" && exec sleep 3600",
                                        "sh",
                                        ready};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    if (::stat(ready.c_str(), &st) == 0) {
      pid_ = pid;
      return;
    }
    // WNOHANG returns 0 while the child runs; its pid means it has ended and is already reaped, so
    // no signal may follow.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

PipeWireTestDaemon::~PipeWireTestDaemon() {
  stop();
  if (!runtime_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(runtime_, ignored);
  }
}

void PipeWireTestDaemon::stop() {
  if (pid_ <= 0) return;
  // The script's own cleanup stops what it started.
  ::kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  // Makes a second call, such as the destructor's, a no-op instead of a signal to a pid that may
  // be reused.
  pid_ = -1;
}

int PipeWireTestDaemon::connect() const {
  std::string path = socketPath();
  sockaddr_un address{};
  // The terminating null is copied too, so with a 108-byte sun_path the longest path is 107
  // characters.
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tessary::test
