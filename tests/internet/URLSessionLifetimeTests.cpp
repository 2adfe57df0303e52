#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "TessaryCore/internet/InternetServiceEndpoint.hpp"
#include "TessaryCore/internet/URLSession.hpp"
#include "tests/support/SilentListener.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/TestRelay.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::TestRelay;

const UUID kHost = *UUID::parse("6F1C2B7A-0D3E-4A59-9B8C-7E6D5F4A3B21");

SignalingCredential credential() {
  Bytes token(32);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);
  return SignalingCredential::make(kHost, kHost, token);
}

using Outcome = std::variant<HTTPResponse, Error<URLSessionError>>;

bool isCancelled(const Outcome& outcome) {
  auto* error = std::get_if<Error<URLSessionError>>(&outcome);
  return error && error->value() == URLSessionError::cancelled;
}

// Threads of this process whose name is `name` (names are cut at 15 characters).
// A joined thread can still be listed for a moment while the kernel finishes its exit.
std::size_t threadsNamed(const std::string& name) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    count += line == name;
  }
  return count;
}

URLRequest requestTo(const test::SilentListener& silent) {
  URLRequest r;
  r.url = boost::urls::url(silent.url());
  return r;
}

class URLSessionLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(TestRelay::available(), "test relay (python3-aiohttp, python3-cryptography)");
    relay_ = std::make_unique<TestRelay>(TestRelay::Options{{credential()}, false, {}});
    ASSERT_TRUE(relay_->running());
    relay_->trustInThisProcess();
    ASSERT_GT(silent_.port(), 0);
  }

  URLRequest socketRequest() const {
    URLRequest r;
    r.url = InternetServiceEndpoint::parse(relay_->baseURL()).signalingURL(kHost);
    r.headers = {{"Authorization", credential().relayAuthorizationValue()},
                 {"X-Tessary-Host", kHost.lowercasedString()},
                 {"X-Tessary-Device", kHost.lowercasedString()}};
    return r;
  }

  // An open WebSocket: its ping answered (pongs are read along with messages, so a
  // receive is armed first; it ends with the session).
  static bool open(WebSocketTask& socket, WebSocketTask::ReceiveHandler receiver) {
    auto pong = std::make_shared<std::promise<bool>>();
    socket.resume();
    socket.receive(std::move(receiver));
    socket.sendPing([pong](const std::optional<Error<URLSessionError>>& error) { pong->set_value(!error); });
    auto answered = pong->get_future();
    return answered.wait_for(10s) == std::future_status::ready && answered.get();
  }

  std::size_t closesWith(int code) const {
    std::size_t n = 0;
    for (auto& close : relay_->events("ws_close")) n += close["code"] == code;
    return n;
  }

  std::unique_ptr<TestRelay> relay_;
  test::SilentListener silent_;
};

TEST_F(URLSessionLifetimeTest, ReleasingTheSessionEndsEveryTaskClosesWithGoingAwayAndJoinsItsThread) {
  auto session = URLSession::make("tessary.url-life");
  auto socket = session->webSocketTask(socketRequest());
  std::atomic<int> receiveEnded{0}, requestEnded{0}, neverOpenedEnded{0};
  ASSERT_TRUE(open(*socket, [&](std::variant<WebSocketTask::Message, Error<URLSessionError>> result) {
    auto* error = std::get_if<Error<URLSessionError>>(&result);
    receiveEnded = error && error->value() == URLSessionError::cancelled ? 1 : 2;
  }));
  auto unresumed = session->webSocketTask(socketRequest());
  auto stalled = session->dataTask(requestTo(silent_), 1024, [&](Outcome outcome) {
    requestEnded = isCancelled(outcome) ? 1 : 2;
  });
  unresumed->receive([&](std::variant<WebSocketTask::Message, Error<URLSessionError>> result) {
    neverOpenedEnded = std::holds_alternative<Error<URLSessionError>>(result) ? 1 : 2;
  });
  ASSERT_TRUE(test::waitUntil([&] { return relay_->events("ws_open").size() == 1; }, 5s));
  std::this_thread::sleep_for(200ms);  // the request is in its TLS handshake by now
  EXPECT_GE(threadsNamed("tessary.url-lif"), 1u);

  session.reset();

  // Everything pending ended, with cancelled, before the release returned.
  EXPECT_EQ(receiveEnded.load(), 1);
  EXPECT_EQ(requestEnded.load(), 1);
  EXPECT_EQ(neverOpenedEnded.load(), 1);
  ASSERT_TRUE(test::waitUntil([&] { return !relay_->events("ws_close").empty(); }, 5s));
  EXPECT_EQ(closesWith(1001), 1u) << relay_->events("ws_close")[0].dump();

  // The tasks outlive the session: every call fails at once, on the caller's thread.
  bool sendFailed = false, pingFailed = false, receiveFailed = false;
  socket->send({WebSocketTask::Message::Kind::binary, Bytes{1, 2, 3}},
               [&](const std::optional<Error<URLSessionError>>& error) {
                 sendFailed = error && error->value() == URLSessionError::cancelled;
               });
  socket->sendPing([&](const std::optional<Error<URLSessionError>>& error) { pingFailed = error.has_value(); });
  socket->receive([&](std::variant<WebSocketTask::Message, Error<URLSessionError>> result) {
    receiveFailed = std::holds_alternative<Error<URLSessionError>>(result);
  });
  socket->cancel(1000, "");
  stalled->cancel();
  EXPECT_TRUE(sendFailed);
  EXPECT_TRUE(pingFailed);
  EXPECT_TRUE(receiveFailed);
  EXPECT_EQ(relay_->events("ws_open").size(), 1u);
  // The session's thread has ended; the name resolver's, which took the name, goes with
  // the last task.
  socket.reset();
  unresumed.reset();
  stalled.reset();
  EXPECT_TRUE(test::waitUntil([] { return threadsNamed("tessary.url-lif") == 0; }, 1s));
}

TEST_F(URLSessionLifetimeTest, AnInvalidatedSessionRefusesNewWorkAtOnce) {
  auto session = URLSession::make("tessary.url-inv");
  session->invalidateAndCancel();
  session->invalidateAndCancel();  // once is enough; twice is harmless
  EXPECT_TRUE(test::waitUntil([] { return threadsNamed("tessary.url-inv") == 0; }, 1s));

  bool ranInline = false;
  auto task = session->dataTask(requestTo(silent_), 1024, [&](Outcome outcome) { ranInline = isCancelled(outcome); });
  EXPECT_TRUE(ranInline);
  try {
    session->data(requestTo(silent_));
    ADD_FAILURE() << "data() answered on an invalidated session";
  } catch (const Error<URLSessionError>& e) {
    EXPECT_EQ(e.value(), URLSessionError::cancelled);
  }
  auto socket = session->webSocketTask(socketRequest());
  socket->resume();
  bool refused = false;
  socket->sendPing([&](const std::optional<Error<URLSessionError>>& error) { refused = error.has_value(); });
  EXPECT_TRUE(refused);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(relay_->events("ws_open").empty());
  EXPECT_TRUE(relay_->requests().empty());
}

// The last owner may let go inside one of the session's own completions; that thread
// cannot join itself, so it is joined once it has finished.
TEST_F(URLSessionLifetimeTest, ReleasedInsideItsOwnCompletionRoundAfterRound) {
  for (int round = 0; round < 20; ++round) {
    auto session = URLSession::make("tessary.url-own");
    auto* raw = session.get();
    auto released = std::make_shared<std::promise<bool>>();
    URLRequest request;
    request.url = boost::urls::url(relay_->baseURL() + "/nothing-here");
    auto holder = std::make_shared<std::shared_ptr<URLSession>>(std::move(session));
    auto task = raw->dataTask(std::move(request), 4096, [holder, released](Outcome outcome) {
      bool answered = std::holds_alternative<HTTPResponse>(outcome);
      holder->reset();
      released->set_value(answered);
    });
    holder.reset();
    auto done = released->get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(done.get()) << "round " << round;
    task.reset();
  }
  EXPECT_TRUE(test::waitUntil([] { return threadsNamed("tessary.url-own") == 0; }, 5s));
}

// A process that returns from main() with a connected signalling client, an open
// WebSocket and a request in its TLS handshake on the shared session exits cleanly: the
// session is invalidated before OpenSSL's clean-up, the relay sees "going away", and
// (in the sanitizer build) nothing is reported.
TEST_F(URLSessionLifetimeTest, AProcessEndingWithLiveConnectionsExitsCleanly) {
  const std::string command = std::string("timeout 60 ") + TESSARY_TOOLS_DIR + "/url-session-exit --relay '" +
                              relay_->baseURL() + "' --host-id " + kHost.lowercasedString() + " --token " +
                              test::hexString(credential().accessToken) + " 2>&1";
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    auto result = test::runCommand(command);
    ASSERT_EQ(result.status, 0) << "round " << round << ":\n" << result.output;
    EXPECT_EQ(result.output, "READY\n") << "round " << round;
  }
  // Two host sockets a round (the client's and the bare one), each closed with 1001.
  ASSERT_TRUE(test::waitUntil([&] { return relay_->events("ws_close").size() >= 2 * kRounds; }, 10s));
  EXPECT_EQ(closesWith(1001), 2u * kRounds);
}

}  // namespace
}  // namespace tessary
