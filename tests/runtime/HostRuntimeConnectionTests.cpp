// The runtime as phones and strangers meet it on loopback: reconnects while video
// flows, connections that never finish their handshake, peers that stop reading.
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "TessaryCore/protocol/FrameCodec.hpp"
#include "tests/runtime/HostRuntimeFixture.hpp"

namespace tessary {
namespace {

namespace asio = boost::asio;

// A plain TCP peer that says what the test tells it and reads only when asked.
class RawPeer {
 public:
  // `from`: the loopback address it connects from.
  explicit RawPeer(std::uint16_t port, const std::string& from = "127.0.0.1") : socket_(io_) {
    boost::system::error_code ec;
    socket_.open(asio::ip::tcp::v4(), ec);
    if (!ec) socket_.bind({asio::ip::make_address(from), 0}, ec);
    if (!ec) socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }
  bool write(const Bytes& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  // True once the host closed its side (end of stream or reset), within `timeout`.
  bool closedByHost(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> sink(65536);
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
      pollfd fd{socket_.native_handle(), POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      auto n = ::recv(socket_.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  bool connected_ = false;
};

Bytes framed(const Bytes& payload) { return FrameCodec::encode(payload); }

// Hands the runtime packets as an encoder would, from a thread of its own, until stopped.
class VideoSource {
 public:
  explicit VideoSource(HostRuntime& runtime, std::size_t size = 2000) {
    thread_ = std::thread([this, &runtime, size] {
      for (std::uint64_t sequence = 1; !stop_.load() && sequence < 10'000'000; ++sequence) {
        runtime.sendVideo(VideoPacket{sequence, std::int64_t(sequence), sequence % 30 == 1,
                                      Bytes(size, std::uint8_t(sequence)), std::nullopt, std::nullopt, 640, 360});
        sent_ = sequence;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~VideoSource() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// A phone pairs or reconnects while video flows: every sealed message of its connection,
// whichever thread sealed it (the handshake's "accepted", the credential and the pong
// sealed on the connection's queue after a keychain write, the video sealed on the
// encoder's thread), must arrive in counter order, or the phone refuses it as a replay.
TEST_F(HostRuntimeTest, CountersOnlyRiseAcrossManyReconnectsWhileVideoFlows) {
  UUID clientID = UUID::random();
  auto first = phone(clientID);
  VideoSource video(*runtime);
  Bytes secret = pairNewPhone(*first);
  EXPECT_EQ(first->counterInversions(), 0u);
  PairingKeyMaterial key = first->key();

  constexpr int kRounds = 200;
  std::size_t inversions = first->counterInversions();
  std::unique_ptr<PhoneClient> previous = std::move(first);
  int completed = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Half the time the old connection is still open and gets replaced.
    if (round % 2 == 0) previous.reset();
    auto next = phone(clientID);
    next->setKey(key);
    auto answer = next->pair(hostID, hostKey.publicKeyData(), secret);
    ASSERT_TRUE(answer && answer->asAccepted()) << "round " << round;
    next->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    ASSERT_TRUE(next->receiveKind(WireMessageKind::pong)) << "round " << round;
    // Video keeps coming on the new session.
    ASSERT_TRUE(next->receiveKind(WireMessageKind::video)) << "round " << round;
    inversions += next->counterInversions();
    if (previous) inversions += previous->counterInversions();
    previous = std::move(next);
    ++completed;
  }
  EXPECT_EQ(completed, kRounds);
  EXPECT_EQ(inversions, 0u);
  EXPECT_EQ(recorder->count("status:Rejected invalid encrypted message"), 0u);
  EXPECT_GE(recorder->count("ended:same"), std::size_t(kRounds / 2));
}

// Someone opening the port once in a while (a scanner, a second phone app) must not take
// a streaming phone off the air, nor show it as gone.
TEST_F(HostRuntimeTest, StrangersConnectingDoNotDropAStreamingPhone) {
  auto p = phone();
  pairNewPhone(*p);
  VideoSource video(*runtime);
  ASSERT_TRUE(p->receiveKind(WireMessageKind::video));

  std::atomic<bool> done{false};
  std::thread strangers([&] {
    for (int i = 0; i < 30 && !done.load(); ++i) {
      RawPeer peer(runtime->listeningPort());
      // Some say nothing, some send junk, some a request for another host.
      if (i % 3 == 1) peer.write(framed(bytesFromString("{junk")));
      if (i % 3 == 2) {
        auto request = p->makeRequest(UUID::random(), SecureRandom::data(32), SecureRandom::data(32));
        peer.write(framed(ProtocolCoding::encode(HandshakeMessage::request(request))));
      }
      std::this_thread::sleep_for(50ms);
      peer.close();
      std::this_thread::sleep_for(50ms);
    }
  });
  // The phone sees video all along; no gap as long as a second.
  auto last = std::chrono::steady_clock::now();
  auto longestGap = std::chrono::steady_clock::duration::zero();
  auto until = last + 3s;
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < until; ++i) {
    auto m = p->receive(1500ms);
    if (!m) break;
    if (m->kind != WireMessageKind::video) continue;
    auto now = std::chrono::steady_clock::now();
    longestGap = std::max(longestGap, now - last);
    last = now;
  }
  done = true;
  strangers.join();
  EXPECT_LT(longestGap, 1s);
  EXPECT_FALSE(p->waitClosed(100ms));
  p->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  EXPECT_TRUE(p->receiveKind(WireMessageKind::pong));
  EXPECT_EQ(p->counterInversions(), 0u);
  EXPECT_EQ(recorder->count("status:Client disconnected"), 0u);
  EXPECT_EQ(recorder->count("status:Connection failed"), 0u);
  EXPECT_EQ(recorder->count("ended"), 0u);
  ASSERT_TRUE(test::waitUntil([&] { return runtime->pendingConnectionCount() == 0; }, 5s));
}

// Connections in their handshake share their slots by address: one address keeps only its
// newest few, and a phone from another address is not pushed out by them.
TEST_F(HostRuntimeTest, ConnectionsFromOneAddressShareAFewPendingSlots) {
  auto p = phone();
  pairNewPhone(*p);
  constexpr std::size_t kPerAddress = HostRuntime::maximumPendingConnectionsPerAddress;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::size_t i = 0; i < kPerAddress + 6; ++i) {
    peers.push_back(std::make_unique<RawPeer>(runtime->listeningPort(), "127.0.0.7"));
    ASSERT_TRUE(peers.back()->connected());
  }
  ASSERT_TRUE(test::waitUntil([&] { return runtime->pendingConnectionCount() == kPerAddress; }, 5s));
  // The oldest of that address were closed to make room; its newest stay open.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(peers[i]->closedByHost(5s)) << i;
  for (std::size_t i = 6; i < peers.size(); ++i) EXPECT_FALSE(peers[i]->closedByHost(20ms)) << i;
  // Peers from other addresses have slots of their own.
  RawPeer other(runtime->listeningPort(), "127.0.0.8");
  ASSERT_TRUE(test::waitUntil([&] { return runtime->pendingConnectionCount() == kPerAddress + 1; }, 5s));
  EXPECT_FALSE(other.closedByHost(20ms));
  // A newcomer still pairs and replaces the phone, none of them pushed out.
  runtime->replacePairingPayload(payload = makePayload(hostID, hostKey, Clock::system().now()), hostKey);
  auto next = phone();
  pairNewPhone(*next);
  EXPECT_TRUE(p->waitClosed());
  for (std::size_t i = 6; i < peers.size(); ++i) EXPECT_FALSE(peers[i]->closedByHost(20ms)) << i;
  peers.clear();
  other.close();
  ASSERT_TRUE(test::waitUntil([&] { return runtime->pendingConnectionCount() == 0; }, 5s));
}

TEST_F(HostRuntimeTest, AConnectionWithoutACompletedHandshakeIsClosedAtItsDeadline) {
  runtime.reset();
  HostRuntime::Options options;
  options.handshakeTimeout = 600ms;
  startRuntime(options);
  auto silent = std::make_unique<RawPeer>(runtime->listeningPort());
  // Rejected requests do not buy time.
  auto rejected = phone();
  for (int i = 0; i < 3; ++i) {
    auto answer = rejected->pair(hostID, hostKey.publicKeyData(), SecureRandom::data(32));
    ASSERT_TRUE(answer && answer->rejectionReason());
  }
  auto accepted = phone();
  pairNewPhone(*accepted);
  EXPECT_TRUE(silent->closedByHost(5s));
  EXPECT_TRUE(rejected->waitClosed(5s));
  // The phone's connection has no deadline once accepted.
  std::this_thread::sleep_for(800ms);
  EXPECT_FALSE(accepted->waitClosed(10ms));
  accepted->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  EXPECT_TRUE(accepted->receiveKind(WireMessageKind::pong));
  EXPECT_EQ(HostRuntime::defaultHandshakeTimeout, 20s);
}

// A peer that sends empty frames and never reads: each gets a "rejected" reply, until the
// replies it has not read pass the bound and it is closed. The phone is untouched.
TEST_F(HostRuntimeTest, APeerThatDoesNotReadItsRepliesIsClosed) {
  auto p = phone();
  pairNewPhone(*p);
  RawPeer flood(runtime->listeningPort());
  ASSERT_TRUE(flood.connected());
  Bytes chunk(4 * 65536, 0);  // 65,536 empty frames
  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < 64 && flood.write(chunk); ++i) ++written;  // up to 16 MiB
    writing = false;
  });
  EXPECT_TRUE(flood.closedByHost(30s));
  flood.close();
  writer.join();
  EXPECT_LT(written.load(), 64);  // closed long before it was done
  p->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  EXPECT_TRUE(p->receiveKind(WireMessageKind::pong));
  EXPECT_EQ(recorder->count("ended"), 0u);
}

// The phone stops reading while the host keeps answering: past the hard cap of unread
// replies its connection is closed instead of growing without bound.
TEST_F(HostRuntimeTest, APhoneThatStopsReadingRepliesIsClosedPastTheHardCap) {
  auto p = phone();
  pairNewPhone(*p);
  p->pauseReading();
  bool ended = false;
  for (int i = 0; i < 400'000 && !ended; ++i) {
    runtime->sendPointerPosition(0.5, 0.5);
    if (i % 1000 == 999) ended = recorder->count("ended") == 1;
  }
  EXPECT_TRUE(test::waitUntil([&] { return recorder->count("ended") == 1; }, 10s));
  EXPECT_EQ(recorder->count("status:Client disconnected"), 1u);
}

// Video waiting for a phone that stops reading is capped in bytes and in time: past the
// cap only the newest key frame onward is kept, and reading again resumes at a key frame
// (the newest, or a fresh one asked for when that one waited too long).
TEST_F(HostRuntimeTest, VideoForAPhoneThatStopsReadingStaysWithinTheCap) {
  auto p = phone();
  pairNewPhone(*p);
  p->pauseReading();
  constexpr std::uint64_t kPackets = 600;  // about 120 MiB of video
  for (std::uint64_t i = 1; i <= kPackets; ++i)
    runtime->sendVideo(VideoPacket{i, std::int64_t(i), i % 30 == 1, Bytes(200'000, std::uint8_t(i)), std::nullopt,
                                   std::nullopt, 1920, 1080});
  p->resumeReading();
  std::vector<VideoPacket> received;
  for (int i = 0; i < int(kPackets); ++i) {
    auto m = p->receive(1500ms);
    if (!m) break;
    if (m->kind == WireMessageKind::video) received.push_back(m->decodePayload<VideoPacket>());
  }
  ASSERT_FALSE(received.empty());
  // What was held back for the phone fits the cap (a packet is about 475 KB once
  // sealed), besides what the kernel buffered before the host noticed.
  std::size_t lastGroupStart = 0;
  for (std::size_t i = 1; i < received.size(); ++i) {
    ASSERT_GT(received[i].sequence, received[i - 1].sequence);
    if (received[i].sequence != received[i - 1].sequence + 1) {
      EXPECT_TRUE(received[i].isKeyFrame) << received[i].sequence;
      lastGroupStart = i;
    }
  }
  EXPECT_LT(received.size(), std::size_t(100));
  if (received[lastGroupStart].sequence != (kPackets - 1) / 30 * 30 + 1) {  // the newest key frame
    EXPECT_TRUE(test::waitUntil([&] { return recorder->count("keyframe") >= 1; }, 5s));
  }
  EXPECT_FALSE(p->waitClosed(10ms));  // video alone never closes the connection
}

TEST_F(HostRuntimeTest, AKnownPhoneWhoseRequestCarriesAnotherKeyIsRejected) {
  UUID clientID = UUID::random();
  auto p = phone(clientID);
  Bytes secret = pairNewPhone(*p);
  auto key = p->key();
  p->close();
  // Another key proven with the right secret: someone who learnt the secret, not the phone.
  auto impostor = phone(clientID);
  auto refused = impostor->pair(hostID, hostKey.publicKeyData(), secret);
  ASSERT_TRUE(refused && refused->rejectionReason());
  EXPECT_EQ(*refused->rejectionReason(), "Pairing request was rejected.");
  // The stored record is untouched and the real phone still reconnects, on the same connection too.
  impostor->setKey(key);
  auto answer = impostor->pair(hostID, hostKey.publicKeyData(), secret);
  ASSERT_TRUE(answer && answer->asAccepted());
  auto stored = ProtocolCoding::decode<HostRuntime::PairedClient>(
      *keychain->load("paired-client-" + clientID.lowercasedString()));
  EXPECT_EQ(stored.clientPublicKey, key.publicKeyData());
}

TEST_F(HostRuntimeTest, AnExpiredPairingCodeDoesNotPairButAKnownPhoneReconnects) {
  runtime.reset();
  ManualClock clock(Clock::system().now());
  HostRuntime::Options options;
  options.clock = &clock;
  startRuntime(options);
  UUID knownID = UUID::random();
  auto known = phone(knownID);
  Bytes secret = pairNewPhone(*known);
  auto knownKey = known->key();
  known->close();
  runtime->replacePairingPayload(payload = makePayload(hostID, hostKey, clock.now()), hostKey);
  clock.advance(601);  // past the payload's 600 s
  auto late = phone();
  auto refused = late->pair(hostID, hostKey.publicKeyData(), payload.token);
  ASSERT_TRUE(refused && refused->rejectionReason());
  EXPECT_EQ(*refused->rejectionReason(), "Pairing request was rejected.");
  auto again = phone(knownID);
  again->setKey(knownKey);
  auto answer = again->pair(hostID, hostKey.publicKeyData(), secret);
  ASSERT_TRUE(answer && answer->asAccepted());
}

TEST_F(HostRuntimeTest, ThePrimaryPhoneIsSavedOnEveryConnection) {
  UUID firstID = UUID::random();
  auto first = phone(firstID);
  Bytes firstSecret = pairNewPhone(*first);
  auto firstKey = first->key();
  first->close();
  runtime->replacePairingPayload(payload = makePayload(hostID, hostKey, Clock::system().now()), hostKey);
  UUID secondID = UUID::random();
  auto second = phone(secondID);
  pairNewPhone(*second);
  second->close();
  EXPECT_EQ(keychain->load("primary-client-id"), bytesFromString(secondID.uuidString()));

  // The first phone comes back: its first ping makes it primary again.
  auto again = phone(firstID);
  again->setKey(firstKey);
  ASSERT_TRUE(again->pair(hostID, hostKey.publicKeyData(), firstSecret)->asAccepted());
  again->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  ASSERT_TRUE(again->receiveKind(WireMessageKind::pong));
  ASSERT_TRUE(test::waitUntil([&] { return recorder->count("credential") == 3; }, 5s));
  EXPECT_EQ(keychain->load("primary-client-id"), bytesFromString(firstID.uuidString()));
  EXPECT_EQ(runtime->primarySignalingCredential()->accessToken, firstSecret);
  // Once per connection: a later ping on it writes nothing, a new connection writes again.
  keychain->save(bytesFromString(secondID.uuidString()), "primary-client-id");
  again->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  ASSERT_TRUE(again->receiveKind(WireMessageKind::pong));
  EXPECT_EQ(keychain->load("primary-client-id"), bytesFromString(secondID.uuidString()));
  auto third = phone(firstID);
  third->setKey(firstKey);
  ASSERT_TRUE(third->pair(hostID, hostKey.publicKeyData(), firstSecret)->asAccepted());
  third->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  ASSERT_TRUE(third->receiveKind(WireMessageKind::pong));
  EXPECT_EQ(keychain->load("primary-client-id"), bytesFromString(firstID.uuidString()));
}

// Frames a replaced connection still delivers are not acted on: a burst of input sent just
// before another phone takes over stops at the takeover.
TEST_F(HostRuntimeTest, FramesOfAReplacedConnectionAreIgnored) {
  auto first = phone();
  pairNewPhone(*first);
  constexpr int kBurst = 40000;
  std::vector<Bytes> burst;
  for (int i = 0; i < kBurst; ++i)
    burst.push_back(ProtocolCoding::encode(
        first->seal(WireMessage::make(WireMessageKind::input, RemoteInputEvent::pointerAbsolute(0.25, 0.25)))));
  runtime->replacePairingPayload(payload = makePayload(hostID, hostKey, Clock::system().now()), hostKey);
  auto second = phone();
  for (auto& frame : burst) first->sendFrame(std::move(frame));
  auto answer = second->pair(hostID, hostKey.publicKeyData(), payload.token);
  ASSERT_TRUE(answer && answer->asAccepted());
  second->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  ASSERT_TRUE(test::waitUntil([&] { return recorder->count("ended:other") == 1; }, 5s));
  std::size_t atTakeover;
  {
    std::lock_guard g(recorder->mutex);
    atTakeover = recorder->inputs.size();
  }
  second->send(WireMessage::make(WireMessageKind::input, RemoteInputEvent::pointerAbsolute(0.75, 0.75)));
  ASSERT_TRUE(test::waitUntil(
      [&] {
        std::lock_guard g(recorder->mutex);
        return !recorder->inputs.empty() &&
               std::get<RemoteInputEvent::PointerAbsolute>(recorder->inputs.back().value).x == 0.75;
      },
      20s));
  std::this_thread::sleep_for(200ms);
  std::lock_guard g(recorder->mutex);
  std::size_t fromFirst = 0;
  for (auto& e : recorder->inputs)
    if (std::get<RemoteInputEvent::PointerAbsolute>(e.value).x == 0.25) ++fromFirst;
  // At most the one being dispatched at the takeover lands after it; the rest is dropped.
  EXPECT_LE(fromFirst, atTakeover + 1);
  EXPECT_LT(fromFirst, std::size_t(kBurst));
  EXPECT_EQ(recorder->inputs.size(), fromFirst + 1);
}

}  // namespace
}  // namespace tessary
