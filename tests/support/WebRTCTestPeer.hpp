#pragma once

// The phone side of WebRTC tests in a process of its own, speaking JSON lines over its
// standard input and output (see tests/support/webrtc/phone.mjs for the messages):
//   auto phone = WebRTCTestPeer::chromium({{"iceServers", Json::array()}});   // headless Chromium
//   auto peer = WebRTCTestPeer::ourClient(...);   // our client role (tools/webrtc-client-peer)
//   auto offer = phone->waitFor([](const Json& m) { return m["type"] == "offer"; });
// Every wait is bounded; the process is ended when the object goes.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary::testing {

class WebRTCTestPeer {
 public:
  // In `netns` (an entry of /run/netns) when given, else in the caller's namespace.
  static std::unique_ptr<WebRTCTestPeer> chromium(const Json& config, const std::string& netns = {});
  static std::unique_ptr<WebRTCTestPeer> ourClient(const Json& config);
  // True when the harness can run here; otherwise the reason in `why`.
  static bool chromiumAvailable(std::string& why);

  WebRTCTestPeer(std::vector<std::string> argv, std::string logName);
  ~WebRTCTestPeer();

  void send(const Json& message);
  // The first message (received so far or later) matching `match`, taken out of the
  // inbox; none after `limit`.
  std::optional<Json> waitFor(const std::function<bool(const Json&)>& match,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every message received so far (kept in the inbox).
  std::vector<Json> received() const;
  bool exited() const;
  // Ends the phone at once, as a killed browser ends: no goodbye on any channel.
  void kill();
  const std::string& logPath() const { return logPath_; }
  std::string log() const;

 private:
  void readLoop();
  int pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string logPath_;
  mutable std::mutex mutex_;
  std::mutex sendMutex_;  // guards toChild_ between send() and kill()
  std::condition_variable changed_;
  std::deque<Json> inbox_;
  std::vector<Json> all_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace tessary::testing
