/*
 * Small helpers for tests that depend on the machine around them: environment lookup, polling and
 * shell commands.
 */
#include "tests/support/TestEnvironment.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tessary::test {

bool runningInCI() { return environment("CI") == "true"; }

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check catches a condition met during the final sleep, and gives a zero timeout its
  // single try.
  return condition();
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty variables look the same to callers.
  return value ? value : "";
}

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  // A shell ended by a signal has no exit status and gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tessary::test
