#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <gst/app/gstappsrc.h>

#include "TessaryCore/protocol/WireMessage.hpp"
#include "platform/webrtc/GstPeerConnection.hpp"
#include "platform/webrtc/GstScreenVideoSource.hpp"
#include "platform/webrtc/GstStatisticsAdapter.hpp"
#include "tests/webrtc/WebRTCSessionSupport.hpp"

namespace tessary::testing {
namespace {

using TS = WebRTCTransportState;
using Kind = WebRTCSessionDescriptionPayload::Kind;

bool isType(const Json& m, const char* type) { return m.value("type", "") == type; }

ICEConfigurationPayload namespaceSTUN() { return {{{{"stun:" + netnsAddress() + ":3478"}, {}, {}, {}}}, {}}; }

// The SDP without its m-sections of `media` (and their mids in the BUNDLE group).
std::string withoutSection(const std::string& sdp, const std::string& media) {
  std::vector<std::string> sections;
  std::size_t at = 0;
  for (;;) {
    auto next = sdp.find("\r\nm=", at);
    if (next == std::string::npos) {
      sections.push_back(sdp.substr(at));
      break;
    }
    sections.push_back(sdp.substr(at, next + 2 - at));
    at = next + 2;
  }
  std::string out = sections[0];
  std::vector<std::string> droppedMids;
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (sections[i].starts_with("m=" + media)) {
      auto mid = sections[i].find("a=mid:");
      if (mid != std::string::npos)
        droppedMids.push_back(sections[i].substr(mid + 6, sections[i].find("\r\n", mid) - mid - 6));
      continue;
    }
    out += sections[i];
  }
  for (const auto& mid : droppedMids) {
    auto group = out.find("a=group:BUNDLE");
    if (group == std::string::npos) break;
    auto end = out.find("\r\n", group);
    std::string line = out.substr(group, end - group);
    auto pos = line.find(" " + mid);
    if (pos != std::string::npos) line.erase(pos, mid.size() + 1);
    out.replace(group, end - group, line);
  }
  return out;
}

// A client and a host transport of this process, signalled directly.
struct LinkedPair {
  explicit LinkedPair(std::shared_ptr<GstWebRTCStack> s) : stack(std::move(s)) {
    host = WebRTCPeerTransport::make(WebRTCPeerRole::host, namespaceSTUN(), stack);
    hostConnection = stack->lastPeerConnection();
    client = WebRTCPeerTransport::make(WebRTCPeerRole::client, namespaceSTUN(), stack);
    std::weak_ptr<WebRTCPeerTransport> h = host, c = client;
    client->onLocalDescription = [h, this](WebRTCLocalDescriptionResult r) {
      auto* offer = std::get_if<WebRTCSessionDescriptionPayload>(&r);
      auto t = h.lock();
      if (!offer || !t) return;
      t->applyRemoteDescription(*offer, [this](auto error) {
        std::lock_guard guard(mutex);
        hostApplied = !error;
        changed.notify_all();
      });
    };
    host->onLocalDescription = [c](WebRTCLocalDescriptionResult r) {
      auto* answer = std::get_if<WebRTCSessionDescriptionPayload>(&r);
      if (auto t = c.lock(); answer && t) t->applyRemoteDescription(*answer);
    };
    // Candidates wait until their receiver has the other side's description.
    client->onLocalCandidate = [this](WebRTCIceCandidatePayload p) { relay(host, p, true); };
    host->onLocalCandidate = [this](WebRTCIceCandidatePayload p) { relay(client, p, false); };
    for (auto* t : {&host, &client}) {
      const bool isHost = t == &host;
      (*t)->onStateChange = [this, isHost](TS s) {
        std::lock_guard guard(mutex);
        (isHost ? hostStates : clientStates).push_back(s);
        changed.notify_all();
      };
    }
    client->onRemoteVideoFrame = [this](WebRTCRemoteVideoSize size) {
      std::lock_guard guard(mutex);
      lastFrame = size;
      ++frames;
      changed.notify_all();
    };
  }
  void relay(std::shared_ptr<WebRTCPeerTransport>& to, WebRTCIceCandidatePayload p, bool toHost) {
    std::lock_guard threadsGuard(threadsMutex);
    if (closing) return;
    relays.emplace_back([this, weak = std::weak_ptr<WebRTCPeerTransport>(to), p, toHost] {
      {
        std::unique_lock guard(mutex);
        if (toHost) changed.wait_for(guard, 5s, [&] { return hostApplied; });
      }
      if (!toHost) std::this_thread::sleep_for(200ms);  // the answer is applied by then
      if (auto t = weak.lock()) t->addRemoteCandidate(p);
    });
  }
  ~LinkedPair() {
    for (auto* t : {&host, &client})
      if (*t) (*t)->close();
    releaseAndWait(host);
    releaseAndWait(client);
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(threadsMutex);
      closing = true;  // callbacks still running start no more relays
      threads.swap(relays);
    }
    for (auto& t : threads) t.join();
  }
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, limit, pred);
  }
  bool connected(const std::vector<TS>& states) {
    return !states.empty() && states.back() == TS::connected;
  }

  std::shared_ptr<GstWebRTCStack> stack;
  std::shared_ptr<WebRTCPeerTransport> host, client;
  std::shared_ptr<GstPeerConnection> hostConnection;
  std::mutex mutex, threadsMutex;
  std::vector<std::thread> relays;
  bool closing = false;
  std::condition_variable changed;
  bool hostApplied = false;
  std::vector<TS> hostStates, clientStates;
  WebRTCRemoteVideoSize lastFrame;
  long frames = 0;
};

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int openDescriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

// A session that ends gives back what it took: thirty streaming sessions in a row end
// with the memory, descriptors and threads of the first.
TEST(WebRTCStack, SessionsInARowLeaveNothingBehind) {
  TESSARY_REQUIRE_WEBRTC_NETWORK();
  auto stack = GstWebRTCStack::make();
  long afterFirst = 0;
  int descriptorsAfterFirst = 0, threadsAfterFirst = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    {
      LinkedPair pair(stack);
      pair.client->createOffer();
      FrameFeeder feeder([&](PixelBufferRef f, std::int64_t t) { pair.host->pushVideoFrame(std::move(f), t); }, 1280,
                         720);
      ASSERT_TRUE(pair.waitFor([&] { return pair.frames >= 10; }, 20s));
    }
    GstTeardown::drain();
    // Threads of the last session may still be on their way out.
    for (int i = 0; i < 100 && round > 0 && threadCount() > threadsAfterFirst; ++i) std::this_thread::sleep_for(20ms);
    if (round == 0) {
      afterFirst = residentKiB();
      descriptorsAfterFirst = openDescriptors();
      threadsAfterFirst = threadCount();
    }
  }
  const long after = residentKiB();
  std::cout << "resident after the first session: " << afterFirst / 1024 << " MiB, after 30: " << after / 1024
            << " MiB\n";
  EXPECT_LE(after, afterFirst + 24 * 1024);
  EXPECT_LE(openDescriptors(), descriptorsAfterFirst);
  EXPECT_LE(threadCount(), threadsAfterFirst);
}

TEST(WebRTCStack, HostAgainstOurClientInAnotherProcess) {
  TESSARY_REQUIRE_WEBRTC_NETWORK();
  auto stack = GstWebRTCStack::make();
  auto peer = WebRTCTestPeer::ourClient({{"iceServers", Json::array({{{"urls", {"stun:" + netnsAddress() + ":3478"}}}})}});
  auto offer = peer->waitFor([](const Json& m) { return isType(m, "offer") || isType(m, "error"); });
  ASSERT_TRUE(offer && isType(*offer, "offer")) << (offer ? offer->dump() : "none") << peer->log();
  HostSession host(stack, *peer);
  host.answer(*offer);
  FrameFeeder feeder([&](PixelBufferRef f, std::int64_t t) { host.transport->pushVideoFrame(std::move(f), t); }, 1280,
                     720);
  ASSERT_TRUE(host.waitFor([&] { return host.connectedAt.has_value(); }, 20s)) << host.report() << peer->log();
  ASSERT_TRUE(peer->waitFor([](const Json& m) { return isType(m, "state") && m["state"] == "connected"; }, 20s))
      << host.report();

  // The observer sees the screen's frames at their size.
  auto frame = peer->waitFor([](const Json& m) { return isType(m, "frame"); }, 20s);
  ASSERT_TRUE(frame) << host.report() << peer->log();
  EXPECT_EQ(frame->at("width"), 1280.0);
  EXPECT_EQ(frame->at("height"), 720.0);

  // Ping on control, answered with pong on control.
  const auto ping = WireMessage::withRawPayload(WireMessageKind::ping, {});
  peer->send({{"type", "send"}, {"channel", "control"}, {"text", ProtocolCoding::encodeString(ping)}});
  ASSERT_TRUE(host.waitFor([&] { return !host.data.empty(); }, 10s)) << host.report();
  WireMessage received;
  {
    std::lock_guard guard(host.mutex);
    ASSERT_EQ(host.data[0].first, WebRTCChannelKind::control);
    received = ProtocolCoding::decode<WireMessage>(host.data[0].second);
  }
  EXPECT_EQ(received.kind, WireMessageKind::ping);
  const auto pong = WireMessage::withRawPayload(WireMessageKind::pong, {});
  ASSERT_TRUE(host.transport->send(ProtocolCoding::encode(pong), WebRTCChannelKind::control));
  auto reply = peer->waitFor([](const Json& m) { return isType(m, "message") && m["channel"] == "control"; }, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ProtocolCoding::decode<WireMessage>(reply->at("text").get<std::string>()).kind, WireMessageKind::pong);

  // Our client asks for no congestion feedback: the sender keeps the route's rate, which
  // the direct route's first reading lifts to the profile's.
  ASSERT_EQ(offer->at("sdp").get<std::string>().find("transport-wide-cc"), std::string::npos);
  auto pc = stack->lastPeerConnection();
  bool atRouteRate = false;
  for (int i = 0; i < 100 && !atRouteRate; ++i) {
    atRouteRate = pc->encoderBitrateKbps() == 6000u;
    if (!atRouteRate) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(atRouteRate) << pc->encoderBitrateKbps();
}

TEST(WebRTCStack, OfferWithoutVideoGetsNoAnswer) {
  TESSARY_REQUIRE_WEBRTC_NETWORK();
  auto stack = GstWebRTCStack::make();
  auto offerer = WebRTCPeerTransport::make(WebRTCPeerRole::client, namespaceSTUN(), stack);
  std::promise<std::string> offered;
  offerer->onLocalDescription = [&offered](WebRTCLocalDescriptionResult r) {
    if (auto* p = std::get_if<WebRTCSessionDescriptionPayload>(&r)) offered.set_value(p->sdp);
  };
  offerer->createOffer();
  auto future = offered.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto dataOnly = withoutSection(future.get(), "video");
  ASSERT_EQ(dataOnly.find("m=video"), std::string::npos);

  auto host = WebRTCPeerTransport::make(WebRTCPeerRole::host, namespaceSTUN(), stack);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> results;
  std::optional<bool> completedOK;
  host->onLocalDescription = [&](WebRTCLocalDescriptionResult r) {
    std::lock_guard guard(mutex);
    results.push_back(std::holds_alternative<WebRTCSessionDescriptionPayload>(r)
                          ? "answer"
                          : std::get<Error<WebRTCTransportError>>(r).description());
    changed.notify_all();
  };
  host->applyRemoteDescription(WebRTCSessionDescriptionPayload::make(Kind::offer, dataOnly), [&](auto error) {
    std::lock_guard guard(mutex);
    completedOK = !error;
    changed.notify_all();
  });
  std::unique_lock guard(mutex);
  ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return !results.empty(); }));
  changed.wait_for(guard, 500ms, [&] { return results.size() > 1; });  // no answer follows
  EXPECT_EQ(results, std::vector<std::string>{"The iPhone offer did not contain a screen receiver"});
  EXPECT_EQ(completedOK, true);  // the description itself applied
  guard.unlock();
  for (auto* t : {&host, &offerer}) {
    (*t)->close();
    releaseAndWait(*t);
  }
}

TEST(WebRTCStack, AnswerWithAnotherMediaLineCountFailsWithTheStacksText) {
  TESSARY_REQUIRE_WEBRTC_NETWORK();
  auto stack = GstWebRTCStack::make();
  LinkedPair pair(stack);
  // Stop the real answer from reaching the client: a cut-down one goes instead.
  std::promise<std::string> answered;
  pair.host->onLocalDescription = [&answered](WebRTCLocalDescriptionResult r) {
    if (auto* p = std::get_if<WebRTCSessionDescriptionPayload>(&r)) answered.set_value(p->sdp);
  };
  std::mutex mutex;
  std::vector<std::string> clientFailures;
  std::promise<std::string> completion;
  auto clientForward = pair.client->onLocalDescription.get();
  pair.client->onLocalDescription = [&](WebRTCLocalDescriptionResult r) {
    if (auto* e = std::get_if<Error<WebRTCTransportError>>(&r)) {
      std::lock_guard guard(mutex);
      clientFailures.push_back(e->description());
      return;
    }
    clientForward(r);
  };
  pair.client->createOffer();
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto cut = withoutSection(future.get(), "application");
  pair.client->applyRemoteDescription(WebRTCSessionDescriptionPayload::make(Kind::answer, cut),
                                      [&completion](auto error) {
                                        completion.set_value(error ? error->description() : "");
                                      });
  auto text = completion.get_future();
  ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
  const auto failure = text.get();
  EXPECT_FALSE(failure.empty());
  EXPECT_NE(failure, "The session description was not applied");  // webrtcbin's own words
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(clientFailures, std::vector<std::string>{failure});
  }
  for (auto* t : {&pair.host, &pair.client}) {
    (*t)->close();
    releaseAndWait(*t);
  }
}

TEST(WebRTCStack, BadCandidatesFailTheTransport) {
  TESSARY_REQUIRE_WEBRTC_NETWORK();
  auto stack = GstWebRTCStack::make();
  const std::pair<const char*, WebRTCIceCandidatePayload> cases[] = {
      {"garbage", {"garbage garbage", "0", 0}},
      {"port out of range", {"candidate:1 1 udp 2122260223 10.233.0.9 70000 typ host", "0", 0}},
      {"m-line out of range", {"candidate:1 1 udp 2122260223 10.233.0.9 5000 typ host", std::nullopt, 9}},
      {"unknown mid", {"candidate:1 1 udp 2122260223 10.233.0.9 5000 typ host", "nine", 0}},
  };
  for (const auto& [name, candidate] : cases) {
    SCOPED_TRACE(name);
    LinkedPair pair(stack);
    pair.client->onLocalCandidate = nullptr;
    pair.client->createOffer();
    ASSERT_TRUE(pair.waitFor([&] { return pair.hostApplied; }, 10s));
    std::promise<std::string> outcome;
    pair.host->addRemoteCandidate(candidate, [&outcome](auto error) { outcome.set_value(error ? error->description() : ""); });
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(f.get().empty());
    EXPECT_EQ(pair.host->currentState(), TS::failed);
  }
}

TEST(WebRTCStack, ClosingDuringNegotiationAndTwiceManyRounds) {
  TESSARY_REQUIRE_WEBRTC_NETWORK();
  auto stack = GstWebRTCStack::make();
  for (int round = 0; round < 12; ++round) {
    LinkedPair pair(stack);
    pair.client->createOffer();
    // Close at a different point of the negotiation each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 15));
    pair.host->close();
    pair.client->close();
    pair.host->close();
    pair.client->close();
    EXPECT_EQ(pair.host->currentState(), TS::closed);
    EXPECT_EQ(pair.client->currentState(), TS::closed);
  }
  GstTeardown::drain();
}

TEST(WebRTCStack, LastReferenceDroppedOnAGStreamerThread) {
  TESSARY_REQUIRE_WEBRTC_NETWORK();
  auto stack = GstWebRTCStack::make();
  for (int round = 0; round < 3; ++round) {
    auto pair = std::make_unique<LinkedPair>(stack);
    pair->client->createOffer();
    std::weak_ptr<WebRTCPeerTransport> weakHost = pair->host;
    FrameFeeder feeder(
        [weakHost](PixelBufferRef f, std::int64_t t) {
          if (auto h = weakHost.lock()) h->pushVideoFrame(std::move(f), t);
        },
        640, 360);
    ASSERT_TRUE(pair->waitFor([&] { return pair->frames > 0; }, 20s)) << "no frame reached the client";
    // Hand the client's only reference to a probe on the host's encoder thread.
    auto* pipeline = pair->hostConnection->pipeline();
    GstElement* pay = nullptr;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&item));
      if (g_str_has_prefix(GST_OBJECT_NAME(e), "rtph264pay")) pay = GST_ELEMENT(gst_object_ref(e));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    ASSERT_TRUE(pay);
    struct Holder {
      std::shared_ptr<WebRTCPeerTransport> host, client;
      std::atomic<bool> dropped{false};
    };
    auto* holder = new Holder{std::move(pair->host), std::move(pair->client)};
    GstPad* src = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(
        src, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
          auto* h = static_cast<Holder*>(data);
          if (!h->dropped.exchange(true)) {
            h->client.reset();
            h->host.reset();  // the pipeline this thread belongs to goes with it
          }
          return GST_PAD_PROBE_REMOVE;
        },
        holder, nullptr);
    gst_object_unref(src);
    gst_object_unref(pay);
    pair->hostConnection.reset();
    for (int i = 0; i < 100 && !holder->dropped; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(holder->dropped.load());
    GstTeardown::drain();
    delete holder;
    pair.reset();
  }
  GstTeardown::drain();
}

TEST(WebRTCStack, StatisticsAdapterReadsWebrtcbinsReport) {
  // The shape webrtcbin 1.22 gives: no bytes on the pair, the pair's candidate ids swapped.
  GstStructure* reply = gst_structure_new_empty("application/x-webrtc-stats");
  auto add = [&](const char* id, GstStructure* s) {
    gst_structure_set(s, "id", G_TYPE_STRING, id, NULL);
    gst_structure_set(reply, id, GST_TYPE_STRUCTURE, s, NULL);
    gst_structure_free(s);
  };
  add("transport_1", gst_structure_new("transport", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_TRANSPORT,
                                       "selected-candidate-pair-id", G_TYPE_STRING, "pair_1", NULL));
  add("pair_1", gst_structure_new("candidate-pair", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_CANDIDATE_PAIR,
                                  "local-candidate-id", G_TYPE_STRING, "remote_9", "remote-candidate-id", G_TYPE_STRING,
                                  "local_3", NULL));
  add("local_3", gst_structure_new("local", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_LOCAL_CANDIDATE,
                                   "candidate-type", G_TYPE_STRING, "host", "protocol", G_TYPE_STRING, "udp", NULL));
  add("remote_9", gst_structure_new("remote", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_REMOTE_CANDIDATE,
                                    "candidate-type", G_TYPE_STRING, "relay", "protocol", G_TYPE_STRING, "udp",
                                    "relay-protocol", G_TYPE_STRING, "tcp", NULL));
  add("out_1", gst_structure_new("out", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_OUTBOUND_RTP, "bytes-sent",
                                 G_TYPE_UINT64, static_cast<guint64>(5000), NULL));
  add("rin_1", gst_structure_new("rin", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_REMOTE_INBOUND_RTP,
                                 "round-trip-time", G_TYPE_DOUBLE, 0.0304, NULL));
  auto report = GstStatisticsAdapter::adapt(reply, 700, 300);
  gst_structure_free(reply);
  auto metrics = WebRTCPeerTransport::connectionMetrics(report, Date{1});
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->route, WebRTCConnectionRoute::relay);
  EXPECT_EQ(metrics->transportProtocol, "tcp");  // the remote relay's protocol
  EXPECT_EQ(metrics->bytesSent, 5700u);
  EXPECT_EQ(metrics->bytesReceived, 300u);
  EXPECT_EQ(metrics->currentRoundTripTimeMilliseconds, 30);
  EXPECT_EQ(metrics->routeLabel(), "TURN/TCP");
  // Without any pair there is no reading.
  EXPECT_FALSE(WebRTCPeerTransport::connectionMetrics(GstStatisticsAdapter::adapt(nullptr, 1, 1), Date{1}));
}

TEST(WebRTCStack, ScreenSizeAndServerForms) {
  using S = GstScreenVideoSource::Size;
  const std::pair<S, S> sizes[] = {{{3840, 2160}, {1920, 1080}}, {{2560, 1600}, {1728, 1080}},
                                   {{1280, 720}, {1280, 720}},   {{5120, 1440}, {1920, 540}},
                                   {{1366, 768}, {1366, 768}},   {{1081, 3001}, {388, 1080}}};
  for (const auto& [in, out] : sizes) EXPECT_EQ(GstScreenVideoSource::fitted(in, {1920, 1080}), out) << in.width;
  EXPECT_EQ(GstWebRTCStack::stunServerURI("stun:stun.example.net:3478"), "stun://stun.example.net:3478");
  EXPECT_EQ(GstWebRTCStack::stunServerURI("stun:10.0.0.1"), "stun://10.0.0.1:3478");
  EXPECT_EQ(GstWebRTCStack::stunServerURI("stun:[fd00::1]:19302"), "stun://[fd00::1]:19302");
  EXPECT_FALSE(GstWebRTCStack::stunServerURI("turn:x:1"));
  EXPECT_FALSE(GstWebRTCStack::stunServerURI("stun:a@b:1"));
  ICETransportServer turn{{"turn:t.example.net:3478?transport=udp"}, "us er", "p@ss:w/rd", {}};
  EXPECT_EQ(GstWebRTCStack::turnServerURI(turn, turn.urls[0]),
            "turn://us%20er:p%40ss%3Aw%2Frd@t.example.net:3478?transport=udp");
  EXPECT_FALSE(GstWebRTCStack::turnServerURI(ICETransportServer{{"turn:t:1"}, {}, {}, {}}, "turn:t:1"));
}

}  // namespace
}  // namespace tessary::testing

namespace tessary::testing {
namespace {

// appsrc ! identity (slow, standing in for a lagging encoder) ! fakesink, fed by the screen source.
struct SlowBranch {
  explicit SlowBranch(int sleepMicroseconds) {
    gst_init(nullptr, nullptr);
    pipeline = gst_pipeline_new(nullptr);
    appsrc = gst_element_factory_make("appsrc", nullptr);
    GstElement* scale = gst_element_factory_make("capsfilter", nullptr);
    GstElement* slow = gst_element_factory_make("identity", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE,
                 "max-buffers", static_cast<guint64>(1), NULL);
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
    g_object_set(slow, "sleep-time", static_cast<guint>(sleepMicroseconds), NULL);
    g_object_set(sink, "sync", FALSE, NULL);
    gst_bin_add_many(GST_BIN(pipeline), appsrc, scale, slow, sink, NULL);
    gst_element_link_many(appsrc, scale, slow, sink, NULL);
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto* self = static_cast<SlowBranch*>(data);
          GstMapInfo map;
          GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
          if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            std::lock_guard guard(self->mutex);
            self->seen.push_back(map.data);
            gst_buffer_unmap(buffer, &map);
          }
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_object_unref(pad);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    source.attach(appsrc, scale);
  }
  ~SlowBranch() {
    source.detach();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    GstTeardown::drain();
  }
  GstElement* pipeline;
  GstElement* appsrc;
  GstScreenVideoSource source;
  std::mutex mutex;
  std::vector<const void*> seen;
};

TEST(WebRTCStack, ScreenFramesAreWrappedAndDroppedWhenTheEncoderLags) {
  SlowBranch branch(200'000);  // 5 frames per second downstream
  std::vector<PixelBufferRef> pushed;
  for (int i = 0; i < 30; ++i) {
    auto frame = PixelBuffer::makeNV12(320, 240);
    pushed.push_back(frame);
    branch.source.capturedFrame(frame, i * 40'000'000LL);  // 25 fps: none skipped for pacing
    std::this_thread::sleep_for(40ms);
    // Never more than one frame waits.
    EXPECT_LE(gst_app_src_get_current_level_buffers(GST_APP_SRC(branch.appsrc)), 1u);
  }
  std::this_thread::sleep_for(450ms);
  EXPECT_GT(branch.source.framesDropped(), 15u);
  EXPECT_GT(branch.source.framesPushed(), 3u);
  std::lock_guard guard(branch.mutex);
  ASSERT_FALSE(branch.seen.empty());
  // The waiting frame gave way to newer ones: the last one captured is the last one sent.
  EXPECT_EQ(branch.seen.back(), pushed.back()->luma());
  // What reached the sink is the capture's own memory.
  for (const void* data : branch.seen) {
    bool ours = false;
    for (const auto& f : pushed) ours = ours || data == f->luma();
    EXPECT_TRUE(ours);
  }
}

TEST(WebRTCStack, TheNewestFrameOfABurstIsSentAndAStillScreenRepeatsIt) {
  SlowBranch branch(0);
  // Frames sent since `from` (an index into what the sink saw) that are `f`; frames of
  // earlier rounds are kept alive, so no address is reused.
  std::vector<PixelBufferRef> keep;
  auto seenSince = [&](std::size_t from, const PixelBufferRef& f) {
    std::lock_guard guard(branch.mutex);
    return std::count(branch.seen.begin() + static_cast<std::ptrdiff_t>(std::min(from, branch.seen.size())),
                      branch.seen.end(), static_cast<const void*>(f->luma()));
  };
  auto seenSoFar = [&] {
    std::lock_guard guard(branch.mutex);
    return branch.seen.size();
  };
  auto waitUntil = [&](auto pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    return pred();
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto start = seenSoFar();
    // A burst faster than the frame rate: its last frame comes too soon, yet it is sent.
    std::vector<PixelBufferRef> burst;
    const std::int64_t base = (round + 1) * 1'000'000'000LL;
    for (int i = 0; i < 3; ++i) {
      burst.push_back(PixelBuffer::makeNV12(64, 64));
      keep.push_back(burst.back());
      branch.source.capturedFrame(burst.back(), base + i * 5'000'000LL);
    }
    EXPECT_TRUE(waitUntil([&] { return seenSince(start, burst.back()) >= 1; }, 200ms));
    EXPECT_EQ(seenSince(start, burst[1]), 0);
    // Asked for a key frame on a still screen, the source sends its newest frame again.
    const auto before = seenSince(start, burst.back());
    branch.source.keyFrameRequested();
    EXPECT_TRUE(waitUntil([&] { return seenSince(start, burst.back()) > before; }, 100ms));
  }
  // Left alone, the newest frame goes again every repeat interval for a while, and
  // nothing else does.
  auto last = PixelBuffer::makeNV12(64, 64);
  const auto start = seenSoFar();
  const auto repeatedBefore = branch.source.framesRepeated();
  branch.source.capturedFrame(last, 100'000'000'000LL);
  std::this_thread::sleep_for(GstScreenVideoSource::repeatFor + GstScreenVideoSource::repeatInterval * 2);
  const auto repeats = GstScreenVideoSource::repeatFor / GstScreenVideoSource::repeatInterval;
  EXPECT_EQ(seenSince(start, last), 1 + repeats);
  EXPECT_EQ(static_cast<std::size_t>(seenSince(start, last)), seenSoFar() - start);
  EXPECT_EQ(branch.source.framesRepeated() - repeatedBefore, static_cast<std::uint64_t>(repeats));
}

TEST(WebRTCStack, TheFirstFrameOfAStillScreenIsRepeatedToo) {
  SlowBranch branch(0);
  auto only = PixelBuffer::makeNV12(64, 64);
  branch.source.capturedFrame(only, 0);
  std::this_thread::sleep_for(GstScreenVideoSource::repeatFor + GstScreenVideoSource::repeatInterval * 2);
  const auto sent = 1 + GstScreenVideoSource::repeatFor / GstScreenVideoSource::repeatInterval;
  std::lock_guard guard(branch.mutex);
  EXPECT_EQ(std::count(branch.seen.begin(), branch.seen.end(), static_cast<const void*>(only->luma())), sent);
  EXPECT_EQ(branch.seen.size(), static_cast<std::size_t>(sent));
}

TEST(WebRTCStack, AStoppedCaptureRepeatsNothingAndAnswersNoKeyFrameRequest) {
  SlowBranch branch(0);
  auto first = PixelBuffer::makeNV12(64, 64);  // kept, so no later frame reuses its memory
  branch.source.capturedFrame(first, 0);
  std::this_thread::sleep_for(50ms);
  branch.source.captureStopped();
  branch.source.keyFrameRequested();
  std::this_thread::sleep_for(GstScreenVideoSource::repeatInterval * 2);
  {
    std::lock_guard guard(branch.mutex);
    EXPECT_EQ(branch.seen.size(), 1u);
  }
  // The next frame starts it all again.
  auto next = PixelBuffer::makeNV12(64, 64);
  branch.source.capturedFrame(next, 1'000'000'000);
  std::this_thread::sleep_for(50ms);
  branch.source.keyFrameRequested();
  std::this_thread::sleep_for(100ms);
  std::lock_guard guard(branch.mutex);
  EXPECT_EQ(std::count(branch.seen.begin(), branch.seen.end(), static_cast<const void*>(next->luma())), 2);
}

TEST(WebRTCStack, ScreenFramesArePacedToThirtyPerSecond) {
  SlowBranch branch(0);
  auto frame = PixelBuffer::makeNV12(64, 64);
  for (int i = 0; i < 120; ++i) {  // 2 s of frames at 60 fps
    branch.source.capturedFrame(frame, i * 16'666'667LL);
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_NEAR(static_cast<double>(branch.source.framesPushed()), 60.0, 3.0);
}

}  // namespace
}  // namespace tessary::testing
