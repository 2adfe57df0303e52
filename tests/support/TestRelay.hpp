#pragma once

// The test relay (tests/support/relay/test_relay.py) as a child process of the test.
//
//   test::TestRelay relay({credential});          // makes its CA and certificates, starts, waits for READY
//   relay.trustInThisProcess();                    // SSL_CERT_FILE = its CA, SSL_CERT_DIR unset
//   auto session = URLSession::make();             // made after that, so it reads the new trust
//   ... InternetServiceEndpoint::parse(relay.baseURL()) ...
//   relay.command({{"set", {{"register_status", 200}}}});
//   relay.kill(); relay.start();                   // same port, same certificates
//   relay.events("request")                        // the relay's log, oldest first
//
// The child dies with the test (parent-death signal) and its folder is removed afterwards.

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/internet/SignalingCredential.hpp"

namespace tessary::test {

class TestRelay {
 public:
  struct Options {
    std::vector<SignalingCredential> credentials;
    bool untrusted = false;                 // serve a certificate of a CA nobody trusts
    std::vector<std::string> bindAddresses;  // default 127.0.0.1 and ::1
  };

  // /usr/bin/python3 with aiohttp and cryptography.
  static bool available();

  explicit TestRelay(Options options);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // (Re)starts on the same port once it has one; false when READY did not come within 15 s.
  bool start();
  // SIGKILL, no clean-up on the relay's side (connections just vanish).
  void kill();
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  std::string baseURL(const std::string& host = "localhost") const;
  std::string caFile() const { return directory_ + "/ca.pem"; }
  std::string untrustedCAFile() const { return directory_ + "/untrusted-ca.pem"; }
  const std::string& directory() const { return directory_; }

  // Sends one command line and waits (at most 5 s) for its "OK".
  bool command(const Json& command);
  // Logged events, oldest first; `event` empty for all of them.
  std::vector<Json> events(const std::string& event = {}) const;
  // Requests whose path ends with `suffix`.
  std::vector<Json> requests(const std::string& suffix = {}) const;
  void clearLog();

  // Makes the relay's CA the only trust of this process.
  void trustInThisProcess() const;

 private:
  bool readLine(std::string& line, std::chrono::milliseconds timeout);

  Options options_;
  std::string directory_;
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  int port_ = 0;
  int commandCount_ = 0;
  std::string pending_;
};

// The 32-byte token as lower-case hex, as the relay's --credential takes it.
std::string hexString(const Bytes& bytes);

}  // namespace tessary::test
