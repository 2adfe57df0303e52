#include "tests/support/PrivateXServer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tessary::test {

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Display numbers are drawn at random from a wide range rather than taking the first
// free one: a test that kills its server must not see another test's server come up
// under the same number a moment later.
PrivateXServer::PrivateXServer(const std::string& screen, const std::vector<std::string>& extraArguments) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> numbers(1000, 30999);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int number = numbers(random);
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    if (exists(socket) || exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
    std::string display = ":" + std::to_string(number);
    // Built before the fork: the child of a threaded test must not allocate.
    std::vector<std::string> arguments = {"Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    if (pid < 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exists(socket)) {
        pid_ = pid;
        display_ = display;
        return;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        exited = true;  // taken meanwhile, or Xvfb failed: try another number
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

PrivateXServer::~PrivateXServer() { kill(); }

void PrivateXServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A killed server leaves its socket and lock file behind.
  std::string number = display_.substr(1);
  ::unlink(("/tmp/.X11-unix/X" + number).c_str());
  ::unlink(("/tmp/.X" + number + "-lock").c_str());
}

}  // namespace tessary::test
