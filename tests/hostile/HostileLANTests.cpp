// The real tessary-host attacked over the network while a phone streams: replayed
// handshake requests and connect floods from one address and from a crowd of them. The
// host and the phone run in a namespace of their own (scripts/lan-attack-netns-exec);
// attackers open their sockets in its peer namespace, which holds many addresses. The
// phone is 20 ms away behind a delaying relay.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "TessaryCore/protocol/FrameCodec.hpp"
#include "TessaryCore/protocol/PairingCredential.hpp"
#include "TessaryCore/protocol/RemoteInputEvent.hpp"
#include "tests/support/ScreenAnimator.hpp"
#include "tests/support/DelayRelay.hpp"
#include "tests/support/HostProcess.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/XTestClient.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;
using test::PhoneClient;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 49220;

// Moves the calling thread into the attackers' namespace; its sockets are opened there.
bool enterPeerNamespace() {
  std::string path = "/run/netns/" + test::environment("TESSARY_ATTACK_PEER_NETNS");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// A TCP socket from `source` to the host, connected within `timeout`; -1 otherwise.
int connectFrom(const std::string& source, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  ::inet_pton(AF_INET, test::environment("TESSARY_ATTACK_HOST_ADDRESS").c_str(), &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&p, 1, int(timeout.count())) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0)
      rc = 0;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> crowdAddresses() {
  std::vector<std::string> out;
  int size = std::atoi(test::environment("TESSARY_ATTACK_CROWD_SIZE").c_str());
  for (int i = 1; i <= size; ++i) out.push_back(test::environment("TESSARY_ATTACK_CROWD_PREFIX") + std::to_string(i));
  return out;
}

// One thread opening connections at `perSecond`, from the given addresses in turn, and
// dropping each `hold` later without a word, until stopped (or two minutes have passed).
class ConnectFlood {
 public:
  ConnectFlood(std::vector<std::string> sources, int perSecond, std::chrono::milliseconds hold)
      : sources_(std::move(sources)) {
    thread_ = std::thread([this, perSecond, hold] {
      if (!enterPeerNamespace()) return;
      std::deque<std::pair<SteadyClock::time_point, int>> open;
      auto start = SteadyClock::now();
      auto step = std::chrono::nanoseconds(1'000'000'000 / perSecond);
      for (std::size_t i = 0; i < 200'000 && !stop_.load() && SteadyClock::now() - start < 120s; ++i) {
        int fd = connectFrom(sources_[i % sources_.size()], 100ms);
        auto now = SteadyClock::now();
        if (fd >= 0) {
          ++connects_;
          open.emplace_back(now, fd);
        }
        while (!open.empty() && (now - open.front().first >= hold || open.size() > 4096)) {
          ::close(open.front().second);
          open.pop_front();
        }
        std::this_thread::sleep_until(start + step * (i + 1));
      }
      for (auto& [when, fd] : open) ::close(fd);
    });
  }
  ~ConnectFlood() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t connects() const { return connects_.load(); }

 private:
  std::vector<std::string> sources_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connects_{0};
  std::thread thread_;
};

// What a replay of `frame` from `source` brought back: the first frame of the answer and
// every byte after it within `listen`.
struct ReplayOutcome {
  bool connected = false;
  std::optional<Bytes> answer;
  std::size_t bytesAfterAnswer = 0;
};

ReplayOutcome replay(const Bytes& frame, const std::string& source, std::chrono::milliseconds listen) {
  ReplayOutcome outcome;
  std::thread attacker([&] {
    if (!enterPeerNamespace()) return;
    int fd = connectFrom(source, 2s);
    if (fd < 0) return;
    outcome.connected = true;
    Bytes wire = FrameCodec::encode(frame);
    ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    Bytes received;
    auto until = SteadyClock::now() + listen;
    std::vector<std::uint8_t> chunk(65536);
    for (int i = 0; i < 100000 && SteadyClock::now() < until; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      auto n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
    ::close(fd);
    std::size_t total = received.size();
    try {
      // Cuts the frames off the front of what was received.
      auto frames = FrameCodec::decodeFrames(received, FrameCodec::maximumFrameLength);
      if (!frames.empty()) outcome.answer = frames.front();
      outcome.bytesAfterAnswer = total - (frames.empty() ? 0 : frames.front().size() + 4);
    } catch (const std::exception&) {
      outcome.bytesAfterAnswer = total;
    }
  });
  attacker.join();
  return outcome;
}

// Reads the phone's messages for `span`: the longest stretch without video, and whether
// the connection stayed up.
struct Watch {
  std::size_t videoPackets = 0;
  SteadyClock::duration longestGap{};
  bool closed = false;
};

Watch watchVideo(PhoneClient& phone, std::chrono::milliseconds span) {
  Watch watch;
  auto last = SteadyClock::now();
  auto until = last + span;
  for (int i = 0; i < 1'000'000 && SteadyClock::now() < until; ++i) {
    auto message = phone.receive(1500ms);
    auto now = SteadyClock::now();
    if (!message) {
      watch.longestGap = std::max(watch.longestGap, now - last);
      if (phone.waitClosed(0ms)) {
        watch.closed = true;
        break;
      }
      continue;
    }
    if (message->kind != WireMessageKind::video) continue;
    ++watch.videoPackets;
    watch.longestGap = std::max(watch.longestGap, now - last);
    last = now;
  }
  return watch;
}

class HostileLANTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::environment("TESSARY_ATTACK_NETNS_ACTIVE") == "1",
                            "the attack network namespace (scripts/lan-attack-netns-exec)");
    server = std::make_unique<test::PrivateXServer>();
    TESSARY_REQUIRE_SERVICE(server->ok(), "Xvfb");
    configHome = std::filesystem::temp_directory_path() / ("tessary-hostile-" + UUID::random().lowercasedString());
    std::filesystem::create_directories(configHome);
  }
  void TearDown() override {
    if (host) {
      // However hard it was attacked, it quits cleanly and its sanitizers found nothing.
      auto status = host->stop();
      EXPECT_EQ(status, std::optional<int>(0));
      const auto output = host->output();
      for (const char* fault : {"Sanitizer", "runtime error", "double free", "terminate called"})
        EXPECT_EQ(output.find(fault), std::string::npos) << output.substr(0, 4000);
    }
    host.reset();
    std::filesystem::remove_all(configHome);
  }

  void startHost() {
    // A keychain of its own: no other test run shares its identity.
    host = std::make_unique<HostProcess>(server->display(), configHome.string(),
                                         HostProcess::Environment{{"TESSARY_KEYCHAIN", "file:" + (configHome / "keychain").string()}});
    ASSERT_TRUE(host->waitListening(kPort)) << host->output();
    payload = test::scanPairingCode(server->display(), (configHome / "screen.png").string());
    ASSERT_FALSE(payload.token.empty());
  }

  // Pairs a new phone at `endpoint` and starts the stream on it; gives its reconnect secret.
  Bytes pairAndStream(PhoneClient& phone) {
    auto answer = phone.pair(payload.hostID, payload.hostPublicKey, payload.token);
    EXPECT_TRUE(answer && answer->asAccepted());
    phone.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    auto credential = phone.receiveKind(WireMessageKind::pairingCredential);
    EXPECT_TRUE(credential);
    EXPECT_TRUE(phone.receiveKind(WireMessageKind::pong));
    phone.send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
    EXPECT_TRUE(phone.receiveKind(WireMessageKind::video, 10s));
    return credential ? credential->decodePayload<PairingCredential>().reconnectSecret : Bytes{};
  }

  // The phone comes back on a new connection and streams: true when it did, with the time.
  std::pair<bool, SteadyClock::duration> reconnect(PhoneClient& next, const PairingKeyMaterial& key,
                                                   const Bytes& secret) {
    auto begin = SteadyClock::now();
    if (!next.connect(3s)) return {false, SteadyClock::now() - begin};
    next.setKey(key);
    auto answer = next.pair(payload.hostID, payload.hostPublicKey, secret, 3s);
    if (!answer || !answer->asAccepted()) return {false, SteadyClock::now() - begin};
    next.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    next.send(WireMessage::withRawPayload(WireMessageKind::startStream, {}));
    bool ok = next.receiveKind(WireMessageKind::pong, 3s) && next.receiveKind(WireMessageKind::video, 3s);
    return {ok, SteadyClock::now() - begin};
  }

  std::unique_ptr<test::PrivateXServer> server;
  std::filesystem::path configHome;
  std::unique_ptr<HostProcess> host;
  PairingPayload payload;
};

// Captured handshake requests (the first pairing's and a reconnect's) replayed from the
// network, at once and again 25 s later: refused every time, nothing but the refusal
// reaches the replayer, and the phone streams on without a gap.
TEST_F(HostileLANTest, ReplayedHandshakeRequestsNeverDropThePhoneNorGetVideo) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  test::ScreenAnimator animator(server->display());
  ASSERT_TRUE(animator.ok());
  UUID phoneID = UUID::random();
  auto first = std::make_unique<PhoneClient>(LANEndpoint{"127.0.0.1", kPort}, phoneID);
  ASSERT_TRUE(first->connect());
  Bytes secret = pairAndStream(*first);
  Bytes pairingRequest = first->lastRequestFrame();
  auto phone = std::make_unique<PhoneClient>(LANEndpoint{"127.0.0.1", kPort}, phoneID);
  auto [ok, took] = reconnect(*phone, first->key(), secret);
  ASSERT_TRUE(ok);
  Bytes reconnectRequest = phone->lastRequestFrame();
  first.reset();

  auto attack = [&](const char* when) {
    SCOPED_TRACE(when);
    auto replays = std::async(std::launch::async, [&] {
      std::vector<ReplayOutcome> outcomes;
      for (int i = 0; i < 10; ++i)
        for (const Bytes* frame : {&pairingRequest, &reconnectRequest})
          outcomes.push_back(replay(*frame, test::environment("TESSARY_ATTACK_PEER_ADDRESS"), 300ms));
      return outcomes;
    });
    auto watch = watchVideo(*phone, 7s);
    auto outcomes = replays.get();
    ASSERT_EQ(outcomes.size(), 20u);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const auto& o = outcomes[i];
      ASSERT_TRUE(o.connected) << i;
      ASSERT_TRUE(o.answer) << i;
      auto answer = ProtocolCoding::decode<HandshakeMessage>(*o.answer);
      ASSERT_TRUE(answer.rejectionReason()) << i;
      EXPECT_EQ(*answer.rejectionReason(), "Pairing request was rejected.") << i;
      EXPECT_EQ(o.bytesAfterAnswer, 0u) << i;
    }
    EXPECT_FALSE(watch.closed);
    EXPECT_GT(watch.videoPackets, 30u);
    EXPECT_LT(watch.longestGap, 1s);
    phone->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    EXPECT_TRUE(phone->receiveKind(WireMessageKind::pong));
    EXPECT_EQ(phone->counterInversions(), 0u);
  };
  attack("at once");
  // The phone streams on while the replayer waits.
  auto meanwhile = watchVideo(*phone, 25s);
  EXPECT_FALSE(meanwhile.closed);
  EXPECT_LT(meanwhile.longestGap, 1s);
  attack("25 s later");
}

// Floods of connects, from one address and from a crowd of them, while the phone 20 ms
// away reconnects every 3 s: every reconnect streams again within 2 s. Afterwards the host
// rests within 32 MiB of the size it had while the phone streamed before the floods.
TEST_F(HostileLANTest, ConnectFloodsNeverKeepAFarPhoneFromReconnectingAndLeaveNoWeight) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  test::ScreenAnimator animator(server->display());
  ASSERT_TRUE(animator.ok());
  test::DelayRelay relay({boost::asio::ip::make_address("127.0.0.1"), kPort}, 20ms);
  UUID phoneID = UUID::random();
  auto phone = std::make_unique<PhoneClient>(LANEndpoint{"127.0.0.1", relay.port()}, phoneID);
  ASSERT_TRUE(phone->connect());
  Bytes secret = pairAndStream(*phone);
  auto key = phone->key();
  watchVideo(*phone, 2s);
  long resting = host->residentKiB();
  ASSERT_GT(resting, 0);

  struct Flood {
    const char* name;
    std::vector<std::string> sources;
  };
  const std::vector<Flood> floods = {{"one address", {test::environment("TESSARY_ATTACK_PEER_ADDRESS")}},
                                     {"a crowd of addresses", crowdAddresses()}};
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    ASSERT_GT(flood.sources.size(), 0u);
    constexpr int kRate = 1000;
    // Each held 50 ms: at any moment some fifty wait for a handshake that never comes.
    ConnectFlood attack(flood.sources, kRate, 50ms);
    auto floodStart = SteadyClock::now();
    std::this_thread::sleep_for(500ms);
    constexpr int kRounds = 5;
    int onTime = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto begin = SteadyClock::now();
      auto next = std::make_unique<PhoneClient>(LANEndpoint{"127.0.0.1", relay.port()}, phoneID);
      auto [ok, took] = reconnect(*next, key, secret);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      EXPECT_TRUE(ok) << "round " << round << " after " << ms << " ms";
      EXPECT_LT(took, 2s) << "round " << round << ": " << ms << " ms";
      if (ok && took < 2s) ++onTime;
      std::printf("%s, round %d: streaming again after %lld ms\n", flood.name, round, static_cast<long long>(ms));
      phone = std::move(next);
      // Video flows on meanwhile; the next reconnect 3 s after this one began.
      watchVideo(*phone, std::chrono::duration_cast<std::chrono::milliseconds>(begin + 3s - SteadyClock::now()));
    }
    attack.stop();
    double seconds = std::chrono::duration<double>(SteadyClock::now() - floodStart).count();
    std::printf("%s: %zu connects in %.1f s\n", flood.name, attack.connects(), seconds);
    EXPECT_GT(double(attack.connects()), 0.8 * kRate * seconds);
    EXPECT_EQ(onTime, kRounds);
  }
  // The floods are over: what they cost goes back.
  watchVideo(*phone, 3s);
  long after = host->residentKiB();
  std::printf("resident: %ld KiB streaming before the floods, %ld KiB after\n", resting, after);
#if defined(__SANITIZE_ADDRESS__)
  (void)after;  // AddressSanitizer keeps freed memory in quarantine
#else
  EXPECT_LT(after - resting, 32 * 1024) << "resting " << resting << " KiB, after " << after << " KiB";
#endif
  EXPECT_TRUE(host->running());
}

// A phone queues sixteen long texts and a click it holds down, then leaves: the typing
// stops (what is typed stays well short of one text) and the button is let go.
TEST_F(HostileLANTest, InputOfAPhoneThatLeftIsDroppedAndWhatItHeldIsReleased) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  test::XTestClient screen(server->display());  // has the keyboard: the text lands here
  ASSERT_TRUE(screen.ok());
  screen.drawPattern();
  auto phone = std::make_unique<PhoneClient>(LANEndpoint{"127.0.0.1", kPort});
  ASSERT_TRUE(phone->connect());
  auto answer = phone->pair(payload.hostID, payload.hostPublicKey, payload.token);
  ASSERT_TRUE(answer && answer->asAccepted());
  // The window reads the keyboard mapping with its first key.
  phone->send(WireMessage::make(WireMessageKind::input, RemoteInputEvent::text("x")));
  ASSERT_TRUE(test::waitUntil([&] { return screen.typedText() == "x"; }, 10s));
  screen.clearRecords();
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 5461; ++c) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  phone->send(WireMessage::make(WireMessageKind::input,
                                RemoteInputEvent::button(PointerButton::left, ButtonPhase::down, 1)));
  for (int i = 0; i < 16; ++i) phone->send(WireMessage::make(WireMessageKind::input, RemoteInputEvent::text(text)));
  ASSERT_TRUE(test::waitUntil([&] { return !screen.typedText().empty(); }, 10s));
  EXPECT_NE(screen.buttonMask(), 0);
  phone.reset();
  EXPECT_TRUE(test::waitUntil([&] { return screen.buttonMask() == 0; }, 3s));
  // The recording window reads its events as they come: let it catch up, then nothing more.
  std::this_thread::sleep_for(1s);
  std::size_t typed = screen.typedText().size();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(screen.typedText().size(), typed);
  EXPECT_LT(typed, text.size());
  EXPECT_TRUE(host->running());
}

}  // namespace
}  // namespace tessary
