#include <atomic>
#include <thread>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "Tessary/session/HostRuntime.hpp"
#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/protocol/PairingCredential.hpp"
#include "TessaryCore/protocol/RemotePointerPosition.hpp"
#include "TessaryCore/protocol/SecureEnvelope.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/TestKeychain.hpp"
#include "tests/runtime/HostRuntimeFixture.hpp"

namespace tessary {
namespace {

TEST_F(HostRuntimeTest, PairsPingsAndReconnectsWithTheSecret) {
  UUID clientID = UUID::random();
  auto first = phone(clientID);
  auto answer = first->pair(hostID, hostKey.publicKeyData(), payload.token);
  ASSERT_TRUE(answer && answer->asAccepted());
  EXPECT_EQ(answer->asAccepted()->hostID, hostID);
  EXPECT_EQ(answer->asAccepted()->sessionID, first->sessionID());
  EXPECT_EQ(first->sessionID().size(), 16u);

  // Acceptance alone does not finish the pairing: the first ping draws out the credential and then
  // the pong. Plain receive() is used instead of receiveKind() so that an extra or reordered
  // message fails the test.
  first->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  auto credentialMessage = first->receive();
  ASSERT_TRUE(credentialMessage);
  ASSERT_EQ(credentialMessage->kind, WireMessageKind::pairingCredential);
  auto credential = credentialMessage->decodePayload<PairingCredential>();
  EXPECT_EQ(credential.clientID, clientID);
  EXPECT_EQ(credential.reconnectSecret.size(), 32u);
  auto pong = first->receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, WireMessageKind::pong);
  EXPECT_TRUE(pong->payload.empty());

  // The event comes from a runtime thread and may trail the pong. "paired" gets no wait of its
  // own, so it has to be reported before "credential".
  ASSERT_TRUE(test::waitUntil([&] { return recorder->count("credential") == 1; }, 5s));
  EXPECT_EQ(recorder->count("paired:Test iPhone"), 1u);
  {
    std::lock_guard g(recorder->mutex);
    // One secret serves twice: the phone reconnects with it, and it is the access token for
    // signaling. The device ID in that credential is the host's, not the phone's.
    EXPECT_EQ(recorder->credential->accessToken, credential.reconnectSecret);
    EXPECT_EQ(recorder->credential->hostID, hostID);
    EXPECT_EQ(recorder->credential->deviceID, hostID);
  }
  // The keychain holds the phone and names it primary.
  auto stored = keychain->load("paired-client-" + clientID.lowercasedString());
  ASSERT_TRUE(stored);
  auto record = ProtocolCoding::decode<HostRuntime::PairedClient>(*stored);
  EXPECT_EQ(record.reconnectSecret, credential.reconnectSecret);
  // The record's key uses the lowercased UUID, but this entry holds uuidString() unchanged. Code
  // that goes from one to the other has to convert the case.
  EXPECT_EQ(keychain->load("primary-client-id"), bytesFromString(clientID.uuidString()));
  EXPECT_EQ(runtime->primarySignalingCredential()->accessToken, credential.reconnectSecret);

  // A second ping gets only a pong.
  first->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  auto secondPong = first->receive();
  ASSERT_TRUE(secondPong);
  EXPECT_EQ(secondPong->kind, WireMessageKind::pong);
  first->close();

  // The same phone reconnects with its secret; the token is used up for everyone else.
  auto again = phone(clientID);
  // A reconnect needs the key pair of the first pairing as well as the secret, which takes the
  // token's place in the request.
  again->setKey(first->key());
  auto reconnect = again->pair(hostID, hostKey.publicKeyData(), credential.reconnectSecret);
  ASSERT_TRUE(reconnect && reconnect->asAccepted());
  again->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  auto reconnectPong = again->receive();
  ASSERT_TRUE(reconnectPong);
  EXPECT_EQ(reconnectPong->kind, WireMessageKind::pong);  // no second credential
  // The callback fires on the reconnect too, although nothing new was sent to the phone, so the
  // count goes from 1 to 2.
  ASSERT_TRUE(test::waitUntil([&] { return recorder->count("credential") == 2; }, 5s));

  auto other = phone();
  auto used = other->pair(hostID, hostKey.publicKeyData(), payload.token);
  ASSERT_TRUE(used && used->rejectionReason());
  // A spent token has its own message; a wrong secret gets the general "Pairing request was
  // rejected."
  EXPECT_EQ(*used->rejectionReason(), "Pairing code was already used.");
}

TEST_F(HostRuntimeTest, RejectsBadRequestsAndKeepsServing) {
  // One connection serves all the cases, so each case also shows that the rejection before it did
  // not close the link.
  auto p = phone();
  struct Case {
    const char* name;
    std::function<Bytes()> frame;
    std::optional<std::string> reply;  // none: no reply expected
  };
  // Starts from a valid request and changes one thing after the proof has been made, so the proof
  // is not computed again for the changed field.
  auto request = [&](auto mutate) {
    auto r = p->makeRequest(hostID, payload.token, SecureRandom::data(32));
    mutate(r);
    return ProtocolCoding::encode(HandshakeMessage::request(r));
  };
  std::vector<Case> cases = {
      {"not JSON", [] { return bytesFromString("{nope"); }, "Pairing request was rejected."},
      {"not a handshake", [] { return bytesFromString(R"({"ping":{}})"); }, "Pairing request was rejected."},
      {"wrong proof", [&] { return request([](PairingRequest& r) { r.authenticationProof[0] ^= 1; }); },
       "Pairing request was rejected."},
      {"other host", [&] { return request([](PairingRequest& r) { r.hostID = UUID::random(); }); },
       "Pairing request was rejected."},
      {"31-byte nonce", [&] { return request([](PairingRequest& r) { r.clientNonce.resize(31); }); },
       "Pairing request was rejected."},
      {"33-byte key", [&] { return request([](PairingRequest& r) { r.clientPublicKey.push_back(0); }); },
       "Pairing request was rejected."},
      {"an accepted from the phone",
       [&] {
         // The fields have the right sizes, 16 and 32 bytes, so it is the direction of the message
         // that is wrong, not its form.
         return ProtocolCoding::encode(HandshakeMessage::accepted(PairingAccepted{hostID, Bytes(16), Bytes(32)}));
       },
       std::nullopt},
  };
  for (auto& c : cases) {
    p->sendFrame(c.frame());
    // An expected reply may take up to 5 s, but expected silence always costs the full wait and so
    // gets only 300 ms.
    auto frame = p->nextFrame(c.reply ? 5000ms : 300ms);
    if (!c.reply) {
      EXPECT_FALSE(frame) << c.name;
      continue;
    }
    ASSERT_TRUE(frame) << c.name;
    auto answer = ProtocolCoding::decode<HandshakeMessage>(*frame);
    ASSERT_TRUE(answer.rejectionReason()) << c.name;
    EXPECT_EQ(*answer.rejectionReason(), *c.reply) << c.name;
  }
  // The same connection can still pair afterwards.
  pairNewPhone(*p);
}

TEST_F(HostRuntimeTest, OversizedHandshakeFrameClosesTheConnectionOnly) {
  auto p = phone();
  // One byte over the limit, the smallest frame that must be refused. The second phone then pairs
  // with the same token, so the refused frame neither stopped the listener nor spent the token.
  p->sendFrame(Bytes(HostRuntime::maximumHandshakeFrameLength + 1, 'x'));
  EXPECT_TRUE(p->waitClosed());
  auto next = phone();
  pairNewPhone(*next);
}

TEST_F(HostRuntimeTest, DropsBadEnvelopesReplaysAndInvalidInput) {
  auto p = phone();
  pairNewPhone(*p);

  // A valid input first, captured for replay.
  auto move = WireMessage::make(WireMessageKind::input, RemoteInputEvent::pointerAbsolute(0.25, 0.75));
  // Sealed and sent by hand instead of with send(), so that the very same envelope can be sent
  // again below.
  auto captured = p->seal(move);
  p->sendFrame(ProtocolCoding::encode(captured));
  ASSERT_TRUE(test::waitUntil([&] { std::lock_guard g(recorder->mutex); return recorder->inputs.size() == 1; }, 5s));

  auto rejectedCount = [&] { return recorder->count("status:Rejected invalid encrypted message"); };
  // Same envelope again; then the same box under a higher counter; then a tampered box.
  p->sendFrame(ProtocolCoding::encode(captured));
  ASSERT_TRUE(test::waitUntil([&] { return rejectedCount() == 1; }, 5s));
  auto replayed = captured;
  // The higher number gets past a check for old counters, so the refusal has to come from the box
  // being tied to the counter it was sealed with. The refused number must not be remembered
  // either: the ping at the end has a lower counter and would then be refused as old.
  replayed.counter += 100;
  p->sendFrame(ProtocolCoding::encode(replayed));
  ASSERT_TRUE(test::waitUntil([&] { return rejectedCount() == 2; }, 5s));
  auto tampered = p->seal(move);
  // Flipping a single bit is enough to make authentication fail, while the envelope still decodes
  // and its counter is new.
  tampered.sealedBox.back() ^= 1;
  p->sendFrame(ProtocolCoding::encode(tampered));
  p->sendFrame(bytesFromString("not an envelope"));
  // Four in all: the repeat, the renumbered copy, the flipped bit and the bytes that are no
  // envelope.
  ASSERT_TRUE(test::waitUntil([&] { return rejectedCount() == 4; }, 5s));

  // Invalid input events are dropped with no status.
  p->send(WireMessage::make(WireMessageKind::input, RemoteInputEvent::pointerAbsolute(1.5, 0.5)));
  p->send(WireMessage::make(WireMessageKind::input,
                            RemoteInputEvent::button(PointerButton::left, ButtonPhase::down, 0)));
  p->send(WireMessage::withRawPayload(WireMessageKind::input, bytesFromString("{}")));
  p->send(WireMessage::withRawPayload(WireMessageKind::clipboard, bytesFromString("x")));
  // Still serving: a ping answers.
  p->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  // Messages are handled in order, so once this pong is here the four before it are done with and
  // the recorder can be checked without waiting. Plain receive() also shows that none of them got
  // an answer.
  auto pong = p->receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, WireMessageKind::pong);
  std::lock_guard g(recorder->mutex);
  EXPECT_EQ(recorder->inputs.size(), 1u);
  // Counted directly because the lock is already held; recorder->count() would lock the same mutex
  // again and hang.
  EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "status:Rejected invalid encrypted message"),
            4);
}

TEST_F(HostRuntimeTest, ABurstOfInputArrivesInOrder) {
  auto p = phone();
  pairNewPhone(*p);
  constexpr int kCount = 1000;
  // Each event carries its index as x, from 0 to 0.999, so a lost, doubled or swapped event shows
  // up at its own place in the list.
  for (int i = 0; i < kCount; ++i)
    p->send(WireMessage::make(WireMessageKind::input, RemoteInputEvent::pointerAbsolute(i / 1000.0, 0.5)));
  ASSERT_TRUE(test::waitUntil(
      [&] { std::lock_guard g(recorder->mutex); return recorder->inputs.size() == kCount; }, 20s));
  std::lock_guard g(recorder->mutex);
  for (int i = 0; i < kCount; ++i) {
    auto* abs = std::get_if<RemoteInputEvent::PointerAbsolute>(&recorder->inputs[i].value);
    ASSERT_TRUE(abs);
    EXPECT_DOUBLE_EQ(abs->x, i / 1000.0) << i;
  }
  EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "status:Rejected invalid encrypted message"),
            0);
}

TEST_F(HostRuntimeTest, ANewConnectionReplacesThePhoneOnlyOnceItsFirstSealedMessageOpens) {
  auto first = phone();
  pairNewPhone(*first);
  auto second = phone();
  // Connected but not accepted: the phone keeps its session.
  EXPECT_FALSE(first->waitClosed(300ms));
  first->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  EXPECT_TRUE(first->receiveKind(WireMessageKind::pong));
  EXPECT_EQ(runtime->pendingConnectionCount(), 1u);
  // A rejected request replaces nothing either, and the connection stays open for the next one.
  auto stale = second->pair(hostID, hostKey.publicKeyData(), payload.token);
  ASSERT_TRUE(stale && stale->rejectionReason());
  EXPECT_EQ(*stale->rejectionReason(), "Pairing code was already used.");
  EXPECT_FALSE(first->waitClosed(200ms));

  runtime->replacePairingPayload(payload = makePayload(hostID, hostKey, Clock::system().now()), hostKey);
  auto answer = second->pair(hostID, hostKey.publicKeyData(), payload.token);
  ASSERT_TRUE(answer && answer->asAccepted());
  EXPECT_EQ(runtime->pendingConnectionCount(), 0u);
  EXPECT_EQ(runtime->unconfirmedConnectionCount(), 1u);
  // Accepted, but nothing sealed yet: the phone keeps its session and the video.
  EXPECT_FALSE(first->waitClosed(300ms));
  runtime->sendVideo(VideoPacket{1, 0, true, {0, 0, 0, 1, 0x65}, Bytes{0x67}, Bytes{0x68}, 64, 64});
  auto kept = first->receiveKind(WireMessageKind::video);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->decodePayload<VideoPacket>().sequence, 1u);
  EXPECT_FALSE(second->nextFrame(200ms));
  EXPECT_EQ(recorder->count("ended:other"), 0u);

  // Its first sealed message opens: now it is the phone.
  second->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  EXPECT_TRUE(second->receiveKind(WireMessageKind::pong));
  EXPECT_TRUE(first->waitClosed());
  ASSERT_TRUE(test::waitUntil([&] { return recorder->count("ended:other") == 1; }, 5s));
  EXPECT_EQ(runtime->unconfirmedConnectionCount(), 0u);
  runtime->sendVideo(VideoPacket{2, 0, true, {0, 0, 0, 1, 0x65}, Bytes{0x67}, Bytes{0x68}, 64, 64});
  auto video = second->receiveKind(WireMessageKind::video);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->decodePayload<VideoPacket>().sequence, 2u);
  EXPECT_FALSE(first->nextFrame(200ms));
  // The old phone's end was its replacement, not the phone leaving.
  EXPECT_EQ(recorder->count("status:Client disconnected"), 0u);
  EXPECT_EQ(recorder->count("ended"), 0u);
}

TEST_F(HostRuntimeTest, SendsVideoPointerAndErrorsInOrder) {
  auto p = phone();
  pairNewPhone(*p);
  for (std::uint64_t i = 0; i < 50; ++i)
    runtime->sendVideo(VideoPacket{i, std::int64_t(i) * 33, i % 10 == 0, Bytes(1000, std::uint8_t(i)), std::nullopt,
                                   std::nullopt, 640, 360});
  // Sent after all the video, but the loop below takes the pointer and the error wherever they
  // come; only the order of the video packets is checked.
  runtime->sendPointerPosition(0.5, 0.25);
  runtime->sendError("Screen capture permission is required on the Mac.");
  std::uint64_t expected = 0;
  bool sawPointer = false, sawError = false;
  // 50 packets, one pointer and one error make 52 messages, and the limit of 60 leaves room for 8
  // others. If one is missing, receive() comes back empty and the assertion ends the test.
  for (int i = 0; i < 60 && !(sawError && sawPointer && expected == 50); ++i) {
    auto m = p->receive();
    ASSERT_TRUE(m);
    if (m->kind == WireMessageKind::video) {
      // The expected number moves on with each packet, so a gap, a repeat or a swap fails at once.
      EXPECT_EQ(m->decodePayload<VideoPacket>().sequence, expected++);
    }
    if (m->kind == WireMessageKind::pointerPosition) {
      auto pos = m->decodePayload<RemotePointerPosition>();
      EXPECT_EQ(pos, (RemotePointerPosition{0.5, 0.25}));
      sawPointer = true;
    }
    if (m->kind == WireMessageKind::error) {
      EXPECT_EQ(stringFromBytes(m->payload), "Screen capture permission is required on the Mac.");
      sawError = true;
    }
  }
  EXPECT_EQ(expected, 50u);
  EXPECT_TRUE(sawPointer && sawError);
}

TEST_F(HostRuntimeTest, ARestartedRuntimeAcceptsTheReconnect) {
  UUID clientID = UUID::random();
  auto p = phone(clientID);
  Bytes secret = pairNewPhone(*p);
  // Taken before the phone is closed, because the new client object starts with a key of its own.
  auto key = p->key();
  p->close();
  // The old runtime is gone before the new one opens the same keychain, so what the new one knows
  // of the phone can only come from what was stored.
  runtime.reset();
  startRuntime();  // same keychain, a fresh payload
  auto again = phone(clientID);
  again->setKey(key);
  auto answer = again->pair(hostID, hostKey.publicKeyData(), secret);
  ASSERT_TRUE(answer && answer->asAccepted());
  // The restarted host also finds its primary phone again, with the secret issued before the
  // restart.
  EXPECT_EQ(runtime->primarySignalingCredential()->accessToken, secret);
}

TEST_F(HostRuntimeTest, AKnownPhoneThatLostItsSecretPairsAgainWithAFreshToken) {
  UUID clientID = UUID::random();
  auto p = phone(clientID);
  pairNewPhone(*p);
  p->close();
  runtime->replacePairingPayload(payload = makePayload(hostID, hostKey, Clock::system().now()), hostKey);
  auto again = phone(clientID);  // same id, new key, no secret
  auto answer = again->pair(hostID, hostKey.publicKeyData(), payload.token);
  ASSERT_TRUE(answer && answer->asAccepted());
  // Unlike a reconnect, pairing with a token issues a new credential even to a known ID, so it
  // comes before the pong here.
  again->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
  auto credential = again->receive();
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->kind, WireMessageKind::pairingCredential);
  // But a stranger with a wrong secret and a used token gets nothing.
  auto stranger = phone(clientID);
  // 32 bytes is the right length for a secret, so it is refused for its value, not its size. The
  // known client ID alone opens nothing.
  auto refused = stranger->pair(hostID, hostKey.publicKeyData(), SecureRandom::data(32));
  ASSERT_TRUE(refused && refused->rejectionReason());
  EXPECT_EQ(*refused->rejectionReason(), "Pairing request was rejected.");
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// A phone that pairs, then stops reading: video that cannot leave in time is dropped
// instead of queueing without bound, a key frame is asked for, and the stream resumes
// cleanly at the next key frame.
TEST_F(HostRuntimeTest, ASlowLinkDropsVideoUntilTheNextKeyFrame) {
  auto p = phone();
  pairNewPhone(*p);
  p->pauseReading();
  constexpr std::uint64_t kPackets = 300;
  for (std::uint64_t i = 0; i < kPackets; ++i)
    runtime->sendVideo(VideoPacket{i, std::int64_t(i), i % 30 == 0, Bytes(200'000, std::uint8_t(i)), std::nullopt,
                                   std::nullopt, 1920, 1080});
  std::this_thread::sleep_for(1500ms);  // let the host work through its queue while nothing is read
  p->resumeReading();
  std::vector<VideoPacket> received;
  for (int i = 0; i < int(kPackets); ++i) {
    auto m = p->receive(1500ms);
    if (!m) break;
    if (m->kind == WireMessageKind::video) received.push_back(m->decodePayload<VideoPacket>());
  }
  ASSERT_FALSE(received.empty());
  EXPECT_LT(received.size(), kPackets);  // something was dropped
  for (std::size_t i = 1; i < received.size(); ++i) {
    ASSERT_GT(received[i].sequence, received[i - 1].sequence);
    // After a gap the stream picks up only at a key frame.
    if (received[i].sequence != received[i - 1].sequence + 1) {
      EXPECT_TRUE(received[i].isKeyFrame) << received[i].sequence;
    }
  }
  // What waited past its time went; the encoder is asked for a key frame to go on from.
  EXPECT_LT(received.back().sequence, kPackets - 1);
  EXPECT_TRUE(test::waitUntil([&] { return recorder->count("keyframe") >= 1; }, 5s));
  runtime->sendVideo(VideoPacket{kPackets + 1, 0, false, Bytes(1000, 1), std::nullopt, std::nullopt, 1920, 1080});
  for (std::uint64_t i = kPackets + 2; i < kPackets + 5; ++i)
    runtime->sendVideo(VideoPacket{i, 0, i == kPackets + 2, Bytes(1000, 1), std::nullopt, std::nullopt, 1920, 1080});
  std::vector<std::uint64_t> fresh;
  for (int i = 0; i < 10 && fresh.size() < 3; ++i) {
    auto m = p->receive(1500ms);
    if (m && m->kind == WireMessageKind::video) fresh.push_back(m->decodePayload<VideoPacket>().sequence);
  }
  // The delta made before the key frame leans on dropped video: it never goes.
  EXPECT_EQ(fresh, (std::vector<std::uint64_t>{kPackets + 2, kPackets + 3, kPackets + 4}));
  // Dropped video took no counter: sealing happens as frames go to the socket.
  EXPECT_EQ(p->counterGaps(), 0u);
  EXPECT_EQ(p->counterInversions(), 0u);
}

// A reply to a phone behind a backlog of video goes out ahead of the video still waiting,
// in wire order with it.
TEST_F(HostRuntimeTest, RepliesOvertakeWaitingVideo) {
  UUID clientID = UUID::random();
  auto first = phone(clientID);
  Bytes secret = pairNewPhone(*first);
  auto key = first->key();
  first.reset();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // A new connection each round: the phone's receive buffer grows as it reads fast.
    auto p = phone(clientID);
    p->setKey(key);
    auto answer = p->pair(hostID, hostKey.publicKeyData(), secret);
    ASSERT_TRUE(answer && answer->asAccepted());
    p->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    ASSERT_TRUE(p->receiveKind(WireMessageKind::pong));
    p->pauseReading();
    constexpr std::uint64_t kPackets = 40;
    for (std::uint64_t i = 0; i < kPackets; ++i)
      runtime->sendVideo(VideoPacket{i, std::int64_t(i), i % 10 == 0, Bytes(200'000, std::uint8_t(i)), std::nullopt,
                                     std::nullopt, 1920, 1080});
    p->send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    std::this_thread::sleep_for(100ms);  // the ping is in; the video still waits
    p->resumeReading();
    std::size_t videoBeforePong = 0;
    bool pong = false;
    for (int i = 0; i < int(kPackets) + 1 && !pong; ++i) {
      auto m = p->receive(3s);
      ASSERT_TRUE(m);
      if (m->kind == WireMessageKind::video) ++videoBeforePong;
      pong = m->kind == WireMessageKind::pong;
    }
    EXPECT_TRUE(pong);
    // Only what the kernels had taken came first.
    EXPECT_LE(videoBeforePong, 3u);
    EXPECT_EQ(p->counterGaps(), 0u);
    EXPECT_EQ(p->counterInversions(), 0u);
  }
}

}  // namespace
}  // namespace tessary
