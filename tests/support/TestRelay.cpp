/*
 * Runs a Python relay as a child process and drives it over two pipes: JSON commands go to its
 * standard input, READY and numbered OK lines come back on its standard output. What the relay
 * logged is read separately, from log.jsonl in a temporary directory. start() passes the last
 * known port and the same directory again, so a test can kill() the relay and bring it back at the
 * same address.
 */
#include "tests/support/TestRelay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/TestEnvironment.hpp"

namespace tessary::test {

namespace {
const std::string kScript = std::string(TESSARY_SOURCE_DIR) + "/tests/support/relay/test_relay.py";
}

std::string hexString(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High half first: the byte 0xA7 gives "a7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool TestRelay::available() {
  return runCommand("/usr/bin/python3 -c 'import aiohttp, cryptography' 2>/dev/null").status == 0;
}

TestRelay::TestRelay(Options options) : options_(std::move(options)) {
  char pattern[] = "/tmp/tessary-relay-XXXXXX";
  // mkdtemp writes the final name into the array, which is why it is not a constant. On failure
  // directory_ stays empty and the destructor removes nothing.
  if (char* made = mkdtemp(pattern)) directory_ = made;
  start();
}

TestRelay::~TestRelay() {
  kill();
  std::error_code ec;
  // Runs after kill(), so the relay no longer writes here. The error_code form keeps a failed
  // removal from throwing out of the destructor.
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ec);
}

std::string TestRelay::baseURL(const std::string& host) const {
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" becomes "[::1]".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "https://" + h + ":" + std::to_string(port_);
}

bool TestRelay::start() {
  kill();
  int in[2], out[2];
  // Close-on-exec keeps the spare pipe ends out of the relay and other children; the copies made
  // by dup2 below do not have the flag and survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args{"/usr/bin/python3", kScript, "--state-dir", directory_, "--port",
                                std::to_string(port_)};
  for (const auto& c : options_.credentials) {
    args.push_back("--credential");
    args.push_back(c.hostID.lowercasedString() + ":" + hexString(c.accessToken));
  }
  for (const auto& b : options_.bindAddresses) {
    args.push_back("--bind");
    args.push_back(b);
  }
  if (options_.untrusted) args.push_back("--untrusted");
  // These pointers go into the strings of `args`, which must not change from here on. Built before
  // the fork so that the child need not allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, its death signal would never come; a changed
    // parent id shows that.
    if (getppid() != parent) _exit(1);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  // While this process held the write end, reading would never report the end of output after the
  // relay dies.
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  pid_ = pid;
  toChild_ = in[1];
  fromChild_ = out[0];
  // Leftover text and the old count belong to the previous run; the new one numbers its replies
  // from 1 again.
  pending_.clear();
  commandCount_ = 0;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline && readLine(line, std::chrono::seconds(15))) {
    if (line.rfind("READY ", 0) == 0) {
      // "READY 8443" sets port_ to 8443; other lines before it are skipped.
      port_ = std::stoi(line.substr(6));
      return true;
    }
  }
  kill();
  return false;
}

void TestRelay::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (toChild_ >= 0) close(toChild_);
  if (fromChild_ >= 0) close(fromChild_);
  toChild_ = fromChild_ = -1;
}

bool TestRelay::readLine(std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A read may bring part of a line or several. From "OK 1\nOK" this returns "OK 1" and keeps "OK"
  // for the next call.
  for (;;) {
    auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fromChild_ < 0) return false;
    pollfd p{fromChild_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fromChild_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool TestRelay::command(const Json& command) {
  if (toChild_ < 0) return false;
  std::string text = command.dump() + "\n";
  if (write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  // Each written command has its own number, so a late "OK 3" from a command that timed out cannot
  // confirm the fourth.
  const std::string expected = "OK " + std::to_string(++commandCount_);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && readLine(line, std::chrono::seconds(5)))
    if (line == expected) return true;
  return false;
}

std::vector<Json> TestRelay::events(const std::string& event) const {
  std::vector<Json> out;
  std::ifstream in(directory_ + "/log.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // With exceptions off, bad JSON gives a discarded value instead of throwing.
    auto entry = Json::parse(line, nullptr, false);
    if (entry.is_discarded()) continue;  // a line being written
    if (event.empty() || entry.value("event", "") == event) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Json> TestRelay::requests(const std::string& suffix) const {
  std::vector<Json> out;
  for (auto& e : events("request")) {
    std::string path = e.value("path", "");
    // The size check comes first because the subtraction would wrap around for a path shorter than
    // the suffix.
    if (suffix.empty() || (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0))
      out.push_back(e);
  }
  return out;
}

void TestRelay::clearLog() { std::ofstream(directory_ + "/log.jsonl", std::ios::trunc); }

void TestRelay::trustInThisProcess() const {
  // OpenSSL looks at these variables when a context loads its default CA paths, so call this
  // before such a context is made.
  setenv("SSL_CERT_FILE", caFile().c_str(), 1);
  unsetenv("SSL_CERT_DIR");
}

}  // namespace tessary::test
