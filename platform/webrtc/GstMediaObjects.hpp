#pragma once

// The small objects of the GStreamer stack: data channels, transceivers with their
// senders and receivers, and the local and remote video tracks.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "TessaryCore/internet/WebRTCStack.hpp"
#include "TessaryCore/internet/WebRTCVideoFrameObserver.hpp"
#include "platform/webrtc/GstScreenVideoSource.hpp"

namespace tessary {

class GstPeerConnection;

class GstDataChannel final : public WebRTCStackDataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Sends beyond this many bytes waiting in the channel are refused.
  static constexpr guint64 maximumBufferedBytes = 16u << 20;
  // Received messages (fragments) passed on per second and in a burst; the rest is dropped
  // in GStreamer's thread before it is copied or queued. Above what a phone sends, and
  // above the host's own budget per message, so fragmented messages pass whole.
  static constexpr double receivedMessagesPerSecond = 240;
  static constexpr double receivedMessageBurst = 480;
  // Received messages waiting for the connection's queue; past it arrivals are dropped, so
  // a flood leaves no backlog that later messages would wait behind.
  static constexpr int maximumQueuedReceivedMessages = 64;

  // Takes the reference. Connects the channel's signals at once (messages may follow
  // the announcement immediately); they only post to the connection's queue.
  static std::shared_ptr<GstDataChannel> make(GstWebRTCDataChannel* channel, std::weak_ptr<GstPeerConnection> owner);
  ~GstDataChannel() override;

  std::string label() const override;
  bool isOpen() const override;
  bool send(std::span<const std::uint8_t> bytes) override;
  void close() override;

 private:
  struct Private {};

 public:
  GstDataChannel(Private, GstWebRTCDataChannel* channel, std::weak_ptr<GstPeerConnection> owner);

 private:
  void connectSignals();
  // Whether a message that just arrived is passed on; takes its place in the queue.
  bool admitReceived();
  GstWebRTCDataChannel* const channel_;
  const std::weak_ptr<GstPeerConnection> owner_;
  mutable std::mutex mutex_;
  mutable std::optional<std::string> label_;
  std::vector<gulong> handlers_;
  bool closed_ = false;
  std::mutex receiveMutex_;
  double receiveTokens_ = receivedMessageBurst;
  std::optional<std::chrono::steady_clock::time_point> receiveFilledAt_;
  std::shared_ptr<std::atomic<int>> queuedReceived_ = std::make_shared<std::atomic<int>>(0);
};

class GstLocalVideoTrack final : public WebRTCStackVideoTrack {
 public:
  GstLocalVideoTrack(std::string id, std::shared_ptr<GstScreenVideoSource> source)
      : id_(std::move(id)), source_(std::move(source)) {}
  std::string trackID() const override { return id_; }
  void addRenderer(const std::shared_ptr<WebRTCVideoFrameObserver>&) override {}
  void removeRenderer(const std::shared_ptr<WebRTCVideoFrameObserver>&) override {}
  const std::shared_ptr<GstScreenVideoSource>& source() const { return source_; }

 private:
  const std::string id_;
  const std::shared_ptr<GstScreenVideoSource> source_;
};

// Decoded frames of the client role's received video.
class GstRemoteVideoTrack final : public WebRTCStackVideoTrack {
 public:
  std::string trackID() const override { return "remote-screen"; }
  void addRenderer(const std::shared_ptr<WebRTCVideoFrameObserver>& observer) override;
  void removeRenderer(const std::shared_ptr<WebRTCVideoFrameObserver>& observer) override;
  // On the decoder's streaming thread.
  void render(int width, int height);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<WebRTCVideoFrameObserver>> renderers_;
};

class GstScreenSender final : public WebRTCStackRtpSender {
 public:
  explicit GstScreenSender(std::weak_ptr<GstPeerConnection> owner) : owner_(std::move(owner)) {}
  void setTrack(std::shared_ptr<WebRTCStackVideoTrack> track) override;
  void setStreamIDs(std::vector<std::string> ids) override;
  WebRTCStackRtpParameters parameters() const override;
  void setParameters(const WebRTCStackRtpParameters& parameters) override;
  std::shared_ptr<GstLocalVideoTrack> track() const;
  std::vector<std::string> streamIDs() const;

 private:
  const std::weak_ptr<GstPeerConnection> owner_;
  mutable std::mutex mutex_;
  std::shared_ptr<GstLocalVideoTrack> track_;
  std::vector<std::string> streamIDs_;
};

// One m-line of the remote offer (host role). webrtcbin lists no transceivers after
// set-remote-description: the screen branch requests pad sink_<mline>, which makes it.
class GstSdpTransceiver final : public WebRTCStackTransceiver {
 public:
  GstSdpTransceiver(std::weak_ptr<GstPeerConnection> owner, int mediaLineIndex, WebRTCStackMediaType type,
                    std::optional<int> h264PayloadType);
  WebRTCStackMediaType mediaType() const override { return type_; }
  WebRTCStackError setDirection(WebRTCStackDirection direction) override;
  WebRTCStackError setCodecPreferences(const std::vector<WebRTCStackCodec>& codecs) override;
  std::shared_ptr<WebRTCStackRtpSender> sender() const override { return sender_; }
  std::shared_ptr<WebRTCStackRtpReceiver> receiver() const override { return nullptr; }

 private:
  const std::weak_ptr<GstPeerConnection> owner_;
  const int mediaLineIndex_;
  const WebRTCStackMediaType type_;
  const std::optional<int> h264PayloadType_;
  const std::shared_ptr<GstScreenSender> sender_;
};

// A transceiver webrtcbin made for add-transceiver (client role).
class GstBinTransceiver final : public WebRTCStackTransceiver {
 public:
  explicit GstBinTransceiver(GstWebRTCRTPTransceiver* transceiver);  // takes the reference
  ~GstBinTransceiver() override;
  WebRTCStackMediaType mediaType() const override { return WebRTCStackMediaType::video; }
  WebRTCStackError setDirection(WebRTCStackDirection direction) override;
  WebRTCStackError setCodecPreferences(const std::vector<WebRTCStackCodec>& codecs) override;
  std::shared_ptr<WebRTCStackRtpSender> sender() const override { return nullptr; }
  std::shared_ptr<WebRTCStackRtpReceiver> receiver() const override { return nullptr; }

  // H.264 receive caps for an offer: payload 96 upward, packetization-mode 1.
  static GstCaps* receiveCaps(const std::vector<WebRTCStackCodec>& codecs);

 private:
  GstWebRTCRTPTransceiver* const transceiver_;
};

// The m-lines of an SDP text: media type and the first H.264 payload type with
// packetization-mode=1 (for video).
struct GstSdpMediaLine {
  WebRTCStackMediaType type = WebRTCStackMediaType::other;
  std::optional<std::string> mid;
  std::optional<int> h264PayloadType;
};
std::vector<GstSdpMediaLine> parseMediaLines(const std::string& sdp);

}  // namespace tessary
