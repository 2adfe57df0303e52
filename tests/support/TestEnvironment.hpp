#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tessary::test {

// True under CI (CI=true): a missing service then fails the test instead of skipping it.
bool runningInCI();

// Skips (locally) or fails (CI) the current test when `available` is false.
#define TESSARY_REQUIRE_SERVICE(available, what)                                        \
  do {                                                                                  \
    if (!(available)) {                                                                 \
      if (::tessary::test::runningInCI()) FAIL() << "required service missing: " << what; \
      GTEST_SKIP() << "service missing: " << what;                                      \
    }                                                                                   \
  } while (0)

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

std::string environment(const char* name);

// Runs a shell command, returning its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult runCommand(const std::string& command);

}  // namespace tessary::test
