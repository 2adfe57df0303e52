// The host's Internet session and a phone session in another process (tests/support/tools/
// internet-phone), signalled through the test relay. Runs inside the test network namespace.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/internet/HostSignalingRouter.hpp"
#include "TessaryCore/internet/ICECredentialClient.hpp"
#include "TessaryCore/internet/InternetPeerSession.hpp"
#include "TessaryCore/internet/InternetSignalingClient.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"
#include "platform/webrtc/GstWebRTCStack.hpp"
#include "tests/support/FakeWebRTCStack.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/TestRelay.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using P = InternetPeerSessionState;
using test::TestRelay;

// HostSide gives this one policy to both the signalling client and the peer session.
const ReconnectionPolicy kPolicy{0.5, 20, 1.8, 0.2};

// The phone process, its output read line by line.
class PhoneProcess {
 public:
  // Starts the phone with its stdin and stdout on pipes. If a pipe cannot be made, pid_ and both
  // descriptors stay -1: command() then writes nothing, and waitFor() runs out its timeout, since
  // poll() ignores a negative descriptor.
  PhoneProcess(const std::string& relay, const SignalingCredential& credential, const std::string& stack) {
    std::vector<std::string> args{std::string(TESSARY_TOOLS_DIR) + "/internet-phone",
                                  "--relay", relay, "--host-id", credential.hostID.uuidString(),
                                  "--device-id", credential.deviceID.uuidString(), "--token",
                                  test::hexString(credential.accessToken), "--stack", stack, "--lifetime-ms", "120000"};
    int in[2], out[2];
    // Close-on-exec keeps these ends out of the new program; the dup2 copies below do not inherit
    // the flag. Otherwise the phone would hold the write end of its own stdin and never see it
    // end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    // Built before the fork because a child forked from a threaded process should not allocate
    // before exec. The pointers lead into the strings of args, so args must not change from here
    // on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Read before the fork so the child can tell whether its parent died before the death signal
    // was armed; getppid() then returns another process.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process.
      _exit(127);
    }
    // The parent drops the child's ends; while it held out[1] open, reading would never reach end
    // of file after the phone exits.
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  // Asks the phone to quit, closes its stdin and polls for 250 × 20 ms, about 5 s, before
  // resorting to SIGKILL. Its output pipe closes last, so the phone can still print while shutting
  // down.
  ~PhoneProcess() {
    command("quit");
    if (toChild_ >= 0) close(toChild_);
    if (pid_ > 0) {
      for (int i = 0; i < 250 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fromChild_ >= 0) close(fromChild_);
  }
  void command(const std::string& line) {
    std::string text = line + "\n";
    // The negation is there because GCC's unused-result warning is not silenced by a cast to void
    // alone.
    if (toChild_ >= 0) (void)!write(toChild_, text.data(), text.size());
  }
  // Waits for a line that begins with `prefix`; every line read is kept.
  bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Starts at checked_, so a line satisfies at most one wait, and lines passed over on the way
      // are used up too. With "A", "B", "C" read, waiting for "B" sets checked_ to 2, and a later
      // wait for "A" needs a new "A".
      for (std::size_t i = checked_; i < lines_.size(); ++i)
        if (lines_[i].rfind(prefix, 0) == 0) {
          checked_ = i + 1;
          return true;
        }
      checked_ = lines_.size();
      // Checked after the search, so lines already read are found even when no time is left. Less
      // than a millisecond remaining rounds down to zero and counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) return false;
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // One poll and one read. False means timeout, end of output or an error; true may still mean no
  // complete line yet, which is why waitFor() loops.
  bool readSome(std::chrono::milliseconds timeout) {
    pollfd p{fromChild_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fromChild_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    // A read may end mid-line: "STATE conn" stays in pending_ until "ected\n" arrives and
    // completes it.
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return true;
  }
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  std::size_t checked_ = 0;
};

// The host side as the host model wires it, answering "ping" on "control" with "pong".
class HostSide {
 public:
  // Fetches the ICE configuration right here, so whatever the relay should serve must be set
  // before a HostSide is made. The callbacks are installed before start(), so they see the session
  // from its first state.
  HostSide(const TestRelay& relay, const SignalingCredential& credential, std::shared_ptr<WebRTCStack> stack)
      : stack_(std::move(stack)) {
    auto session = URLSession::make();
    auto endpoint = InternetServiceEndpoint::parse(relay.baseURL("127.0.0.1"));
    ICECredentialClient ice(endpoint.baseURL(), credential, session);
    auto configuration = ice.fetchConfigurationOrFallback(InternetCostPolicy::zeroOperatingCost, WebRTCPeerRole::host);
    auto client = InternetSignalingClient::make(endpoint.signalingURL(credential.hostID), credential, session, kPolicy);
    router_ = HostSignalingRouter::make(client, nullptr);
    session_ = InternetPeerSession::make(WebRTCPeerRole::host, credential, configuration, router_, kPolicy, stack_);
    session_->onStateChange = [this](P s) {
      std::lock_guard g(mutex_);
      states_.push_back(s);
      changed_.notify_all();
    };
    session_->onDiagnostic = [this](const std::string& d) {
      std::lock_guard g(mutex_);
      diagnostics_.push_back(d);
    };
    // The session stores this callback, so capturing a shared_ptr to it would form a cycle and
    // keep it alive for good.
    std::weak_ptr<InternetPeerSession> weak = session_;
    session_->onData = [this, weak](WebRTCChannelKind channel, const Bytes& data) {
      // Data that does not decode throws; it is dropped here so that no exception escapes into the
      // session's caller.
      try {
        auto message = ProtocolCoding::decode<WireMessage>(data);
        if (message.kind == WireMessageKind::ping && channel == WebRTCChannelKind::control) {
          if (auto s = weak.lock())
            s->send(ProtocolCoding::encode(WireMessage::withRawPayload(WireMessageKind::pong, {})),
                    WebRTCChannelKind::control);
          // Taken only after the send, because the state and diagnostic callbacks lock the same
          // non-recursive mutex.
          std::lock_guard g(mutex_);
          ++pings_;
        }
      } catch (const std::exception&) {
      }
    };
  }
  // The callbacks use mutex_ and the vectors, which are declared after session_ and so destroyed
  // before it; the session has to be stopped first.
  ~HostSide() { session_->stop(); }

  void start() { session_->start(); }
  // Looks only at the newest state. One that is already current returns at once, while one the
  // session has passed through is missed: after negotiating, connected, a wait for negotiating
  // times out.
  bool waitState(P s, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, timeout, [&] { return !states_.empty() && states_.back() == s; });
  }
  std::vector<std::string> diagnostics() {
    std::lock_guard g(mutex_);
    return diagnostics_;
  }
  int pings() {
    std::lock_guard g(mutex_);
    return pings_;
  }
  void clearDiagnostics() {
    std::lock_guard g(mutex_);
    diagnostics_.clear();
  }
  const std::shared_ptr<InternetPeerSession>& session() const { return session_; }

 private:
  std::shared_ptr<WebRTCStack> stack_;
  std::shared_ptr<HostSignalingRouter> router_;
  std::shared_ptr<InternetPeerSession> session_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<P> states_;
  std::vector<std::string> diagnostics_;
  int pings_ = 0;
};

// The host's own sentences, in the order they first appeared.
std::vector<std::string> sessionSentences(const std::vector<std::string>& all) {
  // Matched as whole strings, so a reworded sentence in the session drops out of the result and
  // fails the tests that expect it.
  static const std::vector<std::string> known = {
      "iPhone request received; waiting for its WebRTC offer\u2026",
      "WebRTC offer received; creating the Mac answer\u2026",
      "WebRTC answer sent; checking the direct P2P route\u2026",
      "ICE candidates exchanged; checking the direct P2P route\u2026",
      "Secure Internet route connected; measuring the selected ICE path\u2026",
  };
  std::vector<std::string> out;
  // Keeps first appearances only: A, other, B, A gives A, B.
  for (auto& d : all)
    if (std::find(known.begin(), known.end(), d) != known.end() && std::find(out.begin(), out.end(), d) == out.end())
      out.push_back(d);
  return out;
}

class RelaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(TestRelay::available(), "test relay (python3-aiohttp, python3-cryptography)");
    TESSARY_REQUIRE_SERVICE(!test::environment("TESSARY_WEBRTC_NETNS_ADDRESS").empty(),
                            "WebRTC test namespace (scripts/webrtc-netns-exec)");
    // The host's credential carries the host ID as its device ID too.
    hostCredential_ = SignalingCredential::make(hostID_, hostID_, SecureRandom::data(32));
    relay_ = std::make_unique<TestRelay>(TestRelay::Options{{hostCredential_}, false, {"127.0.0.1"}});
    ASSERT_TRUE(relay_->running());
    relay_->trustInThisProcess();
  }
  SignalingCredential phoneCredential() {
    // A new device ID on each call, with the host's own access token, so every phone process is a
    // different device of the same host.
    return SignalingCredential::make(hostID_, UUID::random(), hostCredential_.accessToken);
  }

  UUID hostID_ = UUID::random();
  SignalingCredential hostCredential_;
  std::unique_ptr<TestRelay> relay_;
};

// Over the fake stack on both sides: everything but the media path is real (relay, TLS,
// two processes); the test says when each peer connection counts as connected.
TEST_F(RelaySessionTest, SignallingAcrossProcessesThroughTheRelayWithFakeStacks) {
  auto stack = std::make_shared<testing::FakeWebRTCStack>();
  HostSide host(*relay_, hostCredential_, stack);
  host.start();
  ASSERT_TRUE(host.waitState(P::waitingForPeer));

  // An ASSERT in here leaves only the lambda; the failure is recorded, but the test body carries
  // on.
  auto connectPair = [&](PhoneProcess& phone) {
    ASSERT_TRUE(phone.waitFor("DIAG WebRTC answer received")) << phone.lines().size();
    ASSERT_TRUE(test::waitUntil([&] { return host.session()->activeSessionID().has_value(); }, 5s));
    // Fetched only once the phone has its answer, so the latest peer connection is the one made
    // for this phone and not for the one before it.
    auto pc = stack->lastPeerConnection();
    pc->openRemoteDataChannel("control");
    pc->emitConnectionState(WebRTCStackConnectionState::connected);
    ASSERT_TRUE(host.waitState(P::connected));
    // The two fakes share no media path, so each side is told separately that it is connected.
    phone.command("connect-fake");
    ASSERT_TRUE(phone.waitFor("STATE connected"));
  };

  {
    PhoneProcess phone(relay_->baseURL("127.0.0.1"), phoneCredential(), "fake");
    connectPair(phone);
    // With the fakes, the sentence about exchanged ICE candidates is not expected.
    EXPECT_EQ(sessionSentences(host.diagnostics()),
              (std::vector<std::string>{"iPhone request received; waiting for its WebRTC offer\u2026",
                                        "WebRTC offer received; creating the Mac answer\u2026",
                                        "WebRTC answer sent; checking the direct P2P route\u2026",
                                        "Secure Internet route connected; measuring the selected ICE path\u2026"}));
    // The phone ends the session: the host waits for the next one.
    phone.command("close");
    ASSERT_TRUE(host.waitState(P::waitingForPeer));
  }

  // The relay dies mid-session and comes back: the host reconnects by itself and a new
  // phone session connects.
  {
    // This phone process ends with the block without a "close" command, and the host's fake
    // connection is expected to stay connected.
    PhoneProcess phone(relay_->baseURL("127.0.0.1"), phoneCredential(), "fake");
    connectPair(phone);
  }
  const auto hostOpens = [&] {
    std::size_t n = 0;
    for (auto& e : relay_->events("ws_open")) n += e["role"] == "host";
    return n;
  };
  // Counted before the kill, so the wait below needs a further host connection to the relay.
  const auto before = hostOpens();
  relay_->kill();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(host.waitState(P::connected, 1s));  // the peer connection itself is still up
  ASSERT_TRUE(relay_->start());
  ASSERT_TRUE(test::waitUntil([&] { return hostOpens() > before; }, 25s));
  // Also makes sure connected is no longer the newest state; otherwise the host check in
  // connectPair could pass on the old session.
  ASSERT_TRUE(host.waitState(P::negotiating));
  PhoneProcess phone(relay_->baseURL("127.0.0.1"), phoneCredential(), "fake");
  connectPair(phone);
}

// Real webrtcbin on both sides, ICE over the namespace's interface.
TEST_F(RelaySessionTest, RealWebRTCBetweenProcessesThroughTheRelay) {
  ASSERT_EQ(GstWebRTCStack::missingElements(), "") << "GStreamer elements missing (scripts/install-deps)";
  const std::string stun = "stun:" + test::environment("TESSARY_WEBRTC_NETNS_ADDRESS") + ":3478";
  // The relay takes the ICE answer as serialized JSON inside the command, hence dump(). It must be
  // set before HostSide is constructed, which fetches it.
  ASSERT_TRUE(relay_->command({{"set", {{"ice_body", Json{{"servers", {{{"urls", {stun}}}}}}.dump()}}}}));
  HostSide host(*relay_, hostCredential_, GstWebRTCStack::make());
  host.start();
  ASSERT_TRUE(host.waitState(P::waitingForPeer));

  auto connectPhone = [&](PhoneProcess& phone) {
    ASSERT_TRUE(phone.waitFor("STATE connected", 40s)) << "phone never connected";
    ASSERT_TRUE(host.waitState(P::connected, 20s));
    // A ping on "control" is answered there.
    const int pingsBefore = host.pings();
    phone.command("ping");
    ASSERT_TRUE(phone.waitFor("DATA control pong", 10s));
    EXPECT_EQ(host.pings(), pingsBefore + 1);
  };

  {
    PhoneProcess phone(relay_->baseURL("127.0.0.1"), phoneCredential(), "gstreamer");
    connectPhone(phone);
    auto sentences = sessionSentences(host.diagnostics());
    // Gives the position or -1 when absent, so a missing later sentence fails its EXPECT_GT. With
    // all five present, the last check compares 4 with 5 - 1.
    auto at = [&](const std::string& prefix) {
      for (std::size_t i = 0; i < sentences.size(); ++i)
        if (sentences[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
      return -1L;
    };
    EXPECT_EQ(at("iPhone request received"), 0);
    EXPECT_GT(at("WebRTC offer received"), at("iPhone request received"));
    EXPECT_GT(at("WebRTC answer sent"), at("WebRTC offer received"));
    // Compared with the offer only; candidates may be reported before or after the answer.
    EXPECT_GT(at("ICE candidates exchanged"), at("WebRTC offer received"));
    EXPECT_EQ(at("Secure Internet route connected"), static_cast<long>(sentences.size()) - 1);
    phone.command("close");
    ASSERT_TRUE(host.waitState(P::waitingForPeer));
  }

  {
    PhoneProcess phone(relay_->baseURL("127.0.0.1"), phoneCredential(), "gstreamer");
    connectPhone(phone);
    // The relay dies mid-session and comes back: the host reconnects by itself.
    const auto hostOpens = [&] {
      std::size_t n = 0;
      for (auto& e : relay_->events("ws_open")) n += e["role"] == "host";
      return n;
    };
    // Unlike in the fake test, this phone process is still running while the relay is down.
    const auto before = hostOpens();
    relay_->kill();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(host.session()->state(), P::connected);  // the media path does not need the relay
    ASSERT_TRUE(relay_->start());
    ASSERT_TRUE(test::waitUntil([&] { return hostOpens() > before; }, 25s));
  }
  // And a new phone session connects through the restarted relay.
  PhoneProcess phone(relay_->baseURL("127.0.0.1"), phoneCredential(), "gstreamer");
  // The previous phone has quit by now, so this one must be signalled from scratch and then have
  // its ping answered.
  connectPhone(phone);
}

}  // namespace
}  // namespace tessary
