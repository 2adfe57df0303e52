/*
 * Wraps GStreamer's data channels, tracks and transceivers in the stack's own interfaces. Channel
 * signals arrive on GStreamer's threads, find their wrapper through a weak pointer, and post to
 * the owning connection's queue, where the observer is called. Calls the other way act on the
 * GStreamer object directly or go through the owning connection, which is held weakly and may be
 * gone. Closing a channel and releasing references are handed to GstTeardown with raw pointers and
 * references of their own. The SDP parser at the end supplies the media lines from which the
 * connection builds its host-side transceivers.
 */
#include "platform/webrtc/GstMediaObjects.hpp"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <cctype>

#include "platform/webrtc/GstPeerConnection.hpp"
#include "platform/webrtc/GstTeardown.hpp"

namespace tessary {

namespace {

// User data for one signal handler, freed by destroy when GLib drops the closure. A strong pointer
// here would let the channel's handlers keep the wrapper alive, and its destructor, which
// disconnects them, would not run.
template <class T>
struct WeakBox {
  std::weak_ptr<T> weak;
  static void destroy(gpointer data, GClosure*) { delete static_cast<WeakBox*>(data); }
};

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast
  // through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// --- GstDataChannel

std::shared_ptr<GstDataChannel> GstDataChannel::make(GstWebRTCDataChannel* channel,
                                                     std::weak_ptr<GstPeerConnection> owner) {
  // Two steps, because weak_from_this() is empty until a shared_ptr owns the object. Connecting in
  // the constructor would give each handler a dead pointer.
  auto made = std::make_shared<GstDataChannel>(Private{}, channel, std::move(owner));
  made->connectSignals();
  return made;
}

GstDataChannel::GstDataChannel(Private, GstWebRTCDataChannel* channel, std::weak_ptr<GstPeerConnection> owner)
    : channel_(channel), owner_(std::move(owner)) {}

GstDataChannel::~GstDataChannel() {
  auto* channel = channel_;
  // The teardown job may outlive this object, so it captures copies and touches no member.
  auto handlers = handlers_;
  GstTeardown::run([channel, handlers] {
    // Disconnect comes before the unref, which may free the channel.
    for (auto id : handlers) g_signal_handler_disconnect(channel, id);
    gst_object_unref(channel);
  });
}

void GstDataChannel::connectSignals() {
  using Box = WeakBox<GstDataChannel>;
  auto connect = [&](const char* signal, GCallback callback) {
    // Each handler gets a box of its own, since each closure deletes its data once.
    handlers_.push_back(g_signal_connect_data(channel_, signal, callback, new Box{weak_from_this()}, Box::destroy,
                                              GConnectFlags(0)));
  };
  auto stateChanged = +[](GstWebRTCDataChannel*, gpointer data) {
    // A signal can still arrive after the wrapper is gone and before teardown has disconnected it;
    // the failed lock makes it a no-op.
    auto self = static_cast<Box*>(data)->weak.lock();
    if (!self) return;
    if (auto owner = self->owner_.lock())
      owner->post([self](GstPeerConnection& pc) {
        if (auto o = pc.observer()) o->dataChannelStateChanged(self);
      });
  };
  connect("on-open", G_CALLBACK(stateChanged));
  connect("on-close", G_CALLBACK(stateChanged));
  // This signal passes an extra GError argument before the user data, so the two-argument handler
  // above cannot serve it.
  connect("on-error", G_CALLBACK(+[](GstWebRTCDataChannel* c, GError*, gpointer data) {
            auto self = static_cast<Box*>(data)->weak.lock();
            if (!self) return;
            if (auto owner = self->owner_.lock())
              owner->post([self](GstPeerConnection& pc) {
                if (auto o = pc.observer()) o->dataChannelStateChanged(self);
              });
            (void)c;
          }));
  // Runs in GStreamer's thread for every message: what is dropped costs no copy and no task.
  auto deliver = [](Box* box, const std::uint8_t* p, std::size_t size) {
    auto self = box->weak.lock();
    if (!self) return;
    auto owner = self->owner_.lock();
    if (!owner) return;
    // Counted before admission, so dropped messages are part of the received total too.
    owner->dataBytesReceived.fetch_add(size);
    if (!self->admitReceived()) return;
    // Gives the queue place back when the last copy of the task is destroyed, whether it ran or
    // was dropped by a closed connection. Decrementing in the task's body would lose a place for
    // each task that never runs.
    struct Release {
      explicit Release(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
      ~Release() { count->fetch_sub(1); }
      std::shared_ptr<std::atomic<int>> count;
    };
    auto release = std::make_shared<Release>(self->queuedReceived_);
    // The signal only lends its buffer, so the bytes are copied before the handler returns. A null
    // pointer is passed on as an empty message.
    owner->post([self, release, bytes = p ? Bytes(p, p + size) : Bytes{}](GstPeerConnection& pc) mutable {
      if (auto o = pc.observer()) o->dataChannelMessage(self, std::move(bytes));
    });
  };
  // A lambda used as a C callback cannot capture, but it can name a static. As deliver holds no
  // state, one copy serves all channels.
  static decltype(deliver) deliverFn = deliver;
  connect("on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* data, gpointer box) {
            gsize size = 0;
            const auto* p = data ? static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size)) : nullptr;
            deliverFn(static_cast<Box*>(box), p, p ? size : 0);
          }));
  connect("on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer box) {
            std::string_view s = text ? std::string_view(text) : std::string_view();
            deliverFn(static_cast<Box*>(box), reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
          }));
}

bool GstDataChannel::admitReceived() {
  const auto now = std::chrono::steady_clock::now();
  {
    // Token bucket: half a second of quiet earns 120 tokens, and a long pause fills it to 480 and
    // no further. The first message finds the full burst.
    std::lock_guard guard(receiveMutex_);
    if (receiveFilledAt_) {
      const double seconds = std::chrono::duration<double>(now - *receiveFilledAt_).count();
      receiveTokens_ = std::min(receivedMessageBurst, receiveTokens_ + seconds * receivedMessagesPerSecond);
    }
    receiveFilledAt_ = now;
    if (receiveTokens_ < 1) return false;
    // fetch_add returns the old value: with 64 waiting it gives 64, so the newcomer is undone and
    // refused. The token is taken afterwards, so this refusal costs none.
    if (queuedReceived_->fetch_add(1) >= maximumQueuedReceivedMessages) {
      queuedReceived_->fetch_sub(1);
      return false;
    }
    receiveTokens_ -= 1;
  }
  return true;
}

std::string GstDataChannel::label() const {
  std::lock_guard guard(mutex_);
  // Read once and cached; a null label is cached as an empty string. g_object_get returns a copy,
  // which is freed here.
  if (!label_) {
    gchar* text = nullptr;
    g_object_get(channel_, "label", &text, NULL);
    label_ = text ? std::string(text) : std::string();
    g_free(text);
  }
  return *label_;
}

bool GstDataChannel::isOpen() const {
  {
    std::lock_guard guard(mutex_);
    // close() only schedules the real close, so ready-state may still say open; this flag answers
    // first. The lock is released before isClosed(), which takes the connection's own lock.
    if (closed_) return false;
  }
  auto owner = owner_.lock();
  if (!owner || owner->isClosed()) return false;
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &state, NULL);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

bool GstDataChannel::send(std::span<const std::uint8_t> bytes) {
  if (!isOpen()) return false;
  guint64 buffered = 0;
  g_object_get(channel_, "buffered-amount", &buffered, NULL);
  // Compares what is already waiting, without this message: at exactly 16,777,216 bytes a send
  // still passes, so the buffer can exceed the limit by one message.
  if (buffered > maximumBufferedBytes) return false;
  // g_bytes_new copies, so the caller's span need not outlive the call.
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* error = nullptr;
  const bool sent = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
  g_bytes_unref(data);
  if (error) g_error_free(error);
  if (sent)
    if (auto owner = owner_.lock()) owner->dataBytesSent.fetch_add(bytes.size());
  return sent;
}

void GstDataChannel::close() {
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  // The job holds its own reference, as the wrapper may be destroyed before it runs.
  auto* channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel_));
  GstTeardown::run([channel] {
    gst_webrtc_data_channel_close(channel);
    gst_object_unref(channel);
  });
}

// --- tracks

void GstRemoteVideoTrack::addRenderer(const std::shared_ptr<WebRTCVideoFrameObserver>& observer) {
  std::lock_guard guard(mutex_);
  renderers_.push_back(observer);
}

void GstRemoteVideoTrack::removeRenderer(const std::shared_ptr<WebRTCVideoFrameObserver>& observer) {
  std::lock_guard guard(mutex_);
  // Removes each entry equal to the observer, so one call undoes repeated adds.
  renderers_.erase(std::remove(renderers_.begin(), renderers_.end(), observer), renderers_.end());
}

void GstRemoteVideoTrack::render(int width, int height) {
  std::vector<std::shared_ptr<WebRTCVideoFrameObserver>> renderers;
  {
    std::lock_guard guard(mutex_);
    // Callbacks run on a copy, outside the lock, so a renderer may add or remove renderers. One
    // removed meanwhile can still get this frame.
    renderers = renderers_;
  }
  for (const auto& r : renderers) r->renderFrame(width, height);
}

// --- sender

void GstScreenSender::setTrack(std::shared_ptr<WebRTCStackVideoTrack> track) {
  std::lock_guard guard(mutex_);
  // A track of another class casts to null, which setDirection later reports as a missing track.
  track_ = std::dynamic_pointer_cast<GstLocalVideoTrack>(track);
}

void GstScreenSender::setStreamIDs(std::vector<std::string> ids) {
  std::lock_guard guard(mutex_);
  streamIDs_ = std::move(ids);
}

std::vector<std::string> GstScreenSender::streamIDs() const {
  std::lock_guard guard(mutex_);
  return streamIDs_;
}

WebRTCStackRtpParameters GstScreenSender::parameters() const {
  auto owner = owner_.lock();
  return WebRTCStackRtpParameters{{WebRTCStackRtpEncoding{owner ? owner->videoBitrate() : std::nullopt}}};
}

void GstScreenSender::setParameters(const WebRTCStackRtpParameters& parameters) {
  auto owner = owner_.lock();
  if (!owner || parameters.encodings.empty()) return;
  // Only the first encoding counts; one without a maximum lifts the cap.
  owner->setVideoBitrate(parameters.encodings.front().maxBitrateBps);
}

std::shared_ptr<GstLocalVideoTrack> GstScreenSender::track() const {
  std::lock_guard guard(mutex_);
  return track_;
}

// --- transceivers

GstSdpTransceiver::GstSdpTransceiver(std::weak_ptr<GstPeerConnection> owner, int mediaLineIndex,
                                     WebRTCStackMediaType type, std::optional<int> h264PayloadType)
    : owner_(owner),
      mediaLineIndex_(mediaLineIndex),
      type_(type),
      h264PayloadType_(h264PayloadType),
      sender_(std::make_shared<GstScreenSender>(owner)) {}

// Only sendOnly has an effect; other directions return success untouched. The track and stream ids
// must be set on the sender beforehand, because the screen branch is built from them here.
WebRTCStackError GstSdpTransceiver::setDirection(WebRTCStackDirection direction) {
  if (direction != WebRTCStackDirection::sendOnly) return std::nullopt;
  auto owner = owner_.lock();
  if (!owner) return std::string("The peer connection is gone");
  auto track = sender_->track();
  if (!track) return std::string("No screen track to send");
  if (!h264PayloadType_) return std::string("The offer holds no H.264 format with packetization-mode=1");
  return owner->attachScreenBranch(mediaLineIndex_, *h264PayloadType_, track->source(), sender_->streamIDs());
}

WebRTCStackError GstSdpTransceiver::setCodecPreferences(const std::vector<WebRTCStackCodec>&) {
  // The screen branch already set the offer's H.264 format as the only preference.
  return std::nullopt;
}

GstBinTransceiver::GstBinTransceiver(GstWebRTCRTPTransceiver* transceiver) : transceiver_(transceiver) {}

GstBinTransceiver::~GstBinTransceiver() {
  auto* t = transceiver_;
  GstTeardown::run([t] { gst_object_unref(t); });
}

WebRTCStackError GstBinTransceiver::setDirection(WebRTCStackDirection direction) {
  GstWebRTCRTPTransceiverDirection d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
  switch (direction) {
    case WebRTCStackDirection::sendRecv: d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV; break;
    case WebRTCStackDirection::sendOnly: d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY; break;
    case WebRTCStackDirection::recvOnly: d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY; break;
    case WebRTCStackDirection::inactive: d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE; break;
  }
  g_object_set(transceiver_, "direction", d, NULL);
  return std::nullopt;
}

// The caller owns the result, which is empty, not null, when nothing fits. Skipped codecs use up
// no number: VP8 followed by two fitting H.264 entries gives payloads 96 and 97.
GstCaps* GstBinTransceiver::receiveCaps(const std::vector<WebRTCStackCodec>& codecs) {
  GstCaps* caps = gst_caps_new_empty();
  int payload = 96;
  for (const auto& codec : codecs) {
    if (lower(codec.mimeType) != "video/h264") continue;
    if (codec.parameters.find("packetization-mode=1") == std::string::npos) continue;
    gst_caps_append_structure(
        caps, gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                                "H264", "clock-rate", G_TYPE_INT, codec.clockRate, "payload", G_TYPE_INT, payload++,
                                "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f",
                                NULL));
  }
  return caps;
}

WebRTCStackError GstBinTransceiver::setCodecPreferences(const std::vector<WebRTCStackCodec>& codecs) {
  GstCaps* caps = receiveCaps(codecs);
  if (gst_caps_is_empty(caps)) {
    gst_caps_unref(caps);
    return std::string("No H.264 format to receive");
  }
  g_object_set(transceiver_, "codec-preferences", caps, NULL);
  gst_caps_unref(caps);
  return std::nullopt;
}

// --- SDP

std::vector<GstSdpMediaLine> parseMediaLines(const std::string& sdp) {
  // Each m-line yields an entry, even of an unknown type, so a position in the list equals the
  // m-line index. Unreadable SDP yields an empty list.
  std::vector<GstSdpMediaLine> lines;
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) return lines;
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
    GstSdpMediaLine line;
    const std::string kind = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
    line.type = kind == "video" ? WebRTCStackMediaType::video
                : kind == "audio" ? WebRTCStackMediaType::audio
                                  : WebRTCStackMediaType::other;
    if (const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid")) line.mid = std::string(mid);
    if (line.type == WebRTCStackMediaType::video) {
      // Formats in the offer's order; the first H.264 one with packetization-mode=1.
      for (guint f = 0; f < gst_sdp_media_formats_len(media) && !line.h264PayloadType; ++f) {
        // With formats 96 VP8, 97 H.264 mode 0 and 102 H.264 mode 1, the result is 102. A format
        // that states no mode does not match.
        const int pt = std::atoi(gst_sdp_media_get_format(media, f));
        GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
        if (!caps) continue;
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        const gchar* name = gst_structure_get_string(s, "encoding-name");
        const gchar* mode = gst_structure_get_string(s, "packetization-mode");
        if (name && lower(name) == "h264" && mode && std::string(mode) == "1") line.h264PayloadType = pt;
        gst_caps_unref(caps);
      }
    }
    lines.push_back(std::move(line));
  }
  gst_sdp_message_free(message);
  return lines;
}

}  // namespace tessary
