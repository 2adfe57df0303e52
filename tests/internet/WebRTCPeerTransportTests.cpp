/*
 * Exercises the peer transport against a fake WebRTC stack, so connection events, refusals and
 * statistics can be produced on demand. A test emits an event through the fake peer connection,
 * lets the stack and the delivery queue run, then looks at the transport's state, at the calls the
 * fake recorded, or at what the callbacks reported. Callbacks arrive on other threads, so their
 * results are collected in lists behind one mutex, with a condition variable to wait on. Later
 * tests cover closing, releasing and sending from several threads at once, where the order of
 * teardown is what counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TessaryCore/internet/WebRTCMessageFragmenter.hpp"
#include "TessaryCore/internet/WebRTCPeerTransport.hpp"
#include "tests/support/FakeWebRTCStack.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::FakeDataChannel;
using testing::FakePeerConnection;
using testing::FakeWebRTCStack;
using CS = WebRTCStackConnectionState;
using TS = WebRTCTransportState;

// Two media sections, with mid 0 for video and mid 1 for data. The candidate table below depends
// on this: mid "1" resolves to index 1, while mid "7" and index 2 have no section.
const std::string kOfferSDP =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
// A host candidate over UDP, which is why the diagnostics test expects "host/udp" for it.
const std::string kCandidate = "candidate:1 1 udp 2122260223 10.233.0.2 54321 typ host generation 0";

ICEConfigurationPayload stunOnly() { return {{ICETransportServer{{"stun:10.233.0.1:3478"}, {}, {}, {}}}, {}}; }

// Everything the transport reports, waited for with a bound.
struct Recorder {
  // Guards every list below, and also the fixture's completions where they are filled from
  // applyOffer. Reading a list without it is sound only when nothing can still be delivered.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TS> states;
  std::vector<WebRTCLocalDescriptionResult> descriptions;
  std::vector<WebRTCIceCandidatePayload> candidates;
  std::vector<std::pair<WebRTCChannelKind, Bytes>> data;
  std::vector<WebRTCRemoteVideoSize> frames;
  std::vector<WebRTCConnectionMetrics> metrics;
  std::vector<std::string> diagnostics;

  // Runs straight after the transport is made and before a test emits anything, so no event finds
  // a callback unset. The callbacks hold a raw pointer to this recorder, which must therefore
  // outlive the transport.
  void wire(WebRTCPeerTransport& t) {
    // Generic over the list type, and copied into each callback. The notification is sent after
    // the push, so a waiter that wakes sees the new entry.
    auto add = [this](auto& list, auto value) {
      std::lock_guard guard(mutex);
      list.push_back(std::move(value));
      changed.notify_all();
    };
    t.onStateChange = [this, add](TS s) { add(states, s); };
    t.onLocalDescription = [this, add](WebRTCLocalDescriptionResult r) { add(descriptions, std::move(r)); };
    t.onLocalCandidate = [this, add](WebRTCIceCandidatePayload p) { add(candidates, std::move(p)); };
    t.onData = [this, add](WebRTCChannelKind k, Bytes b) { add(data, std::make_pair(k, std::move(b))); };
    t.onRemoteVideoFrame = [this, add](WebRTCRemoteVideoSize s) { add(frames, s); };
    t.onMetrics = [this, add](WebRTCConnectionMetrics m) { add(metrics, std::move(m)); };
    t.onDiagnostic = [this, add](std::string d) { add(diagnostics, std::move(d)); };
  }
  // The predicate runs with the mutex held, so it must read the lists directly: locking the same
  // mutex again inside it would deadlock. The result is the predicate's last value, hence false
  // when the limit passes with the condition still unmet.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, limit, pred);
  }
};

// Owns one transport with its fake stack, and wires the recorder before exposing the fake peer
// connection that drives it. Tests that need two roles or a fresh state create several fixtures,
// each with a stack of its own.
struct Fixture {
  // The body can use the stack because member initialisers have run by then. The peer connection
  // is fetched last, since it exists only once the transport has been made.
  explicit Fixture(WebRTCPeerRole role, WebRTCPeerTransport::Timing timing = {}) {
    transport = WebRTCPeerTransport::make(role, stunOnly(), stack, timing);
    recorder.wire(*transport);
    pc = stack->lastPeerConnection();
  }
  // Lets every stack completion and every queued delivery run.
  void settle() {
    // One pass is not enough: a stack completion can queue work on the transport, which may in
    // turn post to the stack again, as when an applied offer leads to an answer and then to a
    // local description. Each pass drains the stack and then gives the other threads 5 ms. Tests
    // that depend on a particular report use waitFor as well.
    for (int i = 0; i < 3; ++i) {
      stack->drain();
      std::this_thread::sleep_for(5ms);
    }
  }
  // Applies the offer as the remote side would and waits until the follow-up work has run. The
  // completion tells only how the remote description fared; the answer, or the reason there is
  // none, arrives through onLocalDescription.
  void applyOffer(std::string sdp = kOfferSDP) {
    transport->applyRemoteDescription(WebRTCSessionDescriptionPayload::make(WebRTCSessionDescriptionPayload::Kind::offer, sdp),
                                      [this](auto error) {
                                        // The completion may run on another thread, so it takes
                                        // the recorder's mutex although the list belongs to the
                                        // fixture.
                                        std::lock_guard guard(recorder.mutex);
                                        completions.push_back(std::move(error));
                                      });
    settle();
  }
  // Both halves are needed. The stack's connected state alone leaves the transport connecting
  // until a channel is open, as StateMapAndChannelOrder shows.
  std::shared_ptr<FakeDataChannel> connectWithControl() {
    auto control = pc->openRemoteDataChannel("control");
    pc->emitConnectionState(CS::connected);
    settle();
    return control;
  }

  // The callbacks' targets are declared first so that they outlive the transport.
  Recorder recorder;
  // One entry for each description applied; an empty optional means success.
  std::vector<std::optional<Error<WebRTCTransportError>>> completions;
  std::shared_ptr<FakeWebRTCStack> stack = std::make_shared<FakeWebRTCStack>();
  std::shared_ptr<WebRTCPeerTransport> transport;
  std::shared_ptr<FakePeerConnection> pc;
};

// Turns either outcome into text so that a table row can hold "success" or the exact failure
// message in one field.
std::string failureText(const WebRTCLocalDescriptionResult& r) {
  if (auto* e = std::get_if<Error<WebRTCTransportError>>(&r)) return e->description();
  return "success";
}

TEST(WebRTCPeerTransport, ConstructionPerRole) {
  Fixture host(WebRTCPeerRole::host);
  EXPECT_EQ(host.transport->currentState(), TS::idle);
  EXPECT_EQ(host.pc->configuration().iceServers, stunOnly().servers);
  EXPECT_TRUE(host.pc->createdDataChannels().empty());
  auto source = host.stack->lastVideoSource();
  ASSERT_TRUE(source && source->adaptedFormat());
  EXPECT_EQ(source->adaptedFormat()->width, 1920);
  EXPECT_EQ(source->adaptedFormat()->height, 1080);
  EXPECT_EQ(source->adaptedFormat()->framesPerSecond, 30);
  EXPECT_EQ(host.stack->lastVideoTrack()->trackID(), "tessary-screen");

  Fixture client(WebRTCPeerRole::client);
  // The client creates its channels itself and the host creates none; the host takes over those
  // announced by the remote side.
  auto channels = client.pc->createdDataChannels();
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(channels[0]->label(), "control");
  EXPECT_TRUE(channels[0]->options().ordered);
  // No retransmit limit means the channel is reliable. A limit of 0, as on the two channels below,
  // means a lost message is never sent again.
  EXPECT_FALSE(channels[0]->options().maxRetransmits);
  EXPECT_EQ(channels[1]->label(), "video");
  EXPECT_TRUE(channels[1]->options().ordered);
  EXPECT_EQ(channels[1]->options().maxRetransmits, 0);
  EXPECT_EQ(channels[2]->label(), "realtimeInput");
  // The realtime channel gives up order as well, so a late message does not hold back newer ones.
  EXPECT_FALSE(channels[2]->options().ordered);
  EXPECT_EQ(channels[2]->options().maxRetransmits, 0);
  auto transceivers = client.pc->fakeTransceivers();
  ASSERT_EQ(transceivers.size(), 1u);
  EXPECT_EQ(transceivers[0]->direction(), WebRTCStackDirection::recvOnly);
  EXPECT_EQ(transceivers[0]->fakeSender()->streamIDs(), std::vector<std::string>{"tessary-screen"});
  auto prefs = transceivers[0]->codecPreferences();
  // Both spellings of H.264 come before the other codecs, so the name is matched without regard to
  // case. Sorting must be stable, as the order within each group is kept.
  ASSERT_EQ(prefs.size(), 4u);  // H.264 first, each group in the stack's order
  EXPECT_EQ(prefs[0].mimeType, "video/H264");
  EXPECT_EQ(prefs[1].mimeType, "video/h264");
  EXPECT_EQ(prefs[2].mimeType, "video/VP8");
  EXPECT_EQ(prefs[3].mimeType, "video/VP9");
}

TEST(WebRTCPeerTransport, ConstructionFailures) {
  auto stack = std::make_shared<FakeWebRTCStack>();
  // Returns the error thrown while making a transport, or an empty optional if it was made. The
  // stack is shared between the calls, so the switches set on it carry over from one step to the
  // next.
  auto errorOf = [&](WebRTCPeerRole role) -> std::optional<Error<WebRTCTransportError>> {
    try {
      WebRTCPeerTransport::make(role, stunOnly(), stack);
    } catch (const Error<WebRTCTransportError>& e) {
      return e;
    }
    return std::nullopt;
  };
  stack->refusePeerConnections = true;
  EXPECT_EQ(errorOf(WebRTCPeerRole::host)->value(), WebRTCTransportError::peerConnectionCreationFailed);
  stack->refusePeerConnections = false;
  // The client role is used because the host creates no channels that could be refused.
  stack->nextScript.refuseDataChannelAt = 1;
  EXPECT_EQ(errorOf(WebRTCPeerRole::client)->value(), WebRTCTransportError::dataChannelCreationFailed);
  // Cleared first, so that the channel refusal set above cannot hide the transceiver failure
  // tested next.
  stack->nextScript = {};
  stack->nextScript.refuseTransceivers = true;
  auto e = errorOf(WebRTCPeerRole::client);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value(), WebRTCTransportError::operationFailed);
  EXPECT_EQ(e->description(), "Could not create the remote screen receiver");
}

TEST(WebRTCPeerTransport, HostAnswersWithCappedSendOnlyH264ScreenTrack) {
  Fixture f(WebRTCPeerRole::host);
  // Audio comes first and there are two video sections, so the test can tell "the first video
  // transceiver" from "the first transceiver" and from "every video transceiver".
  f.pc->script.remoteTransceivers = {WebRTCStackMediaType::audio, WebRTCStackMediaType::video,
                                     WebRTCStackMediaType::video};
  f.applyOffer();
  ASSERT_TRUE(f.recorder.waitFor([&] { return !f.recorder.descriptions.empty(); }));
  ASSERT_EQ(f.completions.size(), 1u);
  EXPECT_FALSE(f.completions[0]);
  auto* answer = std::get_if<WebRTCSessionDescriptionPayload>(&f.recorder.descriptions[0]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, WebRTCSessionDescriptionPayload::Kind::answer);
  EXPECT_EQ(answer->sdp, "v=0\r\nfake answer\r\n");

  auto transceivers = f.pc->fakeTransceivers();
  ASSERT_EQ(transceivers.size(), 3u);
  auto video = transceivers[1];  // the first video one
  EXPECT_EQ(video->direction(), WebRTCStackDirection::sendOnly);
  EXPECT_EQ(video->fakeSender()->track(), f.stack->lastVideoTrack());
  EXPECT_EQ(video->fakeSender()->streamIDs(), std::vector<std::string>{"tessary-screen"});
  EXPECT_EQ(video->codecPreferences().at(0).mimeType, "video/H264");
  auto writes = video->fakeSender()->parameterWrites();
  // Exactly one write, so the cap of 1,200,000 bit/s is set once, and on every encoding. It
  // applies from the start, before any statistics have shown which route is in use.
  ASSERT_EQ(writes.size(), 1u);  // capped before the answer is made
  for (const auto& encoding : writes[0].encodings) EXPECT_EQ(encoding.maxBitrateBps, 1'200'000);
  // The second video transceiver keeps the direction it had; the screen is sent on one only.
  EXPECT_EQ(transceivers[2]->direction(), WebRTCStackDirection::recvOnly);
  // The cap came before createAnswer.
  auto calls = f.pc->calls();
  EXPECT_LT(std::find(calls.begin(), calls.end(), "setRemoteDescription"),
            std::find(calls.begin(), calls.end(), "createAnswer"));
  // Applying an offer and answering it does not move the state. On the host it follows the stack's
  // connection events, whereas createOffer on the client sets connecting itself.
  EXPECT_EQ(f.transport->currentState(), TS::idle);
}

TEST(WebRTCPeerTransport, RemoteDescriptionOutcomes) {
  struct Case {
    const char* name;
    std::vector<WebRTCStackMediaType> transceivers;
    // Each of these is empty for "no error"; a text makes that step fail with that text.
    WebRTCStackError setRemoteError, directionError, answerError, setLocalError;
    bool answerMissing;
    // Concerns the remote description alone. Only the "remote refused" row fails it: when a later
    // step fails, the offer has still been applied, and the failure goes out as the local
    // description result.
    bool completionOK;
    std::string descriptionText;  // "success" or the failure's text
    // False where the failure comes before createAnswer. The send-only direction is set before the
    // answer is requested, so refusing it must leave the count at 0.
    bool answerRequested;
  };
  using M = WebRTCStackMediaType;
  const Case cases[] = {
      {"no video m-line", {M::audio}, {}, {}, {}, {}, false, true, "The iPhone offer did not contain a screen receiver", false},
      {"remote refused", {M::video}, "bad sdp", {}, {}, {}, false, false, "bad sdp", false},
      {"send-only refused", {M::video}, {}, "no send", {}, {}, false, true, "no send", false},
      {"answer failed", {M::video}, {}, {}, "answer error", {}, false, true, "answer error", true},
      {"answer missing", {M::video}, {}, {}, {}, {}, true, true, "Missing session description", true},
      {"local refused", {M::video}, {}, {}, {}, "local error", false, true, "local error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(WebRTCPeerRole::host);
    f.pc->script.remoteTransceivers = c.transceivers;
    f.pc->script.setRemoteError = c.setRemoteError;
    f.pc->script.answerError = c.answerError;
    f.pc->script.setLocalError = c.setLocalError;
    // With neither an answer nor an error from the stack, the transport has to supply the text
    // "Missing session description" itself.
    if (c.answerMissing) f.pc->script.answer.reset();
    if (c.directionError) {
      // The transceiver exists only once the offer is applied: refuse through a fresh script.
      f.pc->script.remoteTransceivers = {};
      // Added by hand before the offer, so there is an object to set the refusal on. With the
      // scripted list emptied, it is the only video transceiver the transport can pick. The cast
      // reaches a field that only the fake has.
      auto t = std::dynamic_pointer_cast<testing::FakeTransceiver>(
          f.pc->addTransceiver(M::video, WebRTCStackDirection::recvOnly, {}));
      t->directionError = c.directionError;
    }
    f.applyOffer();
    ASSERT_TRUE(f.recorder.waitFor([&] { return !f.recorder.descriptions.empty(); }));
    EXPECT_EQ(failureText(f.recorder.descriptions[0]), c.descriptionText);
    // The completion must run exactly once, whichever step fails.
    ASSERT_EQ(f.completions.size(), 1u);
    EXPECT_EQ(!f.completions[0], c.completionOK);
    if (!c.completionOK) {
      EXPECT_EQ(f.completions[0]->description(), c.descriptionText);
    }
    EXPECT_EQ(f.pc->callCount("createAnswer"), c.answerRequested ? 1u : 0u);
  }
}

// A description with more media sections than the phone's two never reaches the stack:
// each section would cost a transport of its own there.
TEST(WebRTCPeerTransport, DescriptionsWithMoreMediaSectionsThanThePhonesAreRefusedBeforeTheStack) {
  // Builds a description with the given number of sections and numbers the mids across both kinds:
  // with 2 video and 1 application, the data section gets mid 2.
  auto withSections = [](int video, int application) {
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    int mid = 0;
    for (int i = 0; i < video; ++i) sdp += "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:" + std::to_string(mid++) + "\r\n";
    for (int i = 0; i < application; ++i)
      sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:" + std::to_string(mid++) + "\r\n";
    return sdp;
  };
  struct Case {
    int video, application;
    bool reachesStack;
  };
  // The accepted rows have one or two sections and the refused ones three or more, such as 2 + 1 =
  // 3 or 90 + 90 = 180. A description without video or without data still reaches the stack;
  // whether it is usable is decided later.
  const Case cases[] = {{1, 1, true}, {1, 0, true}, {0, 1, true}, {2, 1, false}, {1, 2, false}, {180, 0, false}, {90, 90, false}};
  // The limit holds in both directions, for offers that reach the host and for answers that reach
  // the client.
  for (const auto role : {WebRTCPeerRole::host, WebRTCPeerRole::client}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.video) + " video, " + std::to_string(c.application) + " application");
      Fixture f(role);
      const auto kind = role == WebRTCPeerRole::host ? WebRTCSessionDescriptionPayload::Kind::offer
                                                     : WebRTCSessionDescriptionPayload::Kind::answer;
      f.transport->applyRemoteDescription(WebRTCSessionDescriptionPayload::make(kind, withSections(c.video, c.application)),
                                          [&f](auto error) {
                                            std::lock_guard guard(f.recorder.mutex);
                                            f.completions.push_back(std::move(error));
                                          });
      f.settle();
      EXPECT_EQ(f.pc->callCount("setRemoteDescription"), c.reachesStack ? 1u : 0u);
      // The fake holding no remote description confirms that a refused text left nothing behind in
      // the stack.
      EXPECT_EQ(f.pc->remoteDescription().has_value(), c.reachesStack);
      ASSERT_EQ(f.completions.size(), 1u);
      if (c.reachesStack) {
        EXPECT_FALSE(f.completions[0]);
        continue;
      }
      ASSERT_TRUE(f.completions[0]);
      EXPECT_EQ(f.completions[0]->value(), WebRTCTransportError::operationFailed);
      EXPECT_EQ(f.completions[0]->description(), "The session description has more media sections than a phone sends");
      // A refusal is reported twice with the same text, once to the completion and once as a local
      // description failure, so whoever waits for either one learns of it.
      ASSERT_EQ(f.recorder.descriptions.size(), 1u);
      EXPECT_EQ(failureText(f.recorder.descriptions[0]), f.completions[0]->description());
      EXPECT_EQ(f.pc->callCount("createAnswer"), 0u);
    }
  }
}

TEST(WebRTCPeerTransport, HostTakingAnAnswerMakesNoAnswer) {
  Fixture f(WebRTCPeerRole::host);
  // The text of an offer is reused on purpose: the kind that is passed along decides whether an
  // answer is made, neither the role nor the text.
  f.transport->applyRemoteDescription(
      WebRTCSessionDescriptionPayload::make(WebRTCSessionDescriptionPayload::Kind::answer, kOfferSDP),
      [&](auto e) { f.completions.push_back(e); });
  f.settle();
  ASSERT_EQ(f.completions.size(), 1u);
  EXPECT_FALSE(f.completions[0]);
  EXPECT_EQ(f.pc->callCount("createAnswer"), 0u);
  EXPECT_TRUE(f.recorder.descriptions.empty());
}

TEST(WebRTCPeerTransport, ClientOffersAndReportsRemoteFrames) {
  Fixture f(WebRTCPeerRole::client);
  f.transport->createOffer();
  // Read without settling first, so the state must change inside createOffer and not only when the
  // stack reports progress.
  EXPECT_EQ(f.transport->currentState(), TS::connecting);
  ASSERT_TRUE(f.recorder.waitFor([&] { return !f.recorder.descriptions.empty(); }));
  auto* offer = std::get_if<WebRTCSessionDescriptionPayload>(&f.recorder.descriptions[0]);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->kind, WebRTCSessionDescriptionPayload::Kind::offer);

  auto first = std::make_shared<testing::FakeVideoTrack>("a");
  auto second = std::make_shared<testing::FakeVideoTrack>("b");
  f.pc->emitRemoteTrack(first);
  // The track has to be taken up before it renders; a frame drawn earlier would have no observer
  // and would not be reported.
  f.settle();
  first->render(1280, 720);
  f.pc->emitRemoteTrack(second);
  f.settle();
  // Without this detachment both tracks would report sizes, and the owner could not tell which one
  // is shown.
  EXPECT_EQ(first->rendererCount(), 0u);  // the old observer left the old track
  second->render(1920, 1080);
  second->render(0, 0);  // a missing frame is ignored
  ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.frames.size() >= 2; }));
  EXPECT_EQ(f.recorder.frames[0], (WebRTCRemoteVideoSize{1280, 720}));
  EXPECT_EQ(f.recorder.frames[1], (WebRTCRemoteVideoSize{1920, 1080}));
}

TEST(WebRTCPeerTransport, StateMapAndChannelOrder) {
  Fixture f(WebRTCPeerRole::host);
  // Connected maps to connecting because no data channel is open yet in this test. A state the
  // transport does not know counts as failed. The last row shows that a closed event from the
  // stack is not final, since a later connecting event is still followed.
  const std::pair<CS, TS> table[] = {{CS::newState, TS::idle},         {CS::connecting, TS::connecting},
                                     {CS::connected, TS::connecting},  {CS::disconnected, TS::disconnected},
                                     {CS::failed, TS::failed},         {CS::other, TS::failed},
                                     {CS::closed, TS::closed},         {CS::connecting, TS::connecting}};
  for (auto [stack, transport] : table) {
    f.pc->emitConnectionState(stack);
    // Settling after each event keeps the states apart, so that the list of reports can be
    // compared one by one.
    f.settle();
    EXPECT_EQ(f.transport->currentState(), transport);
  }
  // Repeats give one report each: failed then failed (other) collapses.
  std::vector<TS> expected{TS::connecting, TS::disconnected, TS::failed, TS::closed, TS::connecting};
  // Eight events give five reports: the new state equals the initial idle, the second connecting
  // equals the first, and other repeats failed.
  ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.states.size() >= expected.size(); }));
  EXPECT_EQ(f.recorder.states, expected);  // idle at start: no report for "new"

  // Connected first, control opens afterwards: connected once, one timer.
  f.pc->emitConnectionState(CS::connected);
  f.settle();
  EXPECT_EQ(f.transport->currentState(), TS::connecting);
  // The statistics timer belongs to the connected state, so it must not start while a channel is
  // still awaited.
  EXPECT_FALSE(f.transport->isStatisticsTimerRunning());
  auto control = f.pc->openRemoteDataChannel("control");
  f.settle();
  EXPECT_EQ(f.transport->currentState(), TS::connected);
  EXPECT_TRUE(f.transport->isStatisticsTimerRunning());
  // A repeated event in the same state must not be reported a second time.
  f.pc->emitConnectionState(CS::connected);
  f.settle();
  EXPECT_EQ(std::count(f.recorder.states.begin(), f.recorder.states.end(), TS::connected), 1);
}

TEST(WebRTCPeerTransport, VideoChannelFirstConnectsBeforeControl) {
  Fixture f(WebRTCPeerRole::host);
  f.pc->emitConnectionState(CS::connected);
  auto video = f.pc->openRemoteDataChannel("video");
  f.settle();
  // Any one adopted channel is enough to count as connected here, even though control has not
  // arrived.
  EXPECT_EQ(f.transport->currentState(), TS::connected);
  try {
    // A missing channel is signalled by an exception that names the channel. The boolean result is
    // left for what the stack says about a send that was attempted.
    f.transport->send(bytesFromString("x"), WebRTCChannelKind::control);
    ADD_FAILURE() << "sent on a missing channel";
  } catch (const Error<WebRTCTransportError>& e) {
    EXPECT_EQ(unavailableChannel(e), WebRTCChannelKind::control);
  }
  EXPECT_TRUE(f.transport->send(bytesFromString("x"), WebRTCChannelKind::video));
  EXPECT_EQ(video->sent().size(), 1u);
}

TEST(WebRTCPeerTransport, ChannelAdoptionAndReplacement) {
  Fixture f(WebRTCPeerRole::host);
  auto first = f.pc->openRemoteDataChannel("control");
  // A label outside the known ones is not adopted: messages on it are dropped, as the count of one
  // delivery below confirms.
  auto other = f.pc->openRemoteDataChannel("chat");
  f.settle();
  // A second channel with the same label replaces the first, and sends go only to the newer one.
  // The settle before it fixes the order in which the two are adopted.
  auto second = f.pc->openRemoteDataChannel("control");
  f.settle();
  EXPECT_TRUE(f.transport->send(bytesFromString("hello"), WebRTCChannelKind::control));
  EXPECT_TRUE(first->sent().empty());
  EXPECT_EQ(second->sent().size(), 1u);
  f.pc->emitMessage(other, bytesFromString("ignored"));
  f.pc->emitMessage(second, bytesFromString("ping"));
  ASSERT_TRUE(f.recorder.waitFor([&] { return !f.recorder.data.empty(); }));
  f.settle();
  ASSERT_EQ(f.recorder.data.size(), 1u);
  EXPECT_EQ(f.recorder.data[0].first, WebRTCChannelKind::control);
  EXPECT_EQ(f.recorder.data[0].second, bytesFromString("ping"));
  // A channel that is not open refuses sends.
  f.pc->emitDataChannelState(second, false);
  f.settle();
  EXPECT_THROW(f.transport->send(bytesFromString("x"), WebRTCChannelKind::control), Error<WebRTCTransportError>);
}

TEST(WebRTCPeerTransport, FragmentedSendsAndReceivesBothWays) {
  Fixture f(WebRTCPeerRole::host);
  auto control = f.connectWithControl();
  // One byte more than two full pieces: 98,305 bytes split into 49,152, 49,152 and 1.
  Bytes message(2 * 49'152 + 1);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 31 + 7);
  ASSERT_TRUE(f.transport->send(message, WebRTCChannelKind::control));
  auto sent = control->sent();
  ASSERT_EQ(sent.size(), 3u);
  // Each piece carries a 24-byte header, so the last one is 25 bytes long.
  EXPECT_EQ(sent[2].size(), 24u + 1u);
  // Fed back in reverse order, they are rebuilt byte for byte.
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) f.pc->emitMessage(control, *it);
  ASSERT_TRUE(f.recorder.waitFor([&] { return !f.recorder.data.empty(); }));
  EXPECT_EQ(f.recorder.data[0].second, message);

  // A refused piece ends the series.
  auto refusing = f.pc->openRemoteDataChannel("video");
  f.settle();
  // The fake takes one piece and refuses from then on. The send must return false, and the
  // receiver is left with an incomplete series.
  refusing->refuseSendsAfter(1);
  EXPECT_FALSE(f.transport->send(message, WebRTCChannelKind::video));
  EXPECT_EQ(refusing->sent().size(), 1u);
  // A whole message goes out unchanged, and the stack's answer is the result.
  EXPECT_FALSE(f.transport->send(Bytes(49'152, 1), WebRTCChannelKind::video));
  // 49,152 bytes is the largest message that goes out whole. It gets no header, so the size on the
  // channel equals the size given, and a receiver must accept both forms.
  EXPECT_TRUE(f.transport->send(Bytes(49'152, 1), WebRTCChannelKind::control));
  EXPECT_EQ(control->sent().back().size(), 49'152u);
}

TEST(WebRTCPeerTransport, RemoteCandidatesAreCheckedBeforeTheStack) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> mid;
    int index;
    bool reachesStack;
    // The index the stack must be given. In the first row the mid is "1" and the index 0, and the
    // expected result is 1, so a mid takes precedence over the index; without a mid the index is
    // used as it stands.
    int stackIndex;
  };
  // The numeric rows sit just past their ranges: port 65536 does not fit 16 bits, priority
  // 4294967296 is 2^32, and component numbers start at 1. The line break row matters because a
  // candidate is a single SDP line, and a break would let it bring in a second attribute.
  const Case cases[] = {
      {"host candidate by mid", kCandidate, "1", 0, true, 1},
      {"by index without mid", kCandidate, std::nullopt, 1, true, 1},
      {"a= prefix", "a=" + kCandidate, "0", 0, true, 0},
      {"relay with raddr", "candidate:9 1 UDP 41885439 10.233.0.1 50000 typ relay raddr 10.233.0.2 rport 4000", "0", 0,
       true, 0},
      {"tcp active", "candidate:3 1 tcp 1518280447 10.233.0.2 9 typ host tcptype active", "0", 0, true, 0},
      {"mdns name", "candidate:4 1 udp 2122260223 1f4712db-ea17-4bcf-a596-105139dfd8bf.local 5000 typ host", "0", 0,
       true, 0},
      {"garbage", "hello world", "0", 0, false, 0},
      {"unknown mid", kCandidate, "7", 0, false, 0},
      {"index out of range", kCandidate, std::nullopt, 2, false, 0},
      {"port out of range", "candidate:1 1 udp 2122260223 10.233.0.2 65536 typ host", "0", 0, false, 0},
      {"priority out of range", "candidate:1 1 udp 4294967296 10.233.0.2 5 typ host", "0", 0, false, 0},
      {"component 0", "candidate:1 0 udp 1 10.233.0.2 5 typ host", "0", 0, false, 0},
      {"bad address", "candidate:1 1 udp 1 10.233.0.2;rm 5 typ host", "0", 0, false, 0},
      {"unknown type", "candidate:1 1 udp 1 10.233.0.2 5 typ bogus", "0", 0, false, 0},
      {"sctp transport", "candidate:1 1 sctp 1 10.233.0.2 5 typ host", "0", 0, false, 0},
      {"dangling extension", kCandidate + " ufrag", "0", 0, false, 0},
      {"embedded line break", "candidate:1 1 udp 1 10.233.0.2 5 typ host\r\na=x y", "0", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new transport, as a refused candidate leaves it in the failed state.
    Fixture f(WebRTCPeerRole::host);
    // The mid and index are looked up in the applied description, so without this even the good
    // rows would be refused.
    f.applyOffer();
    // Two levels: the outer optional tells whether the completion ran at all, the inner one
    // whether it brought an error.
    std::optional<std::optional<Error<WebRTCTransportError>>> outcome;
    f.transport->addRemoteCandidate(WebRTCIceCandidatePayload{c.line, c.mid, c.index},
                                    [&](auto e) { outcome = std::move(e); });
    f.settle();
    ASSERT_TRUE(outcome);
    auto added = f.pc->addedCandidates();
    if (c.reachesStack) {
      EXPECT_FALSE(*outcome);
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0].mediaLineIndex, c.stackIndex);
      // The "a=" prefix is accepted on input but removed before the stack sees the line.
      EXPECT_FALSE(added[0].line.starts_with("a="));
      EXPECT_NE(f.transport->currentState(), TS::failed);
    } else {
      ASSERT_TRUE(*outcome);
      EXPECT_EQ((*outcome)->value(), WebRTCTransportError::operationFailed);
      EXPECT_TRUE(added.empty());
      // A bad candidate is not merely skipped: it fails the whole transport, so callers should
      // expect a state change along with the error.
      EXPECT_EQ(f.transport->currentState(), TS::failed);
    }
  }
}

TEST(WebRTCPeerTransport, StackRefusedCandidateFailsEvenWhileConnected) {
  Fixture f(WebRTCPeerRole::host);
  f.applyOffer();
  f.connectWithControl();
  ASSERT_EQ(f.transport->currentState(), TS::connected);
  // Set after connecting, so this refusal comes from the stack itself and not from the checks made
  // ahead of it. The candidate is well formed and its mid exists.
  f.pc->script.addCandidateError = "Unknown candidate";
  std::optional<Error<WebRTCTransportError>> failure;
  f.transport->addRemoteCandidate(WebRTCIceCandidatePayload{kCandidate, "0", 0}, [&](auto e) { failure = e; });
  f.settle();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->description(), "Unknown candidate");
  // The failure overrides the connected state even though the stack has reported no change of its
  // own.
  EXPECT_EQ(f.transport->currentState(), TS::failed);

  // Before any description a candidate has nothing to belong to.
  Fixture early(WebRTCPeerRole::host);
  // An empty completion is allowed; the refusal then shows only in the state.
  early.transport->addRemoteCandidate(WebRTCIceCandidatePayload{kCandidate, "0", 0}, {});
  early.settle();
  EXPECT_TRUE(early.pc->addedCandidates().empty());
  EXPECT_EQ(early.transport->currentState(), TS::failed);
}

TEST(WebRTCPeerTransport, CandidateDiagnosticsAndLocalCandidates) {
  Fixture f(WebRTCPeerRole::host);
  f.pc->emitLocalCandidate(kCandidate, "0", 0);
  // The diagnostic lists the kinds gathered so far, so the second message names host and srflx
  // together.
  f.pc->emitLocalCandidate("candidate:2 1 udp 1 203.0.113.5 5 typ srflx raddr 10.0.0.1 rport 5", "0", 0);
  // Leaves neither a candidate nor a diagnostic behind, which is why two candidates are expected
  // from three events.
  f.pc->emitLocalCandidate(" ", "0", 0);  // fails validation: dropped
  f.pc->emitIceConnectionState(WebRTCStackIceConnectionState::checking);
  f.pc->emitIceConnectionState(WebRTCStackIceConnectionState::other);
  f.pc->emitIceGatheringState(WebRTCStackIceGatheringState::complete);
  f.pc->emitIceGatheringState(WebRTCStackIceGatheringState::other);
  f.settle();
  // Recording only feeds the diagnostics. It works here although no description was applied,
  // whereas addRemoteCandidate would fail the transport in the same situation. It comes after the
  // settle so that its line is the last one.
  f.transport->recordRemoteCandidate(WebRTCIceCandidatePayload{kCandidate, "0", 0});
  ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.candidates.size() == 2; }));
  EXPECT_EQ(f.recorder.candidates[0].sdp, kCandidate);
  EXPECT_EQ(f.recorder.candidates[0].mediaStreamID, "0");
  EXPECT_EQ(f.recorder.diagnostics,
            (std::vector<std::string>{"ICE local: host/udp", "ICE local: host/udp, srflx/udp", "ICE connection: checking",
                                      "ICE connection: unknown", "ICE gathering: complete", "ICE gathering: unknown",
                                      "ICE remote: host/udp"}));
}

TEST(WebRTCPeerTransport, FramesOnlyWhileConnectedOnTheHost) {
  Fixture f(WebRTCPeerRole::host);
  auto frame = PixelBuffer::makeNV12(64, 32);
  f.transport->pushVideoFrame(frame, 1);
  f.transport->requestKeyFrame();
  // Requests and frames that arrive too early are dropped, not held back: after connecting, the
  // count is 1 and the only frame is the one stamped 2.
  EXPECT_EQ(f.stack->lastVideoSource()->keyFrameRequests(), 0);
  f.connectWithControl();
  // Key frame requests, like frames, only while connected.
  f.transport->requestKeyFrame();
  EXPECT_EQ(f.stack->lastVideoSource()->keyFrameRequests(), 1);
  f.transport->pushVideoFrame(frame, 2);
  auto frames = f.stack->lastVideoSource()->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first.get(), frame.get());  // the same buffer, not a copy
  EXPECT_EQ(frames[0].second, 2);

  Fixture client(WebRTCPeerRole::client);
  client.transport->pushVideoFrame(frame, 3);
  // A client never asks the stack for a video source, so pushing a frame there has no effect.
  EXPECT_EQ(client.stack->lastVideoSource(), nullptr);
}

// A minimal report linked by ids: the transport entry names pair P, and P names candidates L and
// R. The timer test changes the third entry by its position, so the order of the rows is part of
// the contract.
WebRTCStatisticsReport directReport(std::uint64_t sent = 1000) {
  return {
      {"T", "transport", {{"selectedCandidatePairId", "P"}}},
      {"P", "candidate-pair",
       {{"localCandidateId", "L"}, {"remoteCandidateId", "R"}, {"bytesSent", sent}, {"bytesReceived", 50},
        {"currentRoundTripTime", 0.0125}}},
      {"L", "local-candidate", {{"candidateType", "host"}, {"protocol", "udp"}}},
      {"R", "remote-candidate", {{"candidateType", "host"}, {"protocol", "udp"}}},
  };
}

TEST(WebRTCPeerTransport, StatisticsTimerReadingsAndCap) {
  // Short timings let several readings arrive within a test's waiting time.
  Fixture f(WebRTCPeerRole::host, {50ms, 100ms});
  f.applyOffer();
  // The report is in place before connecting, because connecting starts the readings.
  f.pc->script.statistics = directReport();
  f.connectWithControl();
  ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.metrics.size() >= 2; }));
  // Readings keep arriving on the callback queue: read the list under its lock.
  auto metricsCount = [&] {
    std::lock_guard guard(f.recorder.mutex);
    return f.recorder.metrics.size();
  };
  // Copied under the lock, as a reading that arrives meanwhile can grow the vector and move its
  // elements.
  const auto m = [&] {
    std::lock_guard guard(f.recorder.mutex);
    return f.recorder.metrics[0];
  }();
  EXPECT_EQ(m.route, WebRTCConnectionRoute::direct);
  EXPECT_EQ(m.routeLabel(), "P2P/UDP");
  EXPECT_EQ(m.bytesSent, 1000u);
  // 0.0125 s is 12.5 ms, and the half rounds up to 13.
  EXPECT_EQ(m.currentRoundTripTimeMilliseconds, 13);
  auto sender = f.pc->fakeTransceivers()[0]->fakeSender();
  auto writes = sender->parameterWrites();
  // The first write is the cap set with the answer; the second follows from the first reading that
  // shows a direct route.
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0].encodings[0].maxBitrateBps, 1'200'000);
  EXPECT_FALSE(writes[1].encodings[0].maxBitrateBps);  // lifted on the direct route

  // The route turns to relay: capped again on the next reading.
  auto relayReport = directReport();
  // Entry 2 is the local candidate L. Relaying on one side is enough to make the whole route a
  // relay, though the remote candidate stays a host one.
  relayReport[2].values["candidateType"] = "relay";
  f.pc->setStatistics(relayReport);
  ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.metrics.back().route == WebRTCConnectionRoute::relay; }));
  EXPECT_EQ(sender->parameterWrites().back().encodings[0].maxBitrateBps, 1'200'000);

  // Not connected: ticks request nothing. Connected again: readings resume.
  f.pc->emitConnectionState(CS::disconnected);
  f.settle();
  // Counted after the settle, so that a request already under way when the connection dropped is
  // included. The 300 ms pause then covers several ticks.
  const auto requests = f.pc->statisticsRequests();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.pc->statisticsRequests(), requests);
  f.pc->emitConnectionState(CS::connected);
  const auto readings = metricsCount();
  ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.metrics.size() > readings; }));

  // A report without a usable pair: nothing delivered, cap unchanged.
  f.pc->setStatistics({{"X", "candidate-pair", {{"nominated", true}, {"state", "in-progress"}}}});
  // The first pause lets readings of the previous report finish arriving. Only the second one,
  // between the two counts, tests that nothing is delivered and nothing written.
  std::this_thread::sleep_for(250ms);
  const auto stillReadings = metricsCount();
  const auto stillWrites = sender->parameterWrites().size();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(metricsCount(), stillReadings);
  EXPECT_EQ(sender->parameterWrites().size(), stillWrites);

  // After close no tick and no reading.
  f.pc->setStatistics(directReport());
  f.transport->close();
  f.settle();
  EXPECT_FALSE(f.transport->isStatisticsTimerRunning());
  const auto closedRequests = f.pc->statisticsRequests();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.pc->statisticsRequests(), closedRequests);
}

TEST(WebRTCPeerTransport, ClientNeverTouchesSenderParameters) {
  Fixture f(WebRTCPeerRole::client, {20ms, 40ms});
  f.pc->script.statistics = directReport();
  // The client made its control channel itself, so the test opens that one instead of announcing a
  // remote channel.
  auto control = f.pc->createdDataChannels()[0];
  control->setOpen(true);
  f.pc->emitConnectionState(CS::connected);
  // Waiting for two readings makes the next check meaningful: the route was seen as direct, which
  // on the host would have changed the sender's parameters.
  ASSERT_TRUE(f.recorder.waitFor([&] { return f.recorder.metrics.size() >= 2; }));
  for (const auto& t : f.pc->fakeTransceivers()) EXPECT_TRUE(t->fakeSender()->parameterWrites().empty());
}

TEST(WebRTCPeerTransport, ReadingReports) {
  using Entries = WebRTCStatisticsReport;
  const Date now{1'800'000'000};
  auto pair = [](std::string id, Json values) { return WebRTCStatisticsEntry{std::move(id), "candidate-pair", std::move(values)}; };
  // Always builds a remote-candidate entry, even for id "L". Candidates are found by the id the
  // pair gives, not by the type of the entry.
  auto cand = [](std::string id, Json values) { return WebRTCStatisticsEntry{std::move(id), "remote-candidate", std::move(values)}; };
  // Nominated together with succeeded makes a pair active. Rows without a candidate entry for L or
  // R use it to test dangling ids.
  Json succeeded = {{"nominated", true}, {"state", "succeeded"}, {"localCandidateId", "L"}, {"remoteCandidateId", "R"}};
  auto withBytes = [&](std::uint64_t sent) {
    Json v = succeeded;
    v["bytesSent"] = sent;
    return v;
  };
  struct Case {
    const char* name;
    Entries report;
    // Empty when the report has no active pair, in which case no metrics come back at all.
    std::optional<WebRTCConnectionRoute> route;
    std::optional<std::string> protocol;
    std::uint64_t bytesSent = 0;
    std::optional<std::int64_t> rtt;
  };
  // With a selected id that leads nowhere, the active pair with more bytes wins, 20 over 10, and
  // on a tie the first one stays. A candidate without a type still counts as direct; the route is
  // unknown only when neither candidate is found. For a relay, a turns: address decides on tls
  // ahead of the reported relay protocol. Round trips become whole milliseconds: 0.0025 s is 2.5
  // ms and gives 3, and -0.5 s gives 0.
  const Case cases[] = {
      {"transport names its pair over a bigger one",
       {{"T", "transport", {{"selectedCandidatePairId", "A"}}}, pair("A", withBytes(1)), pair("B", withBytes(99)),
        cand("L", {{"candidateType", "host"}, {"protocol", "udp"}})},
       WebRTCConnectionRoute::direct, "udp", 1, {}},
      {"dangling selected id falls back to ranking",
       {{"T", "transport", {{"selectedCandidatePairId", "Z"}}}, pair("A", withBytes(10)), pair("B", withBytes(20)),
        cand("L", {{"protocol", "tcp"}})},
       WebRTCConnectionRoute::direct, "tcp", 20, {}},
      {"equal totals keep the first", {pair("A", withBytes(5)), pair("B", withBytes(5)), cand("R", {{"protocol", "udp"}})},
       WebRTCConnectionRoute::direct, "udp", 5, {}},
      {"nominated but not succeeded is not active",
       {pair("A", {{"nominated", true}, {"state", "in-progress"}})}, std::nullopt, {}, 0, {}},
      {"selected flag as number", {pair("A", {{"selected", 1}, {"bytesSent", 7}})}, WebRTCConnectionRoute::unknown, {}, 7, {}},
      {"turns url gives tls",
       {pair("A", succeeded), cand("L", {{"candidateType", "relay"}, {"url", "turns:t:5349"}, {"relayProtocol", "udp"}})},
       WebRTCConnectionRoute::relay, "tls", 0, {}},
      {"remote relay over tcp",
       {pair("A", succeeded), cand("L", {{"candidateType", "host"}, {"protocol", "udp"}}),
        cand("R", {{"candidateType", "relay"}, {"relayProtocol", "tcp"}})},
       WebRTCConnectionRoute::relay, "tcp", 0, {}},
      {"relay falls back to the local protocol",
       {pair("A", succeeded), cand("L", {{"protocol", "udp"}}), cand("R", {{"candidateType", "relay"}})},
       WebRTCConnectionRoute::relay, "udp", 0, {}},
      {"candidates missing", {pair("A", succeeded)}, WebRTCConnectionRoute::unknown, {}, 0, {}},
      {"rtt rounding", {pair("A", [&] { Json v = succeeded; v["currentRoundTripTime"] = 0.25; return v; }())},
       WebRTCConnectionRoute::unknown, {}, 0, 250},
      {"rtt negative", {pair("A", [&] { Json v = succeeded; v["currentRoundTripTime"] = -0.5; return v; }())},
       WebRTCConnectionRoute::unknown, {}, 0, 0},
      {"rtt half away from zero", {pair("A", [&] { Json v = succeeded; v["currentRoundTripTime"] = 0.0025; return v; }())},
       WebRTCConnectionRoute::unknown, {}, 0, 3},
      {"bytes as text count 0", {pair("A", [&] { Json v = succeeded; v["bytesSent"] = "12"; return v; }())},
       WebRTCConnectionRoute::unknown, {}, 0, {}},
      {"protocol kept as reported", {pair("A", succeeded), cand("L", {{"protocol", "UDP"}})},
       WebRTCConnectionRoute::direct, "UDP", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called on the class with a report and a time, so the reading rules can be tested without a
    // connection or a timer.
    auto m = WebRTCPeerTransport::connectionMetrics(c.report, now);
    ASSERT_EQ(m.has_value(), c.route.has_value());
    // Rows that expect no metrics end here, before the optionals are dereferenced.
    if (!m) continue;
    EXPECT_EQ(m->capturedAt, now);
    EXPECT_EQ(m->route, *c.route);
    EXPECT_EQ(m->transportProtocol, c.protocol);
    EXPECT_EQ(m->bytesSent, c.bytesSent);
    EXPECT_EQ(m->currentRoundTripTimeMilliseconds, c.rtt);
  }
}

TEST(WebRTCPeerTransport, CloseTearsDownAndIsRepeatable) {
  Fixture f(WebRTCPeerRole::host);
  auto control = f.connectWithControl();
  // A partial assembly waits.
  Bytes big(60'000, 9);
  std::vector<Bytes> pieces;
  // Returning true asks for the next piece. 60,000 bytes exceed 49,152, so there are two pieces,
  // and feeding only the first leaves one assembly pending.
  WebRTCMessageFragmenter::forEachFragment(big, [&](Bytes b) {
    pieces.push_back(std::move(b));
    return true;
  });
  f.pc->emitMessage(control, pieces[0]);
  f.settle();
  EXPECT_EQ(f.transport->pendingFragmentAssemblies(), 1u);
  f.transport->close();
  // The second close must change nothing; the count of closed reports at the end would show it.
  f.transport->close();
  f.settle();
  EXPECT_TRUE(control->isClosed());
  EXPECT_EQ(f.transport->pendingFragmentAssemblies(), 0u);
  EXPECT_EQ(f.transport->currentState(), TS::closed);
  for (auto kind : {WebRTCChannelKind::control, WebRTCChannelKind::video, WebRTCChannelKind::realtimeInput})
    EXPECT_THROW(f.transport->send(bytesFromString("x"), kind), Error<WebRTCTransportError>);
  // A frame pushed after closing is dropped without an error, unlike a send, which throws.
  f.transport->pushVideoFrame(PixelBuffer::makeNV12(16, 16), 5);
  EXPECT_TRUE(f.stack->lastVideoSource()->frames().empty());
  // A channel announced after close is closed, not adopted.
  auto late = f.pc->openRemoteDataChannel("control");
  // The announcement is handled on the stack's side, so it has to run before the channel's state
  // is checked.
  f.settle();
  EXPECT_TRUE(late->isClosed());
  ASSERT_TRUE(f.recorder.waitFor([&] { return !f.recorder.states.empty() && f.recorder.states.back() == TS::closed; }));
  EXPECT_EQ(std::count(f.recorder.states.begin(), f.recorder.states.end(), TS::closed), 1);
}

TEST(WebRTCPeerTransport, ReleasedTransportDeliversNothingAndClosesOnce) {
  auto stack = std::make_shared<FakeWebRTCStack>();
  std::atomic<int> deliveries{0};
  std::shared_ptr<FakePeerConnection> pc;
  {
    auto transport = WebRTCPeerTransport::make(WebRTCPeerRole::host, stunOnly(), stack);
    transport->onStateChange = [&](TS) { ++deliveries; };
    pc = stack->lastPeerConnection();
    // Emitted before the release is posted, so the failed event is ahead of it in the stack's
    // queue.
    pc->emitConnectionState(CS::failed);
    // Released from inside the stack's own thread before anything is delivered.
    stack->post([t = std::move(transport)]() mutable { t.reset(); });
  }
  // Runs the posted release, which drops the last reference on the stack's thread. The destructor
  // must therefore not wait for that thread.
  stack->drain();
  pc->emitConnectionState(CS::connecting);
  stack->drain();
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(pc->isClosed());
  // The failed report may or may not get out before the release, so both 0 and 1 are right. A
  // second one would be the connecting event emitted after the transport was gone.
  EXPECT_LE(deliveries.load(), 1);
}

TEST(WebRTCPeerTransport, ManyRoundsOfConcurrentSendsAndClose) {
  for (int round = 0; round < 50; ++round) {
    Fixture f(WebRTCPeerRole::host);
    auto control = f.connectWithControl();
    std::atomic<bool> stop{false};
    // Each message is 100,000 bytes and so goes out as three pieces, which lets the close fall
    // between two pieces of one message.
    std::thread sender([&] {
      for (int i = 0; i < 200 && !stop; ++i) {
        try {
          f.transport->send(Bytes(100'000, 1), WebRTCChannelKind::control);
        } catch (const Error<WebRTCTransportError>&) {
          // Once the transport is closed a send throws, which is the normal end of this loop. An
          // exception leaving the thread function would terminate the process.
          break;
        }
      }
    });
    std::thread frames([&] {
      auto frame = PixelBuffer::makeNV12(32, 32);
      for (int i = 0; i < 200 && !stop; ++i) f.transport->pushVideoFrame(frame, i);
    });
    f.pc->emitMessage(control, bytesFromString("ping"));
    // Called while both threads may be inside the transport; the stop flag is raised only
    // afterwards, so that the calls really overlap.
    f.transport->close();
    stop = true;
    // Both threads use the fixture by reference and must have ended before it is destroyed at the
    // end of the round.
    sender.join();
    frames.join();
    EXPECT_EQ(f.transport->currentState(), TS::closed);
  }
}

// Owners point callbacks at themselves and go right after letting go of the transport,
// while deliveries (and stack events) are still in flight on other threads.
TEST(WebRTCPeerTransport, NoCallbackRunsOnceTheOwnersLetGo) {
  struct Target {
    std::atomic<bool> alive{true};
    std::atomic<int> calls{0};
    std::atomic<int> lateCalls{0};
    // The flag is read on entry, so a callback that began before the release is not counted as
    // late, while one that begins after it is.
    void hit() {
      if (!alive) ++lateCalls;
      ++calls;
      std::this_thread::sleep_for(20us);  // widens the window a late delivery needs
    }
  };
  // Bounds the test on slow machines: rounds stop after 20 s even if 200 have not been reached.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int lateRounds = 0;
  std::vector<std::shared_ptr<Target>> targets;  // kept, so a late call is counted, not a crash
  for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round) {
    auto stack = std::make_shared<FakeWebRTCStack>();
    auto target = targets.emplace_back(std::make_shared<Target>());
    auto transport = WebRTCPeerTransport::make(WebRTCPeerRole::host, stunOnly(), stack);
    auto* t = target.get();  // raw, as an owner's `this`
    transport->onStateChange = [t](TS) { t->hit(); };
    transport->onData = [t](WebRTCChannelKind, Bytes) { t->hit(); };
    transport->onDiagnostic = [t](std::string) { t->hit(); };
    auto pc = stack->lastPeerConnection();
    auto control = pc->openRemoteDataChannel("control");
    pc->emitConnectionState(CS::connected);
    for (int i = 0; i < 20; ++i) {
      pc->emitMessage(control, bytesFromString("m"));
      pc->emitIceGatheringState(WebRTCStackIceGatheringState::gathering);
    }
    // The pause runs through 0, 30, 60 and so on up to 180 microseconds, so the release falls at
    // different points of the delivery from round to round.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 30));
    // When this returns, no callback may start any more. The flag is cleared directly afterwards,
    // as an owner would go away then, so any later call counts as late.
    transport.reset();
    target->alive = false;
    // Lets the events still queued in the stack run against the released transport, which is where
    // a late callback would show.
    stack->drain();
    std::this_thread::sleep_for(1ms);
    if (target->lateCalls > 0) ++lateRounds;
  }
  EXPECT_EQ(lateRounds, 0);
}

}  // namespace
}  // namespace tessary
