/*
 * Drives InternetPeerSession in its host and client roles without a network: a fake signalling
 * route carries envelopes in and out, and a fake WebRTC stack stands in for peer connections. Each
 * test builds a Harness, starts its session, reports the route as connected and then plays the
 * other side by delivering envelopes and emitting transport events. The session answers on its own
 * threads, so results are waited for through the harness, which records states, diagnostics and
 * data under one mutex. Checks that something did not happen come after settle(), which gives
 * queued work time to run. connectHost() is the shared shortcut to a connected host session.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "TessaryCore/internet/ICECredentialClient.hpp"
#include "TessaryCore/internet/InternetPeerSession.hpp"
#include "tests/support/FakeWebRTCStack.hpp"
#include "tests/support/SignalingTestSupport.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using P = InternetPeerSessionState;
using K = SignalingMessageKind;
using test::FakeSignalingRoute;
using testing::FakePeerConnection;
using testing::FakeWebRTCStack;

// The host's device id is this same value, so comparing a device id with kHost tells which side a
// harness plays.
const UUID kHost = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
const UUID kPhone = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
// ClientOffersReoffersAndBacksOff expects waits of 0.5 s and then 0.9 s under this policy, and the
// host test's 700 ms pause is chosen against the first of them. Changing these numbers means
// changing those tests too.
const ReconnectionPolicy kPolicy{0.5, 20, 1.8, 0.2};

// Two media sections, video as mid 0 and the data channel as mid 1. Some tests also use the text
// as the body of an answer, where only the payload's kind differs.
const std::string kOfferSDP =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";

// The port serves as the candidate's label. It stands between spaces, so a search for " 5000 "
// matches the whole field and not part of a longer number.
std::string candidateLine(int port) {
  return "candidate:1 1 udp 2122260223 192.0.2.1 " + std::to_string(port) + " typ host generation 0";
}

// The payload's kind is set apart from the envelope's, which lets a test put an offer inside a
// sessionAnswer envelope.
Bytes descriptionPayload(WebRTCSessionDescriptionPayload::Kind kind, const std::string& sdp) {
  return ProtocolCoding::encode(WebRTCSessionDescriptionPayload{kind, sdp});
}

// The media index is fixed at 0 here; the case that needs a negative index encodes its payload
// directly.
Bytes candidatePayload(const std::string& line, std::optional<std::string> mid = "0") {
  return ProtocolCoding::encode(WebRTCIceCandidatePayload{line, std::move(mid), 0});
}

// One session over a hand-driven route and the fake stack, with what it reported.
struct Harness {
  // Leaves the session unstarted, so a test can still script the stack or make it refuse peer
  // connections. The callbacks are in place before start(), which is why the very first state is
  // recorded as well.
  explicit Harness(WebRTCPeerRole role) {
    const UUID device = role == WebRTCPeerRole::host ? kHost : kPhone;
    credential = SignalingCredential::make(kHost, device, Bytes(32, 7));
    session = InternetPeerSession::make(role, credential, ICECredentialClient::fallbackConfiguration(), route, kPolicy,
                                        stack);
    // The callbacks keep what they write: the session's threads may still report while
    // the harness goes.
    session->onStateChange = [r = recorded](P s) {
      std::lock_guard g(r->mutex);
      r->states.push_back(s);
      r->changed.notify_all();
    };
    session->onDiagnostic = [r = recorded](const std::string& d) {
      std::lock_guard g(r->mutex);
      r->diagnostics.push_back(d);
      r->changed.notify_all();
    };
    session->onData = [r = recorded](WebRTCChannelKind k, const Bytes& b) {
      std::lock_guard g(r->mutex);
      r->data.emplace_back(k, b);
      r->changed.notify_all();
    };
  }
  // The session is stopped before the drain, so what the stop itself queues on the fake stack can
  // still run while the harness exists.
  ~Harness() {
    session->stop();
    stack->drain();
  }

  // From the phone (or, for a client session, from the host).
  SignalingEnvelope from(const UUID& sessionID, K kind, Bytes payload = {}, std::optional<UUID> sender = {}) {
    // Without an explicit sender the envelope comes from the opposite side. Passing kHost to a
    // host harness imitates the session's own envelope coming back.
    const UUID s = sender ? *sender : (credential.deviceID == kHost ? kPhone : kHost);
    // One counter numbers everything the simulated peer sends, starting at 1 and running on across
    // session ids. It does not restart with a new session, unlike the numbering the tests expect
    // from the session itself.
    return SignalingEnvelope::make(UUID::random(), kHost, s, sessionID, ++peerSequence, Date{1.7e9}, kind,
                                   std::move(payload), 30);
  }
  void deliver(const SignalingEnvelope& e) { route->deliver(e); }
  // Lets everything queued by the route, the session and the fake run.
  void settle() {
    // Work finished in one queue may start work in another, so there are three rounds, at least 60
    // ms in all. Use this before checking that nothing happened; wait on a condition for something
    // that must happen.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(20ms);
      stack->drain();
    }
  }
  bool waitState(P s, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock g(mutex);
    // Only the latest state counts. A state that was passed through before the wait looked is
    // missed, and one that is already the latest returns at once, even if it was reported before
    // the step under test.
    return changed.wait_for(g, timeout, [&] { return !states.empty() && states.back() == s; });
  }
  bool waitSent(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    // Counts what the route holds at the moment, so after clearSent() the numbering starts over.
    // More than n envelopes also satisfies the wait; tests that need an exact number check it
    // separately.
    return test::waitUntil([&] { return route->sent().size() >= n; }, timeout);
  }
  std::vector<P> stateList() {
    // Returns a copy made under the lock, because the session's threads may append to the vector
    // while the test reads.
    std::lock_guard g(mutex);
    return states;
  }
  std::vector<std::string> diagnosticList() {
    std::lock_guard g(mutex);
    return diagnostics;
  }
  std::vector<K> sentKinds() {
    std::vector<K> out;
    for (auto& e : route->sent()) out.push_back(e.kind);
    return out;
  }

  // Route and stack are declared before the session, so the harness lets go of its session first
  // and of these two afterwards.
  std::shared_ptr<FakeSignalingRoute> route = std::make_shared<FakeSignalingRoute>();
  std::shared_ptr<FakeWebRTCStack> stack = std::make_shared<FakeWebRTCStack>();
  SignalingCredential credential;
  std::shared_ptr<InternetPeerSession> session;
  std::uint64_t peerSequence = 0;
  struct Recorded {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<P> states;
    std::vector<std::string> diagnostics;
    std::vector<std::pair<WebRTCChannelKind, Bytes>> data;
  };
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  // These references are shorthand into the shared record. Members are initialised in declaration
  // order, so they must stay below recorded, or they would bind through a pointer that is not set
  // yet.
  std::mutex& mutex = recorded->mutex;
  std::condition_variable& changed = recorded->changed;
  std::vector<P>& states = recorded->states;
  std::vector<std::string>& diagnostics = recorded->diagnostics;
  std::vector<std::pair<WebRTCChannelKind, Bytes>>& data = recorded->data;
};

// Brings a host session to a connected transport for `sessionID`.
std::shared_ptr<FakePeerConnection> connectHost(Harness& h, const UUID& sessionID) {
  // The request has to come first: a host without an active session drops an offer.
  h.deliver(h.from(sessionID, K::connectRequest));
  EXPECT_TRUE(h.waitState(P::negotiating));
  h.settle();
  // Taken only after the request has been handled, since that is what creates the transport. Read
  // earlier, this could be the previous session's peer connection.
  auto pc = h.stack->lastPeerConnection();
  h.deliver(h.from(sessionID, K::sessionOffer, descriptionPayload(WebRTCSessionDescriptionPayload::Kind::offer, kOfferSDP)));
  EXPECT_TRUE(test::waitUntil([&] {
    auto k = h.sentKinds();
    return std::find(k.begin(), k.end(), K::sessionAnswer) != k.end();
  }, 5s));
  // HostGivesUpAVanishedPhonesTransport later looks these channels up by label to close one of
  // them, so the names matter.
  pc->openRemoteDataChannel("control");
  pc->openRemoteDataChannel("video");
  pc->openRemoteDataChannel("realtimeInput");
  pc->emitConnectionState(WebRTCStackConnectionState::connected);
  EXPECT_TRUE(h.waitState(P::connected));
  return pc;
}

// Follows one phone from request to connected route and checks the order of everything the host
// sends: presence, answer, then its own candidate, all numbered from one counter for the session.
TEST(InternetPeerSession, HostAnswersAConnectRequestAndConnects) {
  Harness h(WebRTCPeerRole::host);
  h.session->start();
  // Checked without waiting: start() itself reports signaling and starts the route before it
  // returns.
  EXPECT_EQ(h.stateList(), std::vector<P>{P::signaling});
  EXPECT_EQ(h.route->starts(), 1);
  h.route->report(InternetSignalingState::connected);
  ASSERT_TRUE(h.waitState(P::waitingForPeer));

  const UUID sessionID = UUID::random();
  // Candidates may come before the offer: held until it is applied.
  h.deliver(h.from(sessionID, K::connectRequest));
  // The presence goes out as soon as the request is handled; the host does not wait for the offer.
  ASSERT_TRUE(h.waitSent(1));
  auto presence = h.route->sent()[0];
  EXPECT_EQ(presence.kind, K::hostPresence);
  EXPECT_EQ(presence.sequence, 1u);
  EXPECT_EQ(presence.sessionID, sessionID);
  EXPECT_EQ(presence.hostID, kHost);
  EXPECT_EQ(presence.senderDeviceID, kHost);
  EXPECT_TRUE(presence.payload.empty());
  EXPECT_DOUBLE_EQ(presence.expiresAt.timeIntervalSince(presence.sentAt), 30.0);
  h.deliver(h.from(sessionID, K::iceCandidate, candidatePayload(candidateLine(5000))));
  h.deliver(h.from(sessionID, K::iceCandidate, candidatePayload(candidateLine(5001))));
  h.settle();
  // Both candidates are counted as held, and the peer connection has seen neither, because no
  // remote description is set yet.
  EXPECT_EQ(h.session->pendingRemoteCandidateCount(), 2u);
  auto pc = h.stack->lastPeerConnection();
  EXPECT_TRUE(pc->addedCandidates().empty());

  h.deliver(h.from(sessionID, K::sessionOffer, descriptionPayload(WebRTCSessionDescriptionPayload::Kind::offer, kOfferSDP)));
  ASSERT_TRUE(h.waitSent(2));
  h.settle();
  auto answer = h.route->sent()[1];
  EXPECT_EQ(answer.kind, K::sessionAnswer);
  // Presence took 1, so the answer takes 2 and the local candidate below takes 3. The kinds share
  // one sequence.
  EXPECT_EQ(answer.sequence, 2u);
  auto answerPayload = ProtocolCoding::decode<WebRTCSessionDescriptionPayload>(answer.payload);
  EXPECT_EQ(answerPayload.kind, WebRTCSessionDescriptionPayload::Kind::answer);
  // Held candidates went in, in arrival order; a later one goes in at once.
  ASSERT_TRUE(test::waitUntil([&] { return pc->addedCandidates().size() == 2; }, 5s));
  EXPECT_NE(pc->addedCandidates()[0].line.find(" 5000 "), std::string::npos);
  EXPECT_NE(pc->addedCandidates()[1].line.find(" 5001 "), std::string::npos);
  h.deliver(h.from(sessionID, K::iceCandidate, candidatePayload(candidateLine(5002))));
  ASSERT_TRUE(test::waitUntil([&] { return pc->addedCandidates().size() == 3; }, 5s));
  EXPECT_EQ(h.session->pendingRemoteCandidateCount(), 0u);

  // Our own candidates go out with the next sequences.
  pc->emitLocalCandidate(candidateLine(6000), "0", 0);
  ASSERT_TRUE(h.waitSent(3));
  EXPECT_EQ(h.route->sent()[2].kind, K::iceCandidate);
  EXPECT_EQ(h.route->sent()[2].sequence, 3u);

  auto control = pc->openRemoteDataChannel("control");
  pc->emitConnectionState(WebRTCStackConnectionState::connected);
  ASSERT_TRUE(h.waitState(P::connected));
  // The phone's "keyFrameRequest" reaches the screen sender; one of another session does not.
  ASSERT_TRUE(h.stack->lastVideoSource());
  // The foreign request is delivered first on purpose. Once the count is 1, settle() leaves time
  // for a second one to show, so a host that took both would end at 2 and fail.
  h.deliver(h.from(UUID::random(), K::keyFrameRequest));
  h.deliver(h.from(sessionID, K::keyFrameRequest));
  ASSERT_TRUE(test::waitUntil([&] { return h.stack->lastVideoSource()->keyFrameRequests() == 1; }, 5s));
  h.settle();
  EXPECT_EQ(h.stack->lastVideoSource()->keyFrameRequests(), 1);
  EXPECT_EQ(h.stateList().back(), P::connected);
  // A message on "control" reaches the owner; a reply goes back on it.
  pc->emitMessage(control, bytesFromString("{\"kind\":\"ping\"}"));
  ASSERT_TRUE(test::waitUntil([&] {
    // The data callback runs on another thread and writes under this mutex, so the test must hold
    // it to read the size.
    std::lock_guard g(h.mutex);
    return h.data.size() == 1;
  }, 5s));
  EXPECT_TRUE(h.session->send(bytesFromString("pong"), WebRTCChannelKind::control));
  EXPECT_EQ(control->sent().size(), 1u);

  auto d = h.diagnosticList();
  std::vector<std::string> ours;
  // Keeps only the progress texts and folds a run of equal ones into one, so the number of
  // candidates does not matter. The ICE text still appears twice in the expected list, because the
  // offer and answer texts lie between its two runs.
  for (auto& text : d)
    if (text.find("route connected") != std::string::npos || text.find("iPhone request") != std::string::npos ||
        text.find("offer received") != std::string::npos || text.find("answer sent") != std::string::npos ||
        text.find("ICE candidates exchanged") != std::string::npos)
      if (ours.empty() || ours.back() != text) ours.push_back(text);
  EXPECT_EQ(ours, (std::vector<std::string>{
                      "iPhone request received; waiting for its WebRTC offer\u2026",
                      "ICE candidates exchanged; checking the direct P2P route\u2026",
                      "WebRTC offer received; creating the Mac answer\u2026",
                      "WebRTC answer sent; checking the direct P2P route\u2026",
                      "ICE candidates exchanged; checking the direct P2P route\u2026",
                      "Secure Internet route connected; measuring the selected ICE path\u2026",
                  }));
}

// Checks three gates on the host: nothing is taken before a connectRequest, nothing from its own
// device id, and nothing for a session other than the active one.
TEST(InternetPeerSession, HostDropsWhatIsNotForItsActiveSession) {
  Harness h(WebRTCPeerRole::host);
  h.session->start();
  h.route->report(InternetSignalingState::connected);
  ASSERT_TRUE(h.waitState(P::waitingForPeer));
  const UUID sessionID = UUID::random();
  // Before any connectRequest, and from our own device id, nothing happens.
  h.deliver(h.from(sessionID, K::sessionOffer, descriptionPayload(WebRTCSessionDescriptionPayload::Kind::offer, kOfferSDP)));
  h.deliver(h.from(sessionID, K::connectRequest, {}, kHost));
  h.settle();
  EXPECT_TRUE(h.stack->peerConnections().empty());
  EXPECT_EQ(h.stateList().back(), P::waitingForPeer);

  h.deliver(h.from(sessionID, K::connectRequest));
  ASSERT_TRUE(h.waitSent(1));
  // Four envelopes that must leave no trace: an offer and a candidate for unknown sessions, a key
  // frame request before the route is up, and a hostPresence, which is a message the host sends
  // itself. One sent envelope, no held candidate and an unchanged state show it.
  h.deliver(h.from(UUID::random(), K::sessionOffer, descriptionPayload(WebRTCSessionDescriptionPayload::Kind::offer, kOfferSDP)));
  h.deliver(h.from(UUID::random(), K::iceCandidate, candidatePayload(candidateLine(1))));
  h.deliver(h.from(sessionID, K::keyFrameRequest));
  h.deliver(h.from(sessionID, K::hostPresence));
  h.settle();
  EXPECT_EQ(h.route->sent().size(), 1u);
  EXPECT_EQ(h.session->pendingRemoteCandidateCount(), 0u);
  EXPECT_EQ(h.stateList().back(), P::negotiating);

  // A repeated connectRequest, same id: new transport, old one closed, sequence from 1 again.
  auto first = h.stack->lastPeerConnection();
  h.deliver(h.from(sessionID, K::connectRequest));
  ASSERT_TRUE(h.waitSent(2));
  EXPECT_EQ(h.route->sent()[1].sequence, 1u);
  EXPECT_EQ(h.route->sent()[1].kind, K::hostPresence);
  h.settle();
  EXPECT_TRUE(first->isClosed());
  EXPECT_EQ(h.stack->peerConnections().size(), 2u);
  // Late events of the replaced transport are ignored.
  first->emitConnectionState(WebRTCStackConnectionState::connected);
  first->emitLocalCandidate(candidateLine(7), "0", 0);
  h.settle();
  EXPECT_EQ(h.stateList().back(), P::negotiating);
  // The late candidate of the replaced transport would be a third envelope here if the host still
  // listened to it.
  EXPECT_EQ(h.route->sent().size(), 2u);
}

TEST(InternetPeerSession, BadPayloadsFailTheNegotiationAndNeverReachTheTransport) {
  struct Case {
    const char* name;
    K kind;
    Bytes payload;
  };
  // Each payload is wrong in one way: not decodable, decodable with a forbidden value, or of a
  // kind that does not fit its envelope. The line break matters because CR LF ends a line in SDP,
  // so the text after it would read as a line of its own.
  const Case cases[] = {
      {"candidate that is not JSON", K::iceCandidate, bytesFromString("{nope")},
      {"candidate line with a line break", K::iceCandidate, candidatePayload("candidate:1 1 udp 1 192.0.2.1 1 typ host\r\na=x")},
      {"candidate with a negative index", K::iceCandidate,
       ProtocolCoding::encode(WebRTCIceCandidatePayload{candidateLine(1), std::nullopt, -1})},
      {"blank offer", K::sessionOffer, descriptionPayload(WebRTCSessionDescriptionPayload::Kind::offer, " \r\n ")},
      {"answer that carries an offer", K::sessionAnswer,
       descriptionPayload(WebRTCSessionDescriptionPayload::Kind::offer, kOfferSDP)},
      {"offer that carries an answer", K::sessionOffer,
       descriptionPayload(WebRTCSessionDescriptionPayload::Kind::answer, kOfferSDP)},
      {"description that is not JSON", K::sessionOffer, bytesFromString("\x01\x02")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(WebRTCPeerRole::host);
    h.session->start();
    h.route->report(InternetSignalingState::connected);
    const UUID sessionID = UUID::random();
    h.deliver(h.from(sessionID, K::connectRequest));
    ASSERT_TRUE(h.waitSent(1));
    // The bad envelope carries the active session id, so it passes the session check and is
    // rejected for its payload alone.
    h.deliver(h.from(sessionID, c.kind, c.payload));
    ASSERT_TRUE(h.waitState(P::failed));
    h.settle();
    auto pc = h.stack->lastPeerConnection();
    EXPECT_TRUE(pc->addedCandidates().empty());
    EXPECT_FALSE(pc->remoteDescription());
    EXPECT_EQ(h.session->pendingRemoteCandidateCount(), 0u);
    // Receiving goes on: a good offer still works.
    h.deliver(h.from(sessionID, K::sessionOffer, descriptionPayload(WebRTCSessionDescriptionPayload::Kind::offer, kOfferSDP)));
    // The first envelope was the hostPresence, so a second one shows that the good offer was
    // answered even though the state had gone to failed.
    ASSERT_TRUE(h.waitSent(2));
  }
}

TEST(InternetPeerSession, HeldCandidatesAreCappedAndDiscardedOnClose) {
  Harness h(WebRTCPeerRole::host);
  h.session->start();
  h.route->report(InternetSignalingState::connected);
  const UUID sessionID = UUID::random();
  h.deliver(h.from(sessionID, K::connectRequest));
  ASSERT_TRUE(h.waitSent(1));
  // Ports run from 1000 to 1299, all sent before any offer, so the host has to hold them.
  for (int i = 0; i < 300; ++i) h.deliver(h.from(sessionID, K::iceCandidate, candidatePayload(candidateLine(1000 + i))));
  ASSERT_TRUE(test::waitUntil([&] { return h.peerSequence == 301; }, 1s));
  h.settle();
  // At the cap the earliest candidates stay and later ones are dropped. With 256 places, ports
  // 1000 to 1255 are kept and the last 44 are lost, which is why index 255 below must be port
  // 1255.
  EXPECT_EQ(h.session->pendingRemoteCandidateCount(), InternetPeerSession::maximumPendingRemoteCandidates);
  h.deliver(h.from(sessionID, K::sessionOffer, descriptionPayload(WebRTCSessionDescriptionPayload::Kind::offer, kOfferSDP)));
  auto pc = h.stack->lastPeerConnection();
  ASSERT_TRUE(test::waitUntil([&] { return pc->addedCandidates().size() == 256; }, 5s));
  EXPECT_NE(pc->addedCandidates()[255].line.find(" 1255 "), std::string::npos);

  // A new connectRequest and a sessionClose both discard what is held.
  const UUID next = UUID::random();
  h.deliver(h.from(next, K::connectRequest));
  for (int i = 0; i < 5; ++i) h.deliver(h.from(next, K::iceCandidate, candidatePayload(candidateLine(2000 + i))));
  h.settle();
  // Exactly the five new ones: nothing from the earlier session is counted with them.
  EXPECT_EQ(h.session->pendingRemoteCandidateCount(), 5u);
  auto second = h.stack->lastPeerConnection();
  h.deliver(h.from(next, K::sessionClose));
  ASSERT_TRUE(h.waitState(P::waitingForPeer));
  h.settle();
  EXPECT_EQ(h.session->pendingRemoteCandidateCount(), 0u);
  EXPECT_TRUE(second->isClosed());
  // With no transport, send() throws instead of returning false, so callers must handle both.
  EXPECT_THROW(h.session->send(Bytes{1}, WebRTCChannelKind::control), Error<WebRTCTransportError>);
}

// Shows how two sources of state combine on the host: the signalling route and the peer connection
// each report on their own, and the session's state depends on both.
TEST(InternetPeerSession, HostFollowsSignallingAndTransportStates) {
  Harness h(WebRTCPeerRole::host);
  h.session->start();
  h.route->report(InternetSignalingState::connecting);
  h.route->report(InternetSignalingState::connected);
  ASSERT_TRUE(h.waitState(P::waitingForPeer));
  auto pc = connectHost(h, UUID::random());
  // Signalling lost while the peer connection is up: still connected; back: negotiating.
  h.route->report(InternetSignalingState::reconnecting);
  h.settle();
  EXPECT_EQ(h.stateList().back(), P::connected);
  h.route->report(InternetSignalingState::connected);
  ASSERT_TRUE(h.waitState(P::negotiating));
  // A stopped route only makes the session reconnecting. The session reports stopped when its own
  // stop() is called, which the count further down relies on.
  h.route->report(InternetSignalingState::stopped);
  ASSERT_TRUE(h.waitState(P::reconnecting));
  // The peer connection fails: the blocked text, the transport given up, waiting for the
  // phone's next request, and no timer on the host.
  pc->emitConnectionState(WebRTCStackConnectionState::failed);
  h.settle();
  auto d = h.diagnosticList();
  EXPECT_EQ(d.back(), "The direct P2P route was blocked; retrying automatically\u2026");
  EXPECT_EQ(h.stateList().back(), P::waitingForPeer);
  EXPECT_TRUE(pc->isClosed());
  EXPECT_FALSE(h.session->activeSessionID());
  // Longer than the policy's first wait of 0.5 s, so a reconnect timer on the host would have made
  // a second peer connection by now.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(h.stack->peerConnections().size(), 1u);
  EXPECT_EQ(h.route->sent().back().kind, K::sessionAnswer);

  h.session->stop();
  h.session->stop();
  auto states = h.stateList();
  // The second stop() reports no further state, although the route's own stop is called both
  // times.
  EXPECT_EQ(std::count(states.begin(), states.end(), P::stopped), 1);
  EXPECT_TRUE(pc->isClosed());
  EXPECT_EQ(h.route->stops(), 2);
  try {
    h.session->send(Bytes{1}, WebRTCChannelKind::video);
    ADD_FAILURE() << "sent without a transport";
  } catch (const Error<WebRTCTransportError>& e) {
    // The error names the channel that was asked for, so a caller can tell which send failed.
    EXPECT_EQ(unavailableChannel(e), WebRTCChannelKind::video);
  }
}

TEST(InternetPeerSession, DescriptionFailuresAreReportedWithTheirText) {
  {
    Harness h(WebRTCPeerRole::host);
    // Scripted before the connectRequest, since that is when the host creates the peer connection
    // that will fail to answer.
    h.stack->nextScript.answerError = std::string("no codecs in common");
    h.session->start();
    h.route->report(InternetSignalingState::connected);
    const UUID sessionID = UUID::random();
    h.deliver(h.from(sessionID, K::connectRequest));
    ASSERT_TRUE(h.waitSent(1));
    h.deliver(h.from(sessionID, K::sessionOffer, descriptionPayload(WebRTCSessionDescriptionPayload::Kind::offer, kOfferSDP)));
    ASSERT_TRUE(h.waitState(P::failed));
    h.settle();
    auto d = h.diagnosticList();
    ASSERT_FALSE(d.empty());
    bool found = false;
    // The diagnostic must have the fixed prefix and also carry the stack's own error text.
    for (auto& text : d) found |= text.rfind("WebRTC description failed: ", 0) == 0 && text.find("no codecs") != std::string::npos;
    EXPECT_TRUE(found);
  }
  {
    // An answer whose JSON passes 65,536 bytes does not fit an envelope.
    Harness h(WebRTCPeerRole::host);
    // "v=0" with its line break is 5 bytes, and 65,531 more make 65,536, so the SDP alone fills
    // the limit. The JSON around it then pushes the payload over.
    h.stack->nextScript.answer =
        WebRTCStackSessionDescription{WebRTCStackSessionDescription::Type::answer, "v=0\r\n" + std::string(65'531, 'a')};
    h.session->start();
    h.route->report(InternetSignalingState::connected);
    const UUID sessionID = UUID::random();
    h.deliver(h.from(sessionID, K::connectRequest));
    ASSERT_TRUE(h.waitSent(1));
    h.deliver(h.from(sessionID, K::sessionOffer, descriptionPayload(WebRTCSessionDescriptionPayload::Kind::offer, kOfferSDP)));
    ASSERT_TRUE(h.waitState(P::failed));
    h.settle();
    // Only the hostPresence went out; the oversized answer was never handed to the route.
    EXPECT_EQ(h.route->sent().size(), 1u);
    EXPECT_EQ(h.diagnosticList().back().rfind("WebRTC description failed: ", 0), 0u);
  }
}

// The client speaks first: it picks the session id, sends the request and the offer unasked, and
// is the side that retries after a loss.
TEST(InternetPeerSession, ClientOffersReoffersAndBacksOff) {
  Harness h(WebRTCPeerRole::client);
  h.session->start();
  h.route->report(InternetSignalingState::connected);
  ASSERT_TRUE(h.waitSent(2));  // connectRequest, then the offer
  auto sent = h.route->sent();
  EXPECT_EQ(sent[0].kind, K::connectRequest);
  EXPECT_EQ(sent[0].sequence, 1u);
  EXPECT_EQ(sent[0].senderDeviceID, kPhone);
  EXPECT_EQ(sent[1].kind, K::sessionOffer);
  EXPECT_EQ(sent[1].sequence, 2u);
  const UUID sessionID = sent[0].sessionID;
  auto pc = h.stack->lastPeerConnection();
  h.deliver(h.from(sessionID, K::hostPresence));
  h.deliver(h.from(sessionID, K::sessionAnswer, descriptionPayload(WebRTCSessionDescriptionPayload::Kind::answer, kOfferSDP)));
  ASSERT_TRUE(test::waitUntil([&] { return pc->remoteDescription().has_value(); }, 5s));
  auto d = h.diagnosticList();
  ASSERT_GE(d.size(), 3u);
  EXPECT_EQ(d[0], "Creating a secure WebRTC offer\u2026");
  EXPECT_EQ(d[1], "WebRTC offer sent; waiting for the Mac\u2026");
  EXPECT_EQ(d[2], "WebRTC answer received; checking the direct P2P route\u2026");

  // Each lost peer connection schedules one reconnect: 0.5 s, then 0.9 s.
  std::vector<std::chrono::steady_clock::time_point> reconnects;
  // Fails the transport and measures the time until the request and the ICE restart are out. The
  // same session id and the same peer connection stay in use, so pc remains valid for the next
  // call. The list is cleared first, so the indexes count only what this loss caused.
  auto lose = [&] {
    h.route->clearSent();
    pc->emitConnectionState(WebRTCStackConnectionState::failed);
    auto lostAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::waitUntil([&] { return h.route->sent().size() >= 2; }, 5s));
    auto kinds = h.sentKinds();
    EXPECT_EQ(kinds[0], K::connectRequest);
    EXPECT_EQ(kinds[1], K::iceRestart);
    EXPECT_EQ(h.route->sent()[0].sessionID, sessionID);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - lostAt).count();
    // restartIce makes a new offer; waited for, so it never lands among the next sends.
    EXPECT_TRUE(test::waitUntil([&] { return h.route->sent().size() >= 3; }, 5s));
    if (h.route->sent().size() >= 3) {
      EXPECT_EQ(h.route->sent()[2].kind, K::sessionOffer);
    }
    return took;
  };
  // The second wait is the first times 1.8: 0.5 × 1.8 = 0.9 s. The waits grow as long as no
  // connection comes up between the losses.
  EXPECT_NEAR(lose(), 0.5, 0.1);
  EXPECT_NEAR(lose(), 0.9, 0.1);
  // Connected resets the back-off.
  pc->openRemoteDataChannel("control");
  pc->emitConnectionState(WebRTCStackConnectionState::connected);
  ASSERT_TRUE(h.waitState(P::connected));
  // Without the reset a third loss would wait longer than the second one's 0.9 s, well outside the
  // tolerance of 0.1 s.
  EXPECT_NEAR(lose(), 0.5, 0.1);

  // The host closes the session: a new session id with a new transport.
  h.route->clearSent();
  // A close from the host ends the session for good, so the client does not restart ICE. It begins
  // again with a new id, and its sequence returns to 1.
  h.deliver(h.from(sessionID, K::sessionClose));
  ASSERT_TRUE(h.waitSent(1));
  auto fresh = h.route->sent()[0];
  EXPECT_EQ(fresh.kind, K::connectRequest);
  EXPECT_NE(fresh.sessionID, sessionID);
  EXPECT_EQ(fresh.sequence, 1u);
  h.settle();
  EXPECT_TRUE(pc->isClosed());
}

// Here only signalling was lost, not the peer connection. The client therefore keeps its session
// id and transport, and announces itself again on the route.
TEST(InternetPeerSession, ClientSignallingBackReoffersWithAnIceRestart) {
  Harness h(WebRTCPeerRole::client);
  h.session->start();
  h.route->report(InternetSignalingState::connected);
  ASSERT_TRUE(h.waitSent(2));
  const UUID sessionID = h.route->sent()[0].sessionID;
  auto pc = h.stack->lastPeerConnection();
  h.route->report(InternetSignalingState::reconnecting);
  ASSERT_TRUE(h.waitState(P::reconnecting));
  // Cleared between the loss and the return, so the first envelope seen afterwards belongs to the
  // return.
  h.route->clearSent();
  h.route->report(InternetSignalingState::connected);
  ASSERT_TRUE(h.waitSent(1));
  EXPECT_EQ(h.route->sent()[0].kind, K::connectRequest);
  EXPECT_EQ(h.route->sent()[0].sessionID, sessionID);
  h.settle();
  EXPECT_GE(pc->callCount("restartIce"), 1u);
  // Still one peer connection: the restart happens inside the existing transport.
  EXPECT_EQ(h.stack->peerConnections().size(), 1u);
}

TEST(InternetPeerSession, TransportCreationFailure) {
  Harness host(WebRTCPeerRole::host);
  host.stack->refusePeerConnections = true;
  host.session->start();
  host.route->report(InternetSignalingState::connected);
  host.deliver(host.from(UUID::random(), K::connectRequest));
  ASSERT_TRUE(host.waitState(P::failed));
  host.settle();
  // The host creates its transport before it announces itself, so a refused peer connection means
  // no hostPresence goes out.
  EXPECT_TRUE(host.route->sent().empty());

  Harness client(WebRTCPeerRole::client);
  client.stack->refusePeerConnections = true;
  client.session->start();
  client.route->report(InternetSignalingState::connected);
  // The client needs no message from the peer to get here; it creates its transport as soon as
  // signalling is connected.
  ASSERT_TRUE(client.waitState(P::failed));
  // Lifted before the 0.5 s timer fires, so that the retry finds a stack that works.
  client.stack->refusePeerConnections = false;
  // The reconnect timer opens a new session after 0.5 s.
  ASSERT_TRUE(client.waitSent(1, 3s));
  EXPECT_EQ(client.route->sent()[0].kind, K::connectRequest);
}

// A phone that goes without a word (its route fails, or it closes "control") leaves
// nothing held on the host, and the next phone is served; a disconnected route may still
// come back and keeps its transport.
TEST(InternetPeerSession, HostGivesUpAVanishedPhonesTransport) {
  struct Case {
    const char* name;
    std::function<void(FakePeerConnection&)> vanish;
    P expected;
    bool closed;
  };
  // Losing the route or the "control" channel ends the session, while losing "video" alone leaves
  // it connected. The closed flag also stands for the session being given up: an active session id
  // is expected exactly when it is false.
  const Case cases[] = {
      {"route failed", [](FakePeerConnection& pc) { pc.emitConnectionState(WebRTCStackConnectionState::failed); },
       P::waitingForPeer, true},
      {"control closed",
       [](FakePeerConnection& pc) {
         for (const auto& c : pc.remoteDataChannels())
           if (c->label() == "control") pc.emitDataChannelState(c, false);
       },
       P::waitingForPeer, true},
      {"video closed",
       [](FakePeerConnection& pc) {
         for (const auto& c : pc.remoteDataChannels())
           if (c->label() == "video") pc.emitDataChannelState(c, false);
       },
       P::connected, false},
      {"route disconnected",
       [](FakePeerConnection& pc) { pc.emitConnectionState(WebRTCStackConnectionState::disconnected); },
       P::reconnecting, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(WebRTCPeerRole::host);
    h.session->start();
    h.route->report(InternetSignalingState::connected);
    ASSERT_TRUE(h.waitState(P::waitingForPeer));
    auto pc = connectHost(h, UUID::random());
    c.vanish(*pc);
    h.settle();
    h.settle();
    EXPECT_EQ(h.stateList().back(), c.expected);
    EXPECT_EQ(pc->isClosed(), c.closed);
    EXPECT_EQ(h.session->activeSessionID().has_value(), !c.closed);
    // The next phone connects whatever happened to the last.
    auto next = connectHost(h, UUID::random());
    EXPECT_FALSE(next->isClosed());
    // Holds for the cases that kept their transport as well, since the next phone's request
    // replaces it.
    EXPECT_TRUE(pc->isClosed());
  }
}

// A phone whose session another request replaces hears "sessionClose" for it, numbered
// on in its own session; a request repeating the current id closes nothing.
TEST(InternetPeerSession, AReplacedPhoneIsToldItsSessionIsOver) {
  Harness h(WebRTCPeerRole::host);
  h.session->start();
  h.route->report(InternetSignalingState::connected);
  ASSERT_TRUE(h.waitState(P::waitingForPeer));
  const UUID first = UUID::random(), second = UUID::random();
  connectHost(h, first);
  // Finds the highest number the host has used in the first session, so the test does not depend
  // on how many envelopes that took. If presence 1 and answer 2 were all, the close must be number
  // 3.
  std::uint64_t firstSequence = 0;
  for (const auto& e : h.route->sent())
    if (e.sessionID == first) firstSequence = std::max(firstSequence, e.sequence);
  h.route->clearSent();
  h.deliver(h.from(second, K::connectRequest));
  ASSERT_TRUE(h.waitSent(2));
  auto sent = h.route->sent();
  // The close for the old session comes before the presence for the new one, and each is numbered
  // in its own session.
  EXPECT_EQ(sent[0].kind, K::sessionClose);
  EXPECT_EQ(sent[0].sessionID, first);
  EXPECT_EQ(sent[0].sequence, firstSequence + 1);
  EXPECT_TRUE(sent[0].payload.empty());
  EXPECT_EQ(sent[1].kind, K::hostPresence);
  EXPECT_EQ(sent[1].sessionID, second);
  EXPECT_EQ(sent[1].sequence, 1u);

  h.route->clearSent();
  h.deliver(h.from(second, K::connectRequest));
  ASSERT_TRUE(h.waitSent(1));
  // Leaves time for a sessionClose that should not come; the size check that follows must then be
  // exactly 1.
  h.settle();
  sent = h.route->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, K::hostPresence);
}

// Phones that replace their session again and again while the old transports still
// report: only the last session's transport stays open and current.
TEST(InternetPeerSession, RapidlyReplacedSessionsLeaveOnlyTheLastTransport) {
  Harness h(WebRTCPeerRole::host);
  h.session->start();
  h.route->report(InternetSignalingState::connected);
  ASSERT_TRUE(h.waitState(P::waitingForPeer));
  UUID last;
  // Nothing is waited for between rounds, so requests, candidates and offers pile up while earlier
  // ones are still being handled.
  for (int round = 0; round < 60; ++round) {
    last = UUID::random();
    h.deliver(h.from(last, K::connectRequest));
    h.deliver(h.from(last, K::iceCandidate, candidatePayload(candidateLine(3000 + round))));
    h.deliver(h.from(last, K::sessionOffer, descriptionPayload(WebRTCSessionDescriptionPayload::Kind::offer, kOfferSDP)));
    // May be an earlier round's transport, or none at all in the first round, because this round's
    // request need not have been handled yet. That mix of late events is what the test is after.
    if (auto pc = h.stack->lastPeerConnection()) {
      pc->emitConnectionState(round % 3 ? WebRTCStackConnectionState::connected : WebRTCStackConnectionState::failed);
      pc->emitLocalCandidate(candidateLine(4000 + round), "0", 0);
    }
    // Rounds 9, 29 and 49 report the route as reconnecting, and rounds 19, 39 and 59 as connected
    // again, so the loop ends with signalling up.
    if (round % 10 == 9) h.route->report(round % 20 == 9 ? InternetSignalingState::reconnecting
                                                         : InternetSignalingState::connected);
  }
  ASSERT_TRUE(test::waitUntil([&] { return h.session->activeSessionID() == last; }, 5s));
  h.settle();
  h.settle();
  auto pcs = h.stack->peerConnections();
  // One transport for each request: none was skipped or shared, even under this load.
  ASSERT_EQ(pcs.size(), 60u);
  for (std::size_t i = 0; i + 1 < pcs.size(); ++i) EXPECT_TRUE(pcs[i]->isClosed()) << i;
  EXPECT_FALSE(pcs.back()->isClosed());
  // Every envelope of the last session went out for it, numbered from 1 without gaps.
  std::uint64_t expected = 1;
  for (const auto& e : h.route->sent()) {
    if (e.sessionID != last) continue;
    // Also fixes the order: the envelopes must lie in the route's list in the order of their
    // numbers.
    EXPECT_EQ(e.sequence, expected);
    ++expected;
  }
  EXPECT_GE(expected, 3u);  // at least hostPresence and the answer
}

}  // namespace
}  // namespace tessary
