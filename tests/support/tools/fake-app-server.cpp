// A stand-in for the Codex app-server: replays the script "fake-app-server.script"
// found in its working directory, one directive per line:
//   expect JSON        the next non-empty input line must equal JSON (compared as JSON)
//   send TEXT          writes TEXT and a line feed
//   write TEXT         writes TEXT as it is, with \n, \r, \\ and \xHH escapes
//   flood N CHAR       writes N bytes of CHAR (no line feed)
//   on-term TEXT       on SIGTERM, writes TEXT and a line feed, then exits 143
//   ignore-term        ignores SIGTERM from now on (a child that must be killed)
//   touch NAME         creates the file NAME in the working directory
//   sleep MS | close-stdin | close-stdout | exit CODE | wait-eof
// Every input line is appended to "fake-app-server.received"; a failed expectation is
// written to "fake-app-server.errors" and ends the program with status 3. Its pid goes
// to "fake-app-server.pid". Any wait for input gives up after 20 seconds.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::string termText;  // written by the SIGTERM handler; set before it is installed

void onTerm(int) {
  if (!termText.empty()) {
    [[maybe_unused]] auto n = ::write(1, termText.data(), termText.size());
  }
  ::_exit(143);
}

void fail(const std::string& message, int status) {
  std::ofstream("fake-app-server.errors", std::ios::app) << message << "\n";
  std::exit(status);
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) fail(std::string("write failed: ") + std::strerror(errno), 6);
    done += static_cast<std::size_t>(n);
  }
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char c = text[++i];
    if (c == 'n') out.push_back('\n');
    else if (c == 'r') out.push_back('\r');
    else if (c == 'x' && i + 2 < text.size() + 1) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

std::string pending;  // input read but not yet cut into lines

// The next line of input; false at end of input.
bool readLine(std::string& line) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::ofstream("fake-app-server.received", std::ios::app) << line << "\n";
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("timed out waiting for input", 5);
    pollfd fd{0, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::ofstream("fake-app-server.pid") << ::getpid() << "\n";
  if (argc != 3 || std::string(argv[1]) != "app-server" || std::string(argv[2]) != "--stdio")
    fail("unexpected arguments", 2);
  std::ifstream script("fake-app-server.script");
  if (!script) fail("no script", 2);

  std::string directive;
  int number = 0;
  while (std::getline(script, directive)) {
    ++number;
    if (directive.empty() || directive[0] == '#') continue;
    auto space = directive.find(' ');
    std::string verb = directive.substr(0, space);
    std::string rest = space == std::string::npos ? "" : directive.substr(space + 1);
    if (verb == "expect") {
      std::string line;
      do {
        if (!readLine(line)) fail("input ended before script line " + std::to_string(number), 4);
      } while (line.empty());
      auto expected = nlohmann::json::parse(rest);
      auto got = nlohmann::json::parse(line, nullptr, false);
      if (got.is_discarded() || got != expected)
        fail("script line " + std::to_string(number) + ": expected " + expected.dump() + " got " + line, 3);
    } else if (verb == "send") {
      writeAll(1, rest + "\n");
    } else if (verb == "write") {
      writeAll(1, unescape(rest));
    } else if (verb == "flood") {
      std::istringstream in(rest);
      std::size_t count = 0;
      char c = 'x';
      in >> count >> c;
      std::string block(64 * 1024, c);
      while (count > 0) {
        std::size_t n = count < block.size() ? count : block.size();
        writeAll(1, block.substr(0, n));
        count -= n;
      }
    } else if (verb == "on-term") {
      termText = rest + "\n";
      ::signal(SIGTERM, onTerm);
    } else if (verb == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (verb == "touch") {
      std::ofstream(rest) << "";
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (verb == "close-stdin") {
      ::close(0);
    } else if (verb == "close-stdout") {
      ::close(1);
    } else if (verb == "exit") {
      return std::stoi(rest);
    } else if (verb == "wait-eof") {
      std::string line;
      while (readLine(line)) {
      }
      return 0;
    } else {
      fail("unknown directive: " + verb, 2);
    }
  }
  return 0;
}
