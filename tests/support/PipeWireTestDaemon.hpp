#pragma once

#include <sys/types.h>

#include <string>

namespace tessary::test {

// A PipeWire daemon with WirePlumber of the test's own (scripts/pipewire-session), under a
// private runtime directory, so tests never meet each other's nodes under a parallel ctest.
class PipeWireTestDaemon {
 public:
  PipeWireTestDaemon();
  ~PipeWireTestDaemon();
  PipeWireTestDaemon(const PipeWireTestDaemon&) = delete;
  PipeWireTestDaemon& operator=(const PipeWireTestDaemon&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& runtimeDirectory() const { return runtime_; }
  std::string socketPath() const { return runtime_ + "/pipewire-0"; }
  // A new connection to the daemon, as the portal hands one out; the caller owns it.
  int connect() const;
  // Ends the daemon and everything the script started, and waits for them.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string runtime_;
};

}  // namespace tessary::test
