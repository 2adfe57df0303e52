#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TessaryCore/protocol/PairingPayload.hpp"

namespace tessary::test {

// True when something accepts TCP connections on 127.0.0.1:port.
bool portAccepts(std::uint16_t port);

// One run of the tessary-host binary on a display, with its own XDG_CONFIG_HOME; its output
// goes to configHome/host-output.txt. `environment` sets (a value) or unsets (nullopt) more
// variables for the child. The host dies with the test process (it would hold the port).
class HostProcess {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;

  HostProcess(const std::string& display, const std::string& configHome, const Environment& environment = {},
              const std::vector<std::string>& arguments = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Start-up reads the keychain, which can be slow while many tests use it at once.
  bool waitListening(std::uint16_t port);
  // SIGTERM, then SIGKILL after 5 s. The exit status when the host ended by itself (it
  // quits on SIGTERM), nothing when it died of a signal or had to be killed.
  std::optional<int> stop();
  // Waits for the host to end by itself: its exit status, nothing when it died of a
  // signal or still runs after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  std::string output() const;
  // Resident memory in KiB, 0 when it cannot be read.
  long residentKiB() const;
  bool running() const;
  // User and system time of the process so far, from /proc.
  double cpuSeconds() const;
  // Open file descriptors and threads of the process now, from /proc; -1 when unreadable.
  int openFileDescriptors() const;
  int threadCount() const;

 private:
  pid_t pid_ = -1;
  std::string output_;
};

// Reads the pairing link off the root window of `display`, as a phone's camera would
// (ImageMagick's import, then zbarimg; the shot goes to `shotPath`). Tries for about 10 s;
// records a failure and gives an empty payload when no code shows.
PairingPayload scanPairingCode(const std::string& display, const std::string& shotPath);

}  // namespace tessary::test
