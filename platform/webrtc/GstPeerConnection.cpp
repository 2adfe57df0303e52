/*
 * Runs one WebRTC session on a webrtcbin element. Calls go to webrtcbin directly, while its
 * signals and promise replies arrive on GStreamer's threads and are posted to a serial queue,
 * where observer and completions are called. For a host, applying the remote offer makes one
 * transceiver per m-line, and setting one to send builds the screen branch, whose bitrate a timer
 * then steers from congestion feedback. For a client, a new source pad gets a decoding branch.
 * mutex_ guards the state these threads share, and once closed_ is set, queued tasks are dropped.
 */
#include "platform/webrtc/GstPeerConnection.hpp"

#include <malloc.h>

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>

#include <cstring>

#include "platform/webrtc/GstMediaObjects.hpp"
#include "platform/webrtc/GstStatisticsAdapter.hpp"
#include "platform/webrtc/GstTeardown.hpp"
#include "platform/webrtc/GstWebRTCStack.hpp"

namespace tessary {

namespace {

// x264enc's rate when no cap applies: the direct route's stream profile.
constexpr unsigned kUncappedKbps = 6'000;
constexpr const char* kTransportWideCCURI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The id the offer's m-line gives the transport-wide sequence number extension.
std::optional<int> transportWideCCExtension(const std::string& sdpText, int mediaLineIndex) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdpText.c_str(), &message) != GST_SDP_OK || !message) return std::nullopt;
  std::optional<int> id;
  // An index outside the SDP gives no id, and the caller then goes on without congestion feedback.
  if (mediaLineIndex >= 0 && static_cast<guint>(mediaLineIndex) < gst_sdp_message_medias_len(message)) {
    const GstSDPMedia* media = gst_sdp_message_get_media(message, static_cast<guint>(mediaLineIndex));
    for (guint i = 0; i < gst_sdp_media_attributes_len(media) && !id; ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      if (!a->key || std::strcmp(a->key, "extmap") != 0 || !a->value) continue;
      int n = 0;
      char uri[256] = {};
      // The width 255 leaves room for the terminating zero. A value of "3" followed by the URI
      // gives 3; ids outside 1 to 14 do not fit the one-byte RTP header extension form and are
      // passed over.
      if (std::sscanf(a->value, "%d %255s", &n, uri) == 2 && std::strcmp(uri, kTransportWideCCURI) == 0 && n >= 1 &&
          n <= 14)
        id = n;
    }
  }
  gst_sdp_message_free(message);
  return id;
}

}  // namespace

// A token bucket for the retransmission stream, filled at a share of the sender's rate.
struct GstRetransmissionBudget {
  static constexpr std::int64_t minimumBitrate = 64'000;
  // In bits per second. Written by applyRateLocked and read on a streaming thread; being atomic,
  // it spares the probe the connection's lock.
  std::atomic<std::int64_t> bitrate{minimumBitrate};
  // The SSRC of the original media, set by attachScreenBranch before the probe can exist. Any
  // other SSRC counts as a retransmission.
  std::atomic<guint32> mediaSSRC{0};
  std::mutex mutex;
  double tokens = 0;  // bytes
  std::optional<std::chrono::steady_clock::time_point> last;

  // True when a retransmitted packet of `bytes` may go now.
  bool take(std::size_t bytes) {
    std::lock_guard guard(mutex);
    const auto now = std::chrono::steady_clock::now();
    const double rate = static_cast<double>(bitrate.load()) / 8;
    // At 1,500,000 bit/s the rate is 187,500 bytes per second and the depth 37,500 bytes. At the
    // minimum of 64,000 bit/s a fifth would be 1,600 bytes, so the floor of 3,000 keeps room for a
    // full-size packet.
    const double depth = std::max(rate / 5, 3000.0);  // 200 ms worth
    // The first packet finds a full bucket; later ones add what the time since the last call
    // earned, up to the depth.
    if (last) tokens = std::min(depth, tokens + rate * std::chrono::duration<double>(now - *last).count());
    else tokens = depth;
    last = now;
    // A refused packet spends nothing, so a smaller one right after it may still pass.
    if (tokens < static_cast<double>(bytes)) return false;
    tokens -= static_cast<double>(bytes);
    return true;
  }

  // Runs on the streaming thread for each buffer leaving rtprtxsend. Original media and
  // retransmissions share that pad, so the SSRC tells them apart: media passes at no cost and only
  // retransmissions draw on the budget. A buffer that cannot be read as RTP passes too.
  static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& budget = **static_cast<std::shared_ptr<GstRetransmissionBudget>*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
    const bool retransmission = gst_rtp_buffer_get_ssrc(&rtp) != budget.mediaSSRC.load();
    // The header is unmapped before the verdict, so that each way out leaves the buffer unmapped.
    gst_rtp_buffer_unmap(&rtp);
    if (!retransmission) return GST_PAD_PROBE_OK;
    return budget.take(gst_buffer_get_size(buffer)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  }
};

namespace {

// User data for one webrtcbin handler, freed with its closure. It is weak because the connection
// holds webrtcbin: a strong pointer would close a cycle and neither would be released.
struct WeakConnection {
  std::weak_ptr<GstPeerConnection> weak;
  static void destroy(gpointer data, GClosure*) { delete static_cast<WeakConnection*>(data); }
};

// This and the two mappings below have no default case, so the compiler can point out an
// enumerator without a case; a value outside the list ends up as other.
WebRTCStackConnectionState mapConnection(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return WebRTCStackConnectionState::newState;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return WebRTCStackConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return WebRTCStackConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return WebRTCStackConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return WebRTCStackConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return WebRTCStackConnectionState::closed;
  }
  return WebRTCStackConnectionState::other;
}

WebRTCStackIceConnectionState mapIce(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return WebRTCStackIceConnectionState::newState;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return WebRTCStackIceConnectionState::checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return WebRTCStackIceConnectionState::connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return WebRTCStackIceConnectionState::completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return WebRTCStackIceConnectionState::failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return WebRTCStackIceConnectionState::disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return WebRTCStackIceConnectionState::closed;
  }
  return WebRTCStackIceConnectionState::other;
}

WebRTCStackIceGatheringState mapGathering(GstWebRTCICEGatheringState s) {
  switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW: return WebRTCStackIceGatheringState::newState;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return WebRTCStackIceGatheringState::gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return WebRTCStackIceGatheringState::complete;
  }
  return WebRTCStackIceGatheringState::other;
}

// gst_structure_get hands out a copy of the error, which is freed here once its message is taken.
// Without a reply, an error or a message, the fallback text is used.
std::string promiseError(const GstStructure* reply, const char* fallback) {
  if (!reply) return fallback;
  GError* error = nullptr;
  if (gst_structure_get(reply, "error", G_TYPE_ERROR, &error, NULL) && error) {
    std::string text = error->message ? error->message : fallback;
    g_error_free(error);
    return text;
  }
  return fallback;
}

// A promise whose reply is copied and handed to `done` on the connection's queue.
GstPromise* promiseToQueue(std::weak_ptr<GstPeerConnection> weak,
                           std::function<void(GstPeerConnection&, GstPromiseResult, GstStructure*)> done) {
  struct Context {
    std::weak_ptr<GstPeerConnection> weak;
    std::function<void(GstPeerConnection&, GstPromiseResult, GstStructure*)> done;
  };
  // The promise owns the context and deletes it through the destroy notify, so a caller only drops
  // its own reference to the promise after emitting the signal.
  auto* context = new Context{std::move(weak), std::move(done)};
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* c = static_cast<Context*>(data);
        // The change function runs once the promise is settled, so this wait returns at once and
        // only fetches the outcome.
        const GstPromiseResult result = gst_promise_wait(promise);
        // The reply belongs to the promise and must be copied before this function returns. An
        // interrupted or expired promise reaches `done` with a null structure.
        const GstStructure* reply = result == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
        auto self = c->weak.lock();
        // With the connection gone, `done` is not called at all; the same holds when it is closed
        // before the queued task runs. Callers must not count on a completion after close().
        if (!self) return;
        // Freed with the task, also when a closed connection drops it unrun.
        std::shared_ptr<GstStructure> copy(reply ? gst_structure_copy(reply) : nullptr, [](GstStructure* s) {
          if (s) gst_structure_free(s);
        });
        self->post([done = c->done, result, copy](GstPeerConnection& pc) { done(pc, result, copy.get()); });
      },
      context, [](gpointer data) { delete static_cast<Context*>(data); });
}

}  // namespace

std::shared_ptr<GstPeerConnection> GstPeerConnection::make(GstElement* pipeline, GstElement* webrtc,
                                                           const WebRTCStackConfiguration& configuration) {
  // The shared_ptr must exist before connectSignals(), which stores weak_from_this() in each
  // handler.
  auto pc = std::make_shared<GstPeerConnection>(Private{}, pipeline, webrtc);
  // One STUN server only (webrtcbin's form); TURN servers only as listed, which the list's
  // validation allows only when the cost policy does.
  bool stunSet = false;
  for (const auto& server : configuration.iceServers) {
    for (const auto& url : server.urls) {
      if (!stunSet)
        if (auto stun = GstWebRTCStack::stunServerURI(url)) {
          // The first URL that converts to a STUN address wins. Later ones skip this branch and
          // are only tried as TURN.
          g_object_set(webrtc, "stun-server", stun->c_str(), NULL);
          stunSet = true;
          continue;
        }
      if (auto turn = GstWebRTCStack::turnServerURI(server, url)) {
        // The emission writes the signal's return value through its last argument, so a place for
        // it must be passed although the answer is not used.
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn->c_str(), &added);
      }
    }
  }
  pc->connectSignals();
  return pc;
}

// Takes over the caller's references to both elements; the destructor gives them back. The
// estimator starts at 6,000,000 bit/s.
GstPeerConnection::GstPeerConnection(Private, GstElement* pipeline, GstElement* webrtc)
    : pipeline_(pipeline),
      webrtc_(webrtc),
      queue_(std::make_shared<SerialQueue>("tessary.webrtc.stack")),
      estimator_(static_cast<std::int64_t>(kUncappedKbps) * 1000),
      retransmissionBudget_(std::make_shared<GstRetransmissionBudget>()) {}

GstPeerConnection::~GstPeerConnection() {
  // Stops the session if nobody has yet. close() queues its job with references of its own, so the
  // elements stay alive for it whichever of the two jobs runs first.
  close();
  auto* pipeline = pipeline_;
  auto* webrtc = webrtc_;
  GstTeardown::run([pipeline, webrtc] {
    gst_object_unref(webrtc);
    gst_object_unref(pipeline);
    // A session's many small blocks (frames, encoder, SRTP, the ICE agent) are spread over
    // the arenas of its threads; hand what they left free back to the system.
    malloc_trim(0);
  });
}

void GstPeerConnection::post(std::function<void(GstPeerConnection&)> task) {
  // The queued task holds the connection weakly, so waiting work does not prolong its life.
  std::weak_ptr<GstPeerConnection> weak = weak_from_this();
  queue_->async([weak, task = std::move(task)] {
    auto self = weak.lock();
    // Checked when the task runs, not when it is posted, so close() also cancels what was queued
    // before it. Tasks run without mutex_ held and may take it.
    if (!self || self->isClosed()) return;
    task(*self);
  });
}

std::shared_ptr<WebRTCStackObserver> GstPeerConnection::observer() const {
  std::lock_guard guard(mutex_);
  // Returns a strong pointer and releases the lock before the caller uses it, so the observer may
  // call back into the connection. Null means none is set or it has been destroyed.
  return observer_.lock();
}

bool GstPeerConnection::isClosed() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

void GstPeerConnection::setObserver(std::weak_ptr<WebRTCStackObserver> observer) {
  std::lock_guard guard(mutex_);
  observer_ = std::move(observer);
}

void GstPeerConnection::connectSignals() {
  auto connect = [&](const char* signal, GCallback callback) {
    handlers_.push_back(g_signal_connect_data(webrtc_, signal, callback, new WeakConnection{weak_from_this()},
                                              WeakConnection::destroy, GConnectFlags(0)));
  };
  // The three state notifications share one handler that carries no value: reportStates reads all
  // states afresh, so a burst of changes cannot be reported out of date.
  auto states = +[](GObject*, GParamSpec*, gpointer data) {
    if (auto self = static_cast<WeakConnection*>(data)->weak.lock())
      self->post([](GstPeerConnection& pc) { pc.reportStates(); });
  };
  connect("notify::connection-state", G_CALLBACK(states));
  connect("notify::ice-connection-state", G_CALLBACK(states));
  connect("notify::ice-gathering-state", G_CALLBACK(states));
  connect("on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
            auto self = static_cast<WeakConnection*>(data)->weak.lock();
            if (!self || !candidate) return;
            // The candidate text is copied because the signal only lends it.
            self->post([line = std::string(candidate), mline](GstPeerConnection& pc) {
              std::optional<std::string> mid;
              {
                std::lock_guard guard(pc.mutex_);
                // Looked up in the task, not in the signal handler, so a local description whose
                // reply was queued earlier has already filled the list. With none applied, or an
                // index past its end, the candidate goes out without a mid.
                if (mline < pc.localMids_.size()) mid = pc.localMids_[mline];
              }
              if (auto o = pc.observer()) o->iceCandidateGenerated(line, mid, static_cast<int>(mline));
            });
          }));
  connect("on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
            auto self = static_cast<WeakConnection*>(data)->weak.lock();
            if (!self || !channel) return;
            // Announced from inside webrtcbin's lock: wrap (signals only) and post.
            auto wrapped = GstDataChannel::make(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)), self);
            self->post([wrapped](GstPeerConnection& pc) {
              {
                std::lock_guard guard(pc.mutex_);
                // The connection's list keeps the wrapper alive, and close() closes the channels
                // it finds there.
                pc.channels_.push_back(wrapped);
              }
              auto o = pc.observer();
              if (!o) return;
              o->dataChannelOpened(wrapped);
              // A channel that opened before its handlers were connected would never fire on-open
              // for them, so its state is reported here. An observer may therefore hear of the
              // same opening twice.
              if (wrapped->isOpen()) o->dataChannelStateChanged(wrapped);
            });
          }));
  connect("pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
            auto self = static_cast<WeakConnection*>(data)->weak.lock();
            // webrtcbin adds sink pads as well, such as the one attachScreenBranch requests; only
            // source pads carry received media.
            if (!self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
            self->buildReceiveBranch(pad);
          }));
}

void GstPeerConnection::reportStates() {
  GstWebRTCPeerConnectionState connection;
  GstWebRTCICEConnectionState ice;
  GstWebRTCICEGatheringState gathering;
  g_object_get(webrtc_, "connection-state", &connection, "ice-connection-state", &ice, "ice-gathering-state",
               &gathering, NULL);
  // Called on each report while connected; watchInbound itself makes sure it starts only once.
  if (connection == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) watchInbound();
  auto c = mapConnection(connection);
  const auto i = mapIce(ice);
  const auto g = mapGathering(gathering);
  bool reportC, reportI, reportG;
  {
    std::lock_guard guard(mutex_);
    // Once checkInbound has found the peer silent, failed overrides whatever webrtcbin says.
    // Nothing here resets silent_, so the verdict is final for this connection.
    if (silent_) c = WebRTCStackConnectionState::failed;
    // Compared and stored under one lock, so each change is reported once even though a single
    // webrtcbin update can trigger several notifications.
    reportC = reportedConnection_ != c;
    reportI = reportedIce_ != i;
    reportG = reportedGathering_ != g;
    reportedConnection_ = c;
    reportedIce_ = i;
    reportedGathering_ = g;
  }
  auto o = observer();
  if (!o) return;
  // Called without the lock, with the connection state last, so that by then the observer already
  // knows the gathering and ICE states that came with it.
  if (reportG) o->iceGatheringStateChanged(g);
  if (reportI) o->iceConnectionStateChanged(i);
  if (reportC) o->connectionStateChanged(c);
}

void GstPeerConnection::watchInbound() {
  {
    std::lock_guard guard(mutex_);
    // A reconnect also leads here; the flag keeps a second set of probes and a second timer chain
    // from starting.
    if (inboundWatched_ || closed_) return;
    inboundWatched_ = true;
  }
  // Counts the start as an arrival: with the last check at 0, the checkInbound call below sees
  // fresh traffic and begins with a quiet count of zero.
  lastInbound_->store(g_get_monotonic_time());
  lastInboundCheck_ = 0;
  // Every packet of the peer leaves libnice through one of the connection's ICE sources;
  // STUN (consent checks included) stays inside libnice.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    // The sources sit deep inside webrtcbin's own bins, hence the recursive walk. Each item holds
    // a reference until the value is reset, and a bin that changes during the walk makes it start
    // over.
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        // The match is by factory name, as the instance names are webrtcbin's choice. An element
        // without a factory is skipped.
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") == 0)
          if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
            // Both probe types are needed, since packets may come singly or in lists. Each probe
            // owns its own shared_ptr to the timestamp, so a packet that arrives while the
            // connection is being destroyed still writes to live memory.
            gst_pad_add_probe(
                pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad*, GstPadProbeInfo*, gpointer data) {
                  (*static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(data))->store(g_get_monotonic_time());
                  return GST_PAD_PROBE_OK;
                },
                new std::shared_ptr<std::atomic<std::int64_t>>(lastInbound_),
                [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(data); });
            gst_object_unref(pad);
          }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
      case GST_ITERATOR_ERROR:
      case GST_ITERATOR_DONE: done = true; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  checkInbound();
}

void GstPeerConnection::checkInbound() {
  // Only silence while the screen is being sent counts: a phone receiving video reports
  // back every second, an idle one may say nothing for half a minute.
  const std::int64_t now = g_get_monotonic_time();
  // Takes and releases mutex_, so it must be read before any guard in this function.
  const std::uint64_t frames = screenFramesPushed();
  if (lastInbound_->load() > lastInboundCheck_) {
    quietSecondsWhileSending_ = 0;
  } else if (frames != framesAtLastCheck_) {
    // Without new frames the count neither grows nor resets: three quiet seconds while sending,
    // ten idle ones and two more while sending make five. Only an arriving packet sets it back to
    // zero.
    ++quietSecondsWhileSending_;
  }
  // `now` was taken before the comparison, so a packet that arrives during this check has a later
  // time and counts for the next one.
  lastInboundCheck_ = now;
  framesAtLastCheck_ = frames;
  if (quietSecondsWhileSending_ >= inboundSilenceLimit.count()) {
    // connectionState() locks mutex_ itself and so must be called before the guard below. It asks
    // webrtcbin, not the reported state.
    bool connected = connectionState() == WebRTCStackConnectionState::connected;
    {
      std::lock_guard guard(mutex_);
      if (closed_) return;
      // Silence matters only while webrtcbin still claims to be connected; in any other state its
      // own reports tell the story and the watch goes on.
      silent_ = connected;
    }
    if (connected) {
      // Reports failed through the override and returns without a new timer, which ends the watch.
      reportStates();
      return;
    }
  }
  std::weak_ptr<GstPeerConnection> weak = weak_from_this();
  // A one-shot timer that checkInbound renews each second. It holds the connection weakly, so the
  // chain ends by itself with the object.
  auto timer = queue_->asyncAfter(std::chrono::seconds(1), [weak] {
    auto self = weak.lock();
    if (self && !self->isClosed()) self->checkInbound();
  });
  std::lock_guard guard(mutex_);
  // close() may have run since the timer was made, and would have cancelled only the one stored
  // before. This cancels the new one instead of storing it where nobody looks any more.
  if (closed_)
    timer->cancel();
  else
    inboundCheck_ = timer;
}

// Client role: the received screen is depayloaded, decoded and counted.
void GstPeerConnection::buildReceiveBranch(GstPad* pad) {
  // Runs inside the pad-added signal, when the pad may have no fixed caps yet; the query then
  // tells what it could carry. Caps without a media field count as video.
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  // Only video is negotiated; a pad whose caps say otherwise is left alone.
  bool isVideo = true;
  if (caps && gst_caps_get_size(caps) > 0) {
    const gchar* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    isVideo = !media || std::string(media) == "video";
  }
  if (caps) gst_caps_unref(caps);
  if (!isVideo) return;

  GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
  GstElement* parse = gst_element_factory_make("h264parse", nullptr);
  GstElement* decoder = gst_element_factory_make(GstWebRTCStack::decoderElement(), nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // Until they are added to the bin, the elements belong to this function, so those that were made
  // are released here and no track is announced.
  if (!depay || !parse || !decoder || !sink) {
    for (auto* e : {depay, parse, decoder, sink})
      if (e) gst_object_unref(e);
    return;
  }
  // With sync off, frames pass as soon as they are decoded instead of waiting for the clock. With
  // async off, adding the sink does not make the running pipeline wait for its first frame.
  g_object_set(sink, "sync", FALSE, "async", FALSE, NULL);
  gst_bin_add_many(GST_BIN(pipeline_), depay, parse, decoder, sink, NULL);
  gst_element_link_many(depay, parse, decoder, sink, NULL);
  // Started from the sink upward, so each element can take data before the one ahead of it pushes
  // any. webrtcbin's pad is linked last for the same reason.
  for (auto* e : {sink, decoder, parse, depay}) gst_element_sync_state_with_parent(e);
  GstPad* sinkPad = gst_element_get_static_pad(depay, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);

  auto track = std::make_shared<GstRemoteVideoTrack>();
  GstPad* decoded = gst_element_get_static_pad(decoder, "src");
  struct TrackBox {
    std::weak_ptr<GstRemoteVideoTrack> track;
  };
  // Runs on the decoder's thread for each decoded frame. The size is read from the current caps
  // every time, so a change of resolution in mid-stream is followed; without caps the track gets 0
  // by 0.
  gst_pad_add_probe(
      decoded, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad* p, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        auto t = static_cast<TrackBox*>(data)->track.lock();
        if (!t) return GST_PAD_PROBE_OK;
        GstCaps* c = gst_pad_get_current_caps(p);
        int width = 0, height = 0;
        if (c) {
          const GstStructure* s = gst_caps_get_structure(c, 0);
          gst_structure_get_int(s, "width", &width);
          gst_structure_get_int(s, "height", &height);
          gst_caps_unref(c);
        }
        t->render(width, height);
        return GST_PAD_PROBE_OK;
      },
      new TrackBox{track}, [](gpointer data) { delete static_cast<TrackBox*>(data); });
  gst_object_unref(decoded);
  // The track lives as long as the connection reports it; the probe holds it weakly.
  post([track](GstPeerConnection& pc) {
    {
      // Stored before the observer is told; without this strong reference the track would end with
      // the task, as the probe alone does not hold it.
      std::lock_guard guard(pc.mutex_);
      pc.remoteTracks_.push_back(track);
    }
    if (auto o = pc.observer()) o->remoteTrackAdded(track);
  });
}

std::shared_ptr<WebRTCStackDataChannel> GstPeerConnection::createDataChannel(
    const std::string& label, const WebRTCStackDataChannelOptions& options) {
  GstStructure* init = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, options.ordered ? TRUE : FALSE, NULL);
  // Left out when not given, so webrtcbin's own default applies rather than a number chosen here.
  if (options.maxRetransmits) gst_structure_set(init, "max-retransmits", G_TYPE_INT, *options.maxRetransmits, NULL);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), init, &channel);
  gst_structure_free(init);
  if (!channel) return nullptr;
  // The action signal returns a reference that passes to the wrapper, so unlike in on-data-channel
  // none is added. A null channel means webrtcbin refused.
  auto wrapped = GstDataChannel::make(channel, weak_from_this());
  std::lock_guard guard(mutex_);
  channels_.push_back(wrapped);
  return wrapped;
}

std::shared_ptr<WebRTCStackTransceiver> GstPeerConnection::addTransceiver(WebRTCStackMediaType type,
                                                                          WebRTCStackDirection direction,
                                                                          std::vector<std::string>) {
  // The receiving role needs nothing but one receiving video line, so each other combination is
  // refused with null. The stream ids are ignored, as nothing is sent on it.
  if (type != WebRTCStackMediaType::video || direction != WebRTCStackDirection::recvOnly) return nullptr;
  GstCaps* caps = GstBinTransceiver::receiveCaps({{"video/H264", 90'000, "packetization-mode=1"}});
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
  gst_caps_unref(caps);
  if (!transceiver) return nullptr;
  // The wrapper takes over the reference the signal returned and drops it through GstTeardown.
  auto wrapped = std::make_shared<GstBinTransceiver>(transceiver);
  std::lock_guard guard(mutex_);
  transceivers_.push_back(wrapped);
  return wrapped;
}

std::vector<std::shared_ptr<WebRTCStackTransceiver>> GstPeerConnection::transceivers() const {
  std::lock_guard guard(mutex_);
  return transceivers_;
}

void GstPeerConnection::createDescription(const char* signal, WebRTCStackDescriptionCompletion completion) {
  // The signal's name also picks the field to read from the reply and the type of the result.
  const bool offer = std::string(signal) == "create-offer";
  GstPromise* promise = promiseToQueue(
      weak_from_this(), [completion, offer](GstPeerConnection&, GstPromiseResult result, GstStructure* reply) {
        // Two kinds of failure are told apart: a promise that got no reply at all, and below it a
        // reply that carries an error instead of a description.
        if (result != GST_PROMISE_RESULT_REPLIED || !reply) {
          completion(std::nullopt, std::string("The session description was not made"));
          return;
        }
        GstWebRTCSessionDescription* description = nullptr;
        // Hands out a copy of the description, freed below once its text is taken.
        gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, NULL);
        if (!description) {
          completion(std::nullopt, promiseError(reply, "Missing session description"));
          return;
        }
        gchar* text = gst_sdp_message_as_text(description->sdp);
        WebRTCStackSessionDescription made{offer ? WebRTCStackSessionDescription::Type::offer
                                                 : WebRTCStackSessionDescription::Type::answer,
                                           text ? text : ""};
        g_free(text);
        gst_webrtc_session_description_free(description);
        completion(std::move(made), std::nullopt);
      });
  g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
  gst_promise_unref(promise);
}

void GstPeerConnection::createOffer(WebRTCStackDescriptionCompletion completion) {
  createDescription("create-offer", std::move(completion));
}

void GstPeerConnection::createAnswer(WebRTCStackDescriptionCompletion completion) {
  createDescription("create-answer", std::move(completion));
}

void GstPeerConnection::sessionDescriptionOperation(const char* signal,
                                                    const WebRTCStackSessionDescription& description,
                                                    WebRTCStackCompletion completion) {
  GstSDPMessage* sdp = nullptr;
  // Parsed here first, so unreadable text, or text without a single m-line, never reaches
  // webrtcbin. The failure is posted rather than called directly, so the completion never runs
  // inside the caller's own call.
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp ||
      gst_sdp_message_medias_len(sdp) == 0) {
    if (sdp) gst_sdp_message_free(sdp);
    post([completion](GstPeerConnection&) { completion(std::string("The session description could not be read")); });
    return;
  }
  const auto type = description.type == WebRTCStackSessionDescription::Type::offer ? GST_WEBRTC_SDP_TYPE_OFFER
                                                                                   : GST_WEBRTC_SDP_TYPE_ANSWER;
  // Takes ownership of the parsed message; from here on, freeing the description frees it too.
  GstWebRTCSessionDescription* stackDescription = gst_webrtc_session_description_new(type, sdp);
  const bool local = std::string(signal) == "set-local-description";
  auto text = description.sdp;
  const bool isOffer = type == GST_WEBRTC_SDP_TYPE_OFFER;
  GstPromise* promise = promiseToQueue(
      weak_from_this(),
      [completion, local, text, isOffer](GstPeerConnection& pc, GstPromiseResult result, GstStructure* reply) {
        std::optional<std::string> error;
        if (result != GST_PROMISE_RESULT_REPLIED)
          error = "The session description was not applied";
        else if (reply && gst_structure_has_field(reply, "error"))
          error = promiseError(reply, "The session description was not applied");
        // State is recorded only after webrtcbin has accepted the description, so a rejected one
        // leaves the mids, the remote SDP and the transceivers as they were.
        if (!error) {
          auto lines = parseMediaLines(text);
          std::lock_guard guard(pc.mutex_);
          if (local) {
            // Replaced as a whole, one entry per m-line, so the index of a candidate finds its mid
            // directly.
            pc.localMids_.clear();
            for (const auto& l : lines) pc.localMids_.push_back(l.mid);
          } else {
            pc.remoteSDP_ = text;
            pc.remoteIsOffer_ = isOffer;
            // Only the first remote offer makes transceivers; later ones just update the stored
            // SDP, so the objects handed out stay the same. An offer with a video and a data
            // m-line gives indexes 0 and 1, the second of type other without a payload type.
            if (isOffer && !pc.remoteTransceiversMade_) {
              pc.remoteTransceiversMade_ = true;
              for (std::size_t i = 0; i < lines.size(); ++i)
                pc.transceivers_.push_back(std::make_shared<GstSdpTransceiver>(
                    pc.weak_from_this(), static_cast<int>(i), lines[i].type, lines[i].h264PayloadType));
            }
          }
        }
        // The guard above has ended here, so the completion may call transceivers() or start the
        // answer without a deadlock.
        completion(error);
      });
  g_signal_emit_by_name(webrtc_, signal, stackDescription, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(stackDescription);
}

void GstPeerConnection::setLocalDescription(const WebRTCStackSessionDescription& description,
                                            WebRTCStackCompletion completion) {
  sessionDescriptionOperation("set-local-description", description, std::move(completion));
}

void GstPeerConnection::setRemoteDescription(const WebRTCStackSessionDescription& description,
                                             WebRTCStackCompletion completion) {
  sessionDescriptionOperation("set-remote-description", description, std::move(completion));
}

void GstPeerConnection::addIceCandidate(const std::string& line, int mediaLineIndex,
                                        const std::optional<std::string>&, WebRTCStackCompletion completion) {
  // webrtcbin 1.22 reports nothing back for a candidate: the transport checked it first.
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mediaLineIndex), line.c_str());
  // Success means only that the candidate was handed over. It is placed by m-line index; the mid
  // is not used.
  post([completion](GstPeerConnection&) {
    if (completion) completion(std::nullopt);
  });
}

void GstPeerConnection::restartIce() {
  // webrtcbin 1.22 has no ICE restart; the following offer renegotiates the same agent.
}

WebRTCStackConnectionState GstPeerConnection::connectionState() const {
  // Reads webrtcbin's live state and ignores silent_, so it can still say connected after the
  // observer was told failed. checkInbound relies on this direct reading.
  if (isClosed()) return WebRTCStackConnectionState::closed;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc_, "connection-state", &state, NULL);
  return mapConnection(state);
}

void GstPeerConnection::statistics(std::function<void(WebRTCStatisticsReport)> completion) {
  GstPromise* promise =
      promiseToQueue(weak_from_this(), [completion](GstPeerConnection& pc, GstPromiseResult, GstStructure* reply) {
        // The outcome is not checked: without a reply the adapter gets a null structure. The byte
        // totals come from the connection's own counters, which the data channels add to, and are
        // read when this task runs.
        completion(GstStatisticsAdapter::adapt(reply, pc.dataBytesSent.load(), pc.dataBytesReceived.load()));
      });
  g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

void GstPeerConnection::close() {
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  std::vector<gulong> handlers;
  std::shared_ptr<GstScreenVideoSource> source;
  GstElement* encoder;
  std::shared_ptr<SerialQueue::Timer> inboundCheck;
  GstElement* session;
  {
    // Everything to be stopped is moved out under the lock and handled after it, since closing
    // channels and detaching the source call into other objects. closed_ is set first of all, so a
    // second call, such as the destructor's, returns at once and queued tasks see it.
    std::lock_guard guard(mutex_);
    if (closed_) return;
    closed_ = true;
    inboundCheck = std::move(inboundCheck_);
    channels.swap(channels_);
    handlers.swap(handlers_);
    source = std::move(screenSource_);
    // A null encoder also turns applyRateLocked and controlRate into no-ops. The reference held by
    // the field passes to the teardown job.
    encoder = std::exchange(encoder_, nullptr);
    session = std::exchange(rtpSession_, nullptr);
    transceivers_.clear();
    remoteTracks_.clear();
  }
  if (inboundCheck) inboundCheck->cancel();
  // Detached before the pipeline stops, so the source no longer pushes frames into elements that
  // are shutting down.
  if (source) source->detach();
  for (auto& c : channels) c->close();
  auto* webrtc = GST_ELEMENT(gst_object_ref(webrtc_));
  auto* pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
  GstTeardown::run([webrtc, pipeline, handlers, encoder, session] {
    for (auto id : handlers) g_signal_handler_disconnect(webrtc, id);
    // Setting the state to NULL waits for the streaming threads to end and would deadlock on one
    // of them, so it is left to the teardown job. Handlers are disconnected first, so the shutdown
    // itself raises no more signals here.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(webrtc);
    gst_object_unref(pipeline);
    if (encoder) gst_object_unref(encoder);
    if (session) gst_object_unref(session);
  });
}

WebRTCStackError GstPeerConnection::attachScreenBranch(int mediaLineIndex, int payloadType,
                                                       const std::shared_ptr<GstScreenVideoSource>& source,
                                                       const std::vector<std::string>& streamIDs) {
  if (!source) return std::string("No screen source");
  std::string remoteSDP;
  {
    std::lock_guard guard(mutex_);
    if (closed_) return std::string("The peer connection is closed");
    // An encoder means the branch is already built, so a repeated call succeeds without a second
    // one.
    if (encoder_) return std::nullopt;
    remoteSDP = remoteSDP_;
  }
  // The pad's number must be the m-line's index: it ties the new transceiver to the line of the
  // offer that the answer will reply to.
  const std::string padName = "sink_" + std::to_string(mediaLineIndex);
  GstPad* sinkPad = gst_element_request_pad_simple(webrtc_, padName.c_str());
  if (!sinkPad) return "webrtcbin refused the pad " + padName;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sinkPad, "transceiver", &transceiver, NULL);
  if (!transceiver) {
    // Both steps are needed: the release gives the pad back to webrtcbin, and the unref drops the
    // reference the request returned.
    gst_element_release_request_pad(webrtc_, sinkPad);
    gst_object_unref(sinkPad);
    return "webrtcbin made no transceiver for m-line " + std::to_string(mediaLineIndex);
  }
  // The phone groups the track by this stream id.
  if (!streamIDs.empty()) g_object_set(sinkPad, "msid", streamIDs.front().c_str(), NULL);
  // The offer's own payload type, and no profile-level-id: a mismatch makes webrtcbin
  // reject the m-line without a word. The feedback the sender acts on is negotiated
  // here: NACK (served from the retransmission history), PLI and FIR (a key frame at
  // once), and transport-wide congestion feedback with its header extension.
  const auto twccID = transportWideCCExtension(remoteSDP, mediaLineIndex);
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                      G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90'000, "payload", G_TYPE_INT,
                                      payloadType, "packetization-mode", G_TYPE_STRING, "1", "rtcp-fb-nack",
                                      G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
                                      "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, NULL);
  // The answer goes out before the first frame: without an SSRC of its own in the caps,
  // webrtcbin signals 0 for the media beside the retransmission SSRC, and the phone then
  // hands the frames it decodes to no track.
  guint32 ssrc = 0;
  while (ssrc == 0) ssrc = g_random_int();
  // The same SSRC goes into the caps, the budget and the payloader further down. If they differed,
  // the answer would announce another stream than the one sent, and the budget would take the
  // media itself for retransmissions.
  gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, ssrc, NULL);
  retransmissionBudget_->mediaSSRC = ssrc;
  // webrtcbin makes the retransmission sender when the answer is applied: its history is
  // kept to a second, and what it sends passes the budget.
  {
    std::lock_guard guard(mutex_);
    // Connected before the answer is applied, or the sender's creation would be missed. The id
    // joins the others so that close() disconnects it too.
    handlers_.push_back(g_signal_connect_data(
        webrtc_, "deep-element-added",
        G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
          GstElementFactory* factory = gst_element_get_factory(element);
          // The signal fires for each element added at any depth inside webrtcbin, so all but the
          // retransmission sender are passed over by factory name.
          if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "rtprtxsend") != 0) return;
          g_object_set(element, "max-size-time", 1000u, NULL);
          GstPad* src = gst_element_get_static_pad(element, "src");
          if (!src) return;
          // The probe gets a shared_ptr of its own, because the signal's closure and the pad free
          // their data at different times.
          gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, GstRetransmissionBudget::probe,
                            new std::shared_ptr<GstRetransmissionBudget>(
                                *static_cast<std::shared_ptr<GstRetransmissionBudget>*>(data)),
                            [](gpointer d) { delete static_cast<std::shared_ptr<GstRetransmissionBudget>*>(d); });
          gst_object_unref(src);
        }),
        new std::shared_ptr<GstRetransmissionBudget>(retransmissionBudget_),
        [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<GstRetransmissionBudget>*>(d); },
        GConnectFlags(0)));
  }
  // Only what the offer listed is answered: with id 3 the caps gain a field extmap-3 holding the
  // URI. Without it, the rate stays at the cap.
  if (twccID) {
    gst_caps_set_simple(caps, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, NULL);
    gst_caps_set_simple(caps, ("extmap-" + std::to_string(*twccID)).c_str(), G_TYPE_STRING, kTransportWideCCURI,
                        NULL);
  }
  g_object_set(transceiver, "codec-preferences", caps, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
               "do-nack", TRUE, NULL);
  gst_caps_unref(caps);
  gst_object_unref(transceiver);

  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* scale = gst_element_factory_make("videoscale", nullptr);
  GstElement* scaled = gst_element_factory_make("capsfilter", nullptr);
  GstElement* encoder = gst_element_factory_make("x264enc", nullptr);
  GstElement* profile = gst_element_factory_make("capsfilter", nullptr);
  GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
  // None of these is in the bin yet, so each one made is released by hand, and the requested pad
  // is given back as well.
  if (!appsrc || !scale || !scaled || !encoder || !profile || !pay) {
    for (auto* e : {appsrc, scale, scaled, encoder, profile, pay})
      if (e) gst_object_unref(e);
    gst_element_release_request_pad(webrtc_, sinkPad);
    gst_object_unref(sinkPad);
    return std::string("A GStreamer element of the screen sender is missing");
  }
  // At most one frame waits, and a newer one pushes the old one out, so a slow encoder costs
  // frames rather than delay. Pushing never blocks the source, and frames are stamped on arrival.
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE,
               "max-buffers", static_cast<guint64>(1), "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, NULL);
  gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
  gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
  unsigned kbps;
  {
    std::lock_guard guard(mutex_);
    // Must be set before targetRateLocked(), which uses the estimate only when feedback is on.
    // Recording the rate as applied spares the first control step from setting the same value
    // again.
    congestionFeedback_ = twccID.has_value();
    kbps = static_cast<unsigned>(targetRateLocked() / 1000);
    appliedKbps_ = kbps;
  }
  // A key frame comes at the latest every 60 frames. B-frames are off because they would hold
  // frames back for reordering; the bitrate is in kbit/s.
  g_object_set(encoder, "key-int-max", 60u, "bframes", 0u, "bitrate", kbps, "threads", 4u, NULL);
  // x264enc picks its profile from the caps downstream, so this filter is what makes it encode
  // constrained baseline.
  GstCaps* baseline = gst_caps_from_string("video/x-h264,profile=constrained-baseline,stream-format=byte-stream");
  g_object_set(profile, "caps", baseline, NULL);
  gst_caps_unref(baseline);
  // An interval of -1 sends the parameter sets with each key frame, so a receiver that lost them
  // can recover at the next one. The payload type must be the one from the offer.
  g_object_set(pay, "pt", static_cast<guint>(payloadType), "config-interval", -1, "ssrc", ssrc, NULL);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  if (twccID)
    if (GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(kTransportWideCCURI)) {
      // The id must equal the one in the caps above, as the receiver finds the sequence number by
      // it.
      gst_rtp_header_extension_set_id(ext, static_cast<guint>(*twccID));
      g_signal_emit_by_name(pay, "add-extension", ext);
      gst_object_unref(ext);
    }

  // Key frame requests (the phone's PLI and FIR arrive this way, from the RTP session)
  // pass the encoder's source pad upstream: the source re-sends its newest frame, so the
  // encoder has an input to make the key frame of even when the screen is still.
  GstPad* encoded = gst_element_get_static_pad(encoder, "src");
  // The probe holds the source weakly, so the pipeline does not keep it alive.
  std::weak_ptr<GstScreenVideoSource> weakSource = source;
  gst_pad_add_probe(
      encoded, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (event && gst_video_event_is_force_key_unit(event))
          if (auto s = static_cast<std::weak_ptr<GstScreenVideoSource>*>(data)->lock()) s->keyFrameRequested();
        // The request is not consumed: it goes on to the encoder, which makes the key frame, while
        // the source only supplies a picture for it.
        return GST_PAD_PROBE_OK;
      },
      new std::weak_ptr<GstScreenVideoSource>(weakSource),
      [](gpointer data) { delete static_cast<std::weak_ptr<GstScreenVideoSource>*>(data); });
  gst_object_unref(encoded);

  // The bin takes ownership here, so the raw pointers used below stay valid as long as the
  // pipeline holds the elements.
  gst_bin_add_many(GST_BIN(pipeline_), appsrc, scale, scaled, encoder, profile, pay, NULL);
  const bool linked = gst_element_link_many(appsrc, scale, scaled, encoder, profile, pay, NULL);
  GstPad* payPad = gst_element_get_static_pad(pay, "src");
  const bool padLinked = linked && gst_pad_link(payPad, sinkPad) == GST_PAD_LINK_OK;
  gst_object_unref(payPad);
  gst_object_unref(sinkPad);
  if (!padLinked) return std::string("The screen sender could not be linked to webrtcbin");
  // Started from the payloader back to appsrc, so no frame enters before everything behind it is
  // ready.
  for (auto* e : {pay, profile, encoder, scaled, scale, appsrc}) gst_element_sync_state_with_parent(e);

  // Only now may frames flow: the elements are linked and running.
  source->attach(appsrc, scaled, encoder);
  {
    std::lock_guard guard(mutex_);
    // Set last, since a non-null encoder_ marks the branch as built and lets the rate control act
    // on it. The extra reference keeps the encoder usable apart from the bin.
    encoder_ = GST_ELEMENT(gst_object_ref(encoder));
    screenSource_ = source;
  }
  scheduleRateControl();
  return std::nullopt;
}

void GstPeerConnection::setVideoBitrate(std::optional<std::int64_t> maxBitrateBps) {
  std::lock_guard guard(mutex_);
  // Before the screen branch exists the cap is only stored, and attachScreenBranch reads it for
  // the first bitrate. No value lifts the cap to 6,000 kbit/s.
  maxBitrate_ = maxBitrateBps;
  applyRateLocked();
}

std::int64_t GstPeerConnection::targetRateLocked() const {
  // The lower bound of 1,000 bit/s keeps the later division by 1,000 from giving 0. With a cap of
  // 2,000,000, an estimate of 3,500,000 yields 2,000,000 and one of 900,000 yields 900,000.
  const std::int64_t cap = maxBitrate_ ? std::max<std::int64_t>(1000, *maxBitrate_)
                                       : static_cast<std::int64_t>(kUncappedKbps) * 1000;
  // A phone that sends no congestion feedback gets the route's rate, as nothing else is known.
  return congestionFeedback_ ? std::min(cap, estimator_.estimate()) : cap;
}

void GstPeerConnection::applyRateLocked() {
  // The caller holds mutex_, so nothing called from here may come back into a method that takes
  // it.
  if (!encoder_) return;
  const std::int64_t rate = targetRateLocked();
  const auto kbps = static_cast<unsigned>(std::max<std::int64_t>(1, rate / 1000));
  if (screenSource_) {
    // The ladder sees each rate together with the time, even when the encoder's bitrate stays the
    // same, so this comes before the early return below. No bounds lifts the size limit.
    const auto bounds = sizeLadder_.update(rate, std::chrono::steady_clock::now());
    screenSource_->limitSize(bounds ? std::optional(GstScreenVideoSource::Size{bounds->width, bounds->height})
                                    : std::nullopt);
  }
  // Retransmissions get a quarter of the rate: 2,000,000 gives 500,000, while 200,000 would give
  // 50,000 and is raised to 64,000.
  retransmissionBudget_->bitrate =
      std::max(GstRetransmissionBudget::minimumBitrate, rate / 4);
  // Changes below one kbit/s vanish in the division, so the encoder is not reconfigured for them.
  if (kbps == appliedKbps_) return;
  appliedKbps_ = kbps;
  // x264enc takes a new bitrate while playing.
  g_object_set(encoder_, "bitrate", kbps, NULL);
}

void GstPeerConnection::scheduleRateControl() {
  std::weak_ptr<GstPeerConnection> weak = weak_from_this();
  // Each timer fires once and the next is set after the work, so steps cannot pile up on a busy
  // queue. The chain ends when the connection is closed or gone.
  queue_->asyncAfter(rateControlInterval, [weak] {
    auto self = weak.lock();
    if (!self || self->isClosed()) return;
    self->controlRate();
    self->scheduleRateControl();
  });
}

// On the connection's queue: one reading of the transport-wide feedback into the estimate.
void GstPeerConnection::controlRate() {
  GstElement* session = nullptr;
  {
    std::lock_guard guard(mutex_);
    if (!congestionFeedback_ || !encoder_) return;
    // A reference of its own keeps the session alive if close() lets go of the stored one
    // meanwhile.
    if (rtpSession_) session = GST_ELEMENT(gst_object_ref(rtpSession_));
  }
  if (!session) {
    // Bundled: the one session of the transport carries the screen.
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (!rtpbin) return;
    // Tries the first eight ids until one has a session. It is kept for later steps, so this
    // search normally runs once.
    for (guint id = 0; id < 8 && !session; ++id) g_signal_emit_by_name(rtpbin, "get-session", id, &session);
    gst_object_unref(rtpbin);
    if (!session) return;
    std::lock_guard guard(mutex_);
    if (!rtpSession_) rtpSession_ = GST_ELEMENT(gst_object_ref(session));
  }
  GstStructure* stats = nullptr;
  g_object_get(session, "twcc-stats", &stats, NULL);
  gst_object_unref(session);
  // Returned as a copy and freed below; nothing there yet means this step changes nothing.
  if (!stats) return;
  guint sent = 0, received = 0, packetsSent = 0, packetsReceived = 0;
  gdouble lossPercent = 0;
  gint64 deltaOfDelta = 0;
  // The four counts are required, while loss and delay keep their zero defaults when absent. A
  // window without sent packets is skipped, since it says nothing about the path.
  const bool complete = gst_structure_get_uint(stats, "bitrate-sent", &sent) &&
                        gst_structure_get_uint(stats, "bitrate-recv", &received) &&
                        gst_structure_get_uint(stats, "packets-sent", &packetsSent) &&
                        gst_structure_get_uint(stats, "packets-recv", &packetsReceived);
  gst_structure_get_double(stats, "packet-loss-pct", &lossPercent);
  gst_structure_get_int64(stats, "avg-delta-of-delta", &deltaOfDelta);
  gst_structure_free(stats);
  if (!complete || packetsSent == 0) return;  // no feedback in the window yet

  // The statistics come in percent and nanoseconds: a loss of 2.5 becomes 0.025, and an average of
  // 500,000 ns over 40 packets becomes 20 ms of growth. A negative value means the queue drained.
  WebRTCBandwidthEstimator::Feedback feedback;
  feedback.sentBitrate = sent;
  feedback.receivedBitrate = received;
  feedback.lossFraction = lossPercent / 100.0;
  // The delta-of-delta summed over the packets received is how much the queue grew.
  feedback.queueGrowthMs = static_cast<double>(deltaOfDelta) * packetsReceived / 1e6;
  // Taken only now, so the GStreamer queries above run without it. The new estimate and the rate
  // derived from it are applied under one lock.
  std::lock_guard guard(mutex_);
  estimator_.update(feedback, std::chrono::steady_clock::now());
  GST_INFO_OBJECT(webrtc_, "rate: sent %u received %u loss %.1f%% queue growth %.1f ms (%u packets): estimate %lld",
                  sent, received, lossPercent, feedback.queueGrowthMs, packetsReceived,
                  static_cast<long long>(estimator_.estimate()));
  applyRateLocked();
}

std::int64_t GstPeerConnection::estimatedBitrate() const {
  std::lock_guard guard(mutex_);
  // The bare estimate, before any cap, so it can lie above the rate the encoder is given.
  return estimator_.estimate();
}

void GstPeerConnection::requestKeyFrame() {
  std::shared_ptr<GstScreenVideoSource> source;
  {
    std::lock_guard guard(mutex_);
    source = screenSource_;
  }
  // Called on a copy of the pointer, outside the lock; before the branch is attached and after
  // close() there is no source and the request does nothing.
  if (source) source->requestKeyFrame();
}

std::optional<std::int64_t> GstPeerConnection::videoBitrate() const {
  std::lock_guard guard(mutex_);
  // The configured cap, not the current rate; empty means uncapped. The sender's parameters()
  // reports it.
  return maxBitrate_;
}

unsigned GstPeerConnection::encoderBitrateKbps() const {
  GstElement* encoder;
  {
    std::lock_guard guard(mutex_);
    // The reference lets the encoder be read outside the lock even if close() gives it up
    // meanwhile. The value comes from the element itself, and 0 means there is no encoder.
    encoder = encoder_ ? GST_ELEMENT(gst_object_ref(encoder_)) : nullptr;
  }
  if (!encoder) return 0;
  guint kbps = 0;
  g_object_get(encoder, "bitrate", &kbps, NULL);
  gst_object_unref(encoder);
  return kbps;
}

}  // namespace tessary

namespace tessary {

std::uint64_t GstPeerConnection::screenFramesPushed() const {
  std::lock_guard guard(mutex_);
  // Falls back to 0 before the branch is attached and after close(). checkInbound only asks
  // whether the number changed since its last look, so the count itself does not matter there.
  return screenSource_ ? screenSource_->framesPushed() : 0;
}

}  // namespace tessary
