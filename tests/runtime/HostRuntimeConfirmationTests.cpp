// A handshake request crosses the network in the clear: whoever replays one must neither
// take the phone's place nor get anything but the answer to it. And no crowd of
// connections may keep the phone from its handshake.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "Tessary/session/FairSlots.hpp"
#include "Tessary/session/RecentNonces.hpp"
#include "TessaryCore/protocol/SessionKeys.hpp"
#include "tests/runtime/HostRuntimeFixture.hpp"

namespace tessary {
namespace {

namespace asio = boost::asio;

// Reconnects `clientID` with its key and secret: accepted, nothing sealed yet.
std::unique_ptr<PhoneClient> acceptedOnly(std::unique_ptr<PhoneClient> p, const UUID& hostID,
                                          const PairingKeyMaterial& hostKey, const Bytes& secret) {
  auto answer = p->pair(hostID, hostKey.publicKeyData(), secret);
  EXPECT_TRUE(answer && answer->asAccepted());
  return p;
}

// A replayed request, as many times as the attacker likes, right away: refused each time,
// and the phone streams on.
TEST_F(HostRuntimeTest, AReplayedRequestIsRefusedAndThePhoneStreamsOn) {
  UUID clientID = UUID::random();
  auto first = phone(clientID);
  Bytes secret = pairNewPhone(*first);
  auto current = phone(clientID);
  current->setKey(first->key());
  ASSERT_TRUE(current->pair(hostID, hostKey.publicKeyData(), secret)->asAccepted());
  current->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  ASSERT_TRUE(current->receiveKind(WireMessageKind::pong));
  Bytes captured = current->lastRequestFrame();
  for (int round = 0; round < 20; ++round) {
    auto replayer = phone();
    replayer->sendFrame(captured);
    auto answer = replayer->nextFrame();
    ASSERT_TRUE(answer) << round;
    auto message = ProtocolCoding::decode<HandshakeMessage>(*answer);
    ASSERT_TRUE(message.rejectionReason()) << round;
    EXPECT_EQ(*message.rejectionReason(), "Pairing request was rejected.");
  }
  runtime->sendVideo(VideoPacket{7, 0, true, {0, 0, 0, 1, 0x65}, Bytes{0x67}, Bytes{0x68}, 64, 64});
  auto video = current->receiveKind(WireMessageKind::video);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->decodePayload<VideoPacket>().sequence, 7u);
  EXPECT_FALSE(current->waitClosed(10ms));
  EXPECT_EQ(runtime->unconfirmedConnectionCount(), 0u);
  EXPECT_EQ(recorder->count("ended:same"), 1u);  // the first connection, replaced by the genuine one
  EXPECT_EQ(recorder->count("ended"), 0u);
}

// What an accepted connection may do before it proves itself, each from a fresh runtime
// with a short deadline: stay silent, send junk, or seal under other keys. Each is closed
// (junk and foreign seals at once, silence at the deadline), the phone is never dropped,
// never sees its status change and gets its video all along; the connection gets nothing
// but "accepted".
TEST_F(HostRuntimeTest, AnAcceptedConnectionThatSealsNothingValidIsClosedAndNeverReplacesThePhone) {
  struct Case {
    const char* name;
    std::function<void(PhoneClient&)> act;
    std::chrono::milliseconds closedWithin;
  };
  const std::vector<Case> cases = {
      {"silent", [](PhoneClient&) {}, 3s},
      {"junk frame", [](PhoneClient& p) { p.sendFrame(bytesFromString("{junk")); }, 250ms},
      {"sealed under other keys",
       [](PhoneClient& p) {
         SessionKeys keys{SecureRandom::data(32), SecureRandom::data(32), SecureRandom::data(16)};
         SecureSession other(keys);
         p.sendFrame(ProtocolCoding::encode(other.seal(ProtocolCoding::encode(
             WireMessage::withRawPayload(WireMessageKind::ping, {})))));
       },
       250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.reset();
    recorder = std::make_shared<Recorder>();
    HostRuntime::Options options;
    options.confirmationTimeout = 1s;
    startRuntime(options);
    UUID clientID = UUID::random();
    auto p = phone(clientID);
    Bytes secret = pairNewPhone(*p);
    auto statusBefore = recorder->snapshot().size();
    auto start = std::chrono::steady_clock::now();
    auto intruder = phone(clientID);
    intruder->setKey(p->key());
    intruder = acceptedOnly(std::move(intruder), hostID, hostKey, secret);
    EXPECT_EQ(runtime->unconfirmedConnectionCount(), 1u);
    c.act(*intruder);
    EXPECT_TRUE(intruder->waitClosed(c.closedWithin + 2s));
    auto closedAfter = std::chrono::steady_clock::now() - start;
    EXPECT_LT(closedAfter, c.closedWithin + 1s);
    // Nothing but "accepted" reached it.
    EXPECT_FALSE(intruder->nextFrame(10ms));
    ASSERT_TRUE(test::waitUntil([&] { return runtime->unconfirmedConnectionCount() == 0; }, 2s));
    runtime->sendVideo(VideoPacket{3, 0, true, {0, 0, 0, 1, 0x65}, Bytes{0x67}, Bytes{0x68}, 64, 64});
    EXPECT_TRUE(p->receiveKind(WireMessageKind::video));
    p->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    EXPECT_TRUE(p->receiveKind(WireMessageKind::pong));
    EXPECT_FALSE(p->waitClosed(10ms));
    auto events = recorder->snapshot();
    // No status, no end, no pairing while the intruder came and went.
    EXPECT_EQ(events.size(), statusBefore) << (events.empty() ? "" : events.back());
  }
  EXPECT_EQ(HostRuntime::defaultConfirmationTimeout, 10s);
}

// The first sealed message racing the deadline, round after round: a connection that got
// in on time is the phone from then on and is never closed by the deadline it beat; one
// that came too late is closed and the phone before it goes on.
TEST_F(HostRuntimeTest, TheFirstSealedMessageAndTheDeadlineNeverBothWin) {
  runtime.reset();
  HostRuntime::Options options;
  options.confirmationTimeout = 40ms;
  startRuntime(options);
  UUID clientID = UUID::random();
  auto current = phone(clientID);
  Bytes secret = pairNewPhone(*current);
  auto key = current->key();
  int confirmed = 0, late = 0;
  for (int round = 0; round < 42; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto next = phone(clientID);
    next->setKey(key);
    next = acceptedOnly(std::move(next), hostID, hostKey, secret);
    std::this_thread::sleep_for(std::chrono::milliseconds(25 + (round % 6) * 6));
    next->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    if (next->receiveKind(WireMessageKind::pong, 500ms)) {
      ++confirmed;
      // Well past the deadline it beat, it is still the phone.
      EXPECT_FALSE(next->waitClosed(100ms));
      EXPECT_TRUE(current->waitClosed(2s));
      next->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
      EXPECT_TRUE(next->receiveKind(WireMessageKind::pong));
      current = std::move(next);
    } else {
      ++late;
      EXPECT_TRUE(next->waitClosed(2s));
      current->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
      EXPECT_TRUE(current->receiveKind(WireMessageKind::pong));
    }
  }
  std::printf("%d confirmed in time, %d too late\n", confirmed, late);
  EXPECT_EQ(recorder->count("ended"), 0u);
  EXPECT_EQ(std::size_t(confirmed), recorder->count("ended:same"));
}

// A first pairing happens only once the new phone's first sealed message opens: before it
// no record, no callback, the token still unused; the first of two accepted with the same
// token to prove itself pairs, the other is closed when it tries.
TEST_F(HostRuntimeTest, ANewPhoneIsPairedOnlyOnceItsConnectionIsConfirmed) {
  auto a = phone();
  auto b = phone();
  ASSERT_TRUE(a->pair(hostID, hostKey.publicKeyData(), payload.token)->asAccepted());
  ASSERT_TRUE(b->pair(hostID, hostKey.publicKeyData(), payload.token)->asAccepted());
  EXPECT_EQ(runtime->unconfirmedConnectionCount(), 2u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder->count("paired:Test iPhone"), 0u);
  EXPECT_EQ(recorder->count("status:Connected"), 0u);
  EXPECT_FALSE(keychain->load("paired-client-" + a->clientID().lowercasedString()));
  EXPECT_FALSE(keychain->load("primary-client-id"));

  b->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  ASSERT_TRUE(b->receiveKind(WireMessageKind::pairingCredential));
  ASSERT_TRUE(b->receiveKind(WireMessageKind::pong));
  ASSERT_TRUE(test::waitUntil([&] { return recorder->count("credential") == 1; }, 5s));
  EXPECT_EQ(recorder->count("paired:Test iPhone"), 1u);
  EXPECT_EQ(recorder->count("status:Connected"), 1u);
  EXPECT_TRUE(keychain->load("paired-client-" + b->clientID().lowercasedString()));

  // The token is used: the other one's proof no longer counts.
  a->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  EXPECT_TRUE(a->waitClosed());
  EXPECT_FALSE(keychain->load("paired-client-" + a->clientID().lowercasedString()));
  EXPECT_EQ(recorder->count("paired:Test iPhone"), 1u);
  EXPECT_FALSE(b->waitClosed(100ms));
  EXPECT_EQ(recorder->count("ended"), 0u);
}

// Accepted connections awaiting their first sealed message are few, and shared by address.
TEST_F(HostRuntimeTest, UnconfirmedConnectionsAreBounded) {
  UUID clientID = UUID::random();
  auto p = phone(clientID);
  Bytes secret = pairNewPhone(*p);
  std::vector<std::unique_ptr<PhoneClient>> waiting;
  for (std::size_t i = 0; i < HostRuntime::maximumUnconfirmedConnectionsPerAddress + 3; ++i) {
    auto next = phone(clientID);
    next->setKey(p->key());
    waiting.push_back(acceptedOnly(std::move(next), hostID, hostKey, secret));
  }
  EXPECT_EQ(runtime->unconfirmedConnectionCount(), HostRuntime::maximumUnconfirmedConnectionsPerAddress);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(waiting[i]->waitClosed()) << i;
  // The newest confirms and takes over.
  waiting.back()->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  EXPECT_TRUE(waiting.back()->receiveKind(WireMessageKind::pong));
  EXPECT_TRUE(p->waitClosed());
}

TEST(RecentNonces, RefusesANonceSeenBeforeAndForgetsTheOldestPastItsBound) {
  RecentNonces nonces(64);
  std::vector<Bytes> seen;
  for (int i = 0; i < 64; ++i) {
    seen.push_back(SecureRandom::data(32));
    EXPECT_TRUE(nonces.insert(seen.back()));
  }
  for (const auto& n : seen) EXPECT_FALSE(nonces.insert(n));
  EXPECT_EQ(nonces.size(), 64u);
  // Ten more: the ten oldest are forgotten, the rest still refused.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(nonces.insert(SecureRandom::data(32)));
  EXPECT_EQ(nonces.size(), 64u);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(nonces.contains(seen[std::size_t(i)])) << i;
  for (int i = 10; i < 64; ++i) EXPECT_TRUE(nonces.contains(seen[std::size_t(i)])) << i;
  // Only 32-byte nonces are remembered.
  EXPECT_FALSE(nonces.insert(Bytes(31, 1)));
  EXPECT_FALSE(nonces.insert(Bytes(33, 1)));
  EXPECT_FALSE(nonces.contains(Bytes(31, 1)));
  // A long run never grows past the bound.
  for (int i = 0; i < 10'000; ++i) nonces.insert(SecureRandom::data(32));
  EXPECT_EQ(nonces.size(), 64u);
  EXPECT_EQ(RecentNonces(HostRuntime::rememberedClientNonces).capacity(), 4096u);
}

// The slot sharing, as floods from one address and from many meet it, with a phone whose
// connection waits among them.
TEST(FairSlots, NoFloodPushesOutAPhoneThatWaitsAmongIt) {
  struct Flood {
    const char* name;
    std::size_t addresses;
    std::size_t connections;
  };
  for (const Flood& flood : {Flood{"one address", 1, 5000}, Flood{"four addresses", 4, 5000},
                             Flood{"many addresses", 1000, 5000}, Flood{"more addresses than slots", 5000, 20000}}) {
    SCOPED_TRACE(flood.name);
    FairSlots<int> slots(256, 4);
    ASSERT_FALSE(slots.add(-1, "phone"));
    std::size_t evictedOwn = 0;
    for (std::size_t i = 0; i < flood.connections; ++i) {
      std::string address = "flood-" + std::to_string(i % flood.addresses);
      auto out = slots.add(int(i), address);
      ASSERT_NE(out, std::optional<int>(-1)) << i;
      if (out) ++evictedOwn;
      ASSERT_LE(slots.size(), 256u);
      ASSERT_LE(slots.countFor(address), 4u);
    }
    EXPECT_TRUE(slots.contains(-1));
    EXPECT_GT(evictedOwn, 0u);
  }
}

TEST(FairSlots, TheAddressHoldingTheMostGivesWayItsOldestFirst) {
  FairSlots<int> slots(6, 3);
  // An address over its share loses its own oldest.
  EXPECT_FALSE(slots.add(1, "a"));
  EXPECT_FALSE(slots.add(2, "a"));
  EXPECT_FALSE(slots.add(3, "a"));
  EXPECT_EQ(slots.add(4, "a"), std::optional<int>(1));
  EXPECT_EQ(slots.countFor("a"), 3u);
  // Full: the most crowded address gives way, not the newcomer's.
  EXPECT_FALSE(slots.add(5, "b"));
  EXPECT_FALSE(slots.add(6, "c"));
  EXPECT_FALSE(slots.add(7, "c"));
  EXPECT_EQ(slots.add(8, "d"), std::optional<int>(2));
  // Equally crowded: the newcomer's own address goes first, then the latest to arrive.
  EXPECT_EQ(slots.add(9, "c"), std::optional<int>(6));  // a: 3,4  b: 5  c: 7,9  d: 8
  EXPECT_EQ(slots.add(10, "e"), std::optional<int>(7));  // a and c hold two each; c's 9 came last
  EXPECT_EQ(slots.add(11, "b"), std::optional<int>(5));  // b ties with a at two: the newcomer's own goes
  EXPECT_TRUE(slots.remove(4));
  EXPECT_FALSE(slots.remove(4));
  EXPECT_EQ(slots.size(), 5u);
  auto all = slots.takeAll();
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(slots.size(), 0u);
  EXPECT_EQ(slots.countFor("a"), 0u);
}

}  // namespace
}  // namespace tessary
