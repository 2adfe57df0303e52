/*
 * Starts the host binary as a child process and observes it from outside, through its port, its
 * output file, its /proc entries and its exit status. The methods share pid_: stop and waitExit
 * set it to -1 once they have collected the child, and from then on both return nothing. Tests
 * construct the object, call waitListening before they talk to the host, and end with stop, which
 * the destructor also calls.
 */
#include "tests/support/HostProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestEnvironment.hpp"

namespace tessary::test {

using namespace std::chrono_literals;

bool portAccepts(std::uint16_t port) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  // A port in the ephemeral range can be picked as the probe's own source port: the probe
  // then connects to itself and holds the port (and leaves it in TIME_WAIT), so the host
  // cannot bind it. The source port is chosen first and never equals the target.
  for (int attempt = 0; attempt < 8; ++attempt) {
    socket.open(tcp::v4(), ec);
    if (ec) return false;
    socket.bind({loopback, 0}, ec);
    // The system may hand out the probed port itself as the source port. That socket is closed and
    // the next round binds a new one; after eight misses it stays closed and the probe reports
    // false.
    if (!ec && socket.local_endpoint(ec).port() != port && !ec) break;
    socket.close(ec);
  }
  if (!socket.is_open()) return false;
  socket.connect({loopback, port}, ec);
  return !ec;
}

HostProcess::HostProcess(const std::string& display, const std::string& configHome, const Environment& environment,
                         const std::vector<std::string>& arguments)
    : output_(configHome + "/host-output.txt") {
  std::string binary = TESSARY_HOST_BINARY;
  std::vector<char*> argv{binary.data()};
  std::vector<std::string> copies(arguments);
  // argv only borrows pointers into binary and copies, so both must stay unchanged and alive until
  // the exec. copies is complete before the first pointer is taken.
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Appending keeps the output of an earlier run that used the same configHome.
    int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    // Applied after DISPLAY and XDG_CONFIG_HOME, so an entry here can replace or unset those two
    // as well.
    for (const auto& [name, value] : environment) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
}

HostProcess::~HostProcess() { stop(); }

std::optional<int> HostProcess::waitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The status is checked before the clock, so even a zero timeout notices a host that has already
  // ended. Clearing pid_ after the reap keeps a later stop from signalling a process that has
  // since been given the same number.
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

bool HostProcess::waitListening(std::uint16_t port) {
  return pid_ > 0 && waitUntil([port] { return portAccepts(port); }, 60s);
}

std::optional<int> HostProcess::stop() {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  // 100 rounds of 50 ms give the host 5 s to quit. SIGKILL cannot be caught, so the wait that
  // follows it may block.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return std::nullopt;
}

std::string HostProcess::output() const { return runCommand("cat '" + output_ + "'").output; }

long HostProcess::residentKiB() const {
  auto status = runCommand("grep VmRSS /proc/" + std::to_string(pid_) + "/status").output;
  long kib = 0;
  // A line such as "VmRSS: 20480 kB" gives 20480; without a match kib keeps its 0.
  std::sscanf(status.c_str(), "VmRSS: %ld", &kib);
  return kib;
}

bool HostProcess::running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

double HostProcess::cpuSeconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, which may itself hold spaces or
  // parentheses, so counting starts after the last one. Skipping ") " lands on field 3, the
  // process state.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both fields are in clock ticks: at 100 ticks per second, utime 250 and stime 50 give 3.0
  // seconds.
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

int HostProcess::openFileDescriptors() const {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", error);
  if (error) return -1;
  int n = 0;
  for (const auto& entry : it) {
    (void)entry;
    ++n;
  }
  return n;
}

int HostProcess::threadCount() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

PairingPayload scanPairingCode(const std::string& display, const std::string& shotPath) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto result = runCommand("import -display " + display + " -window root " + shotPath +
                             " 2>/dev/null && zbarimg --raw -q " + shotPath + " 2>/dev/null");
    if (result.status == 0 && result.output.rfind("tessary://pair?payload=", 0) == 0) {
      // The trailing line break that zbarimg prints is not part of the link and must go before
      // parsing.
      while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r'))
        result.output.pop_back();
      return PairingPayload::fromScannedCode(result.output);
    }
    std::this_thread::sleep_for(250ms);
  }
  // This marks the test as failed but does not end it, so the caller goes on with the empty
  // payload.
  ADD_FAILURE() << "no pairing code on screen";
  return {};
}

}  // namespace tessary::test
