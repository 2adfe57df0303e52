#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tessary::test {

// An Xvfb of the test's own on a free display number, so tests that move the pointer,
// remap keys or draw over the screen never meet each other under a parallel ctest.
class PrivateXServer {
 public:
  // `extraArguments` go to Xvfb as they are (e.g. {"-extension", "XTEST"} for a server without XTest).
  explicit PrivateXServer(const std::string& screen = "1920x1080x24", const std::vector<std::string>& extraArguments = {});
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // Ends the server at once (SIGKILL) and waits for it.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tessary::test
