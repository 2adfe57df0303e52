#pragma once

// The WebRTC stack as the peer transport uses it: peer connections, data channels,
// transceivers, RTP senders, statistics reports, a screen video source and tracks.
// platform/webrtc implements it on GStreamer's webrtcbin; tests/support/FakeWebRTCStack
// scripts it.
//
// Threads: every operation may be called from any thread. Completions and observer
// events arrive on a thread of the stack's own (never inside a call into the stack),
// so an observer may call the stack back from them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/PixelBuffer.hpp"
#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/internet/ICETransportServer.hpp"

namespace tessary {

class WebRTCVideoFrameObserver;

enum class WebRTCStackConnectionState { newState, connecting, connected, disconnected, failed, closed, other };
enum class WebRTCStackIceConnectionState { newState, checking, connected, completed, failed, disconnected, closed, other };
enum class WebRTCStackIceGatheringState { newState, gathering, complete, other };
enum class WebRTCStackMediaType { audio, video, other };
enum class WebRTCStackDirection { sendRecv, sendOnly, recvOnly, inactive };

struct WebRTCStackConfiguration {
  // One ICE server per entry, in order (username and credential only when present).
  std::vector<ICETransportServer> iceServers;
  // Fixed: ICE transport policy all, bundle max, RTCP mux required, continual gathering.
};

struct WebRTCStackSessionDescription {
  enum class Type { offer, answer, other };
  Type type = Type::offer;
  std::string sdp;
};

struct WebRTCStackDataChannelOptions {
  bool ordered = true;
  // No value: reliable.
  std::optional<int> maxRetransmits;
};

struct WebRTCStackCodec {
  std::string mimeType;  // "video/H264"
  int clockRate = 90'000;
  // fmtp-style parameters ("packetization-mode=1"); may be empty.
  std::string parameters;
  bool operator==(const WebRTCStackCodec&) const = default;
};

struct WebRTCStackRtpEncoding {
  std::optional<std::int64_t> maxBitrateBps;
  bool operator==(const WebRTCStackRtpEncoding&) const = default;
};
struct WebRTCStackRtpParameters {
  std::vector<WebRTCStackRtpEncoding> encodings;
};

// One entry of a statistics report: its id, type ("transport", "candidate-pair",
// "local-candidate", ...) and values (an object of strings, numbers, anything else).
struct WebRTCStatisticsEntry {
  std::string id;
  std::string type;
  Json values = Json::object();
};
// In the report's enumeration order.
using WebRTCStatisticsReport = std::vector<WebRTCStatisticsEntry>;

using WebRTCStackError = std::optional<std::string>;  // the stack's error text, or none
using WebRTCStackCompletion = std::function<void(WebRTCStackError)>;
using WebRTCStackDescriptionCompletion =
    std::function<void(std::optional<WebRTCStackSessionDescription>, WebRTCStackError)>;

class WebRTCStackDataChannel {
 public:
  virtual ~WebRTCStackDataChannel() = default;
  virtual std::string label() const = 0;
  virtual bool isOpen() const = 0;
  // Sends one binary message; true when queued, false when refused.
  virtual bool send(std::span<const std::uint8_t> bytes) = 0;
  virtual void close() = 0;
};

// The screen source: takes NV12 frames (wrapped, not copied) and scales and paces them
// to the adapted output format.
class WebRTCStackVideoSource {
 public:
  virtual ~WebRTCStackVideoSource() = default;
  virtual void adaptOutputFormat(int width, int height, int framesPerSecond) = 0;
  virtual void capturedFrame(PixelBufferRef frame, std::int64_t timestampNs) = 0;
  // The next frame sent is a key frame, made at once (of the newest frame when the screen
  // is still).
  virtual void requestKeyFrame() = 0;
  // The capture stopped: nothing more is sent (no repeat, no key frame) until a new frame.
  virtual void captureStopped() = 0;
};

class WebRTCStackVideoTrack {
 public:
  virtual ~WebRTCStackVideoTrack() = default;
  virtual std::string trackID() const = 0;
  virtual void addRenderer(const std::shared_ptr<WebRTCVideoFrameObserver>& observer) = 0;
  virtual void removeRenderer(const std::shared_ptr<WebRTCVideoFrameObserver>& observer) = 0;
};

class WebRTCStackRtpSender {
 public:
  virtual ~WebRTCStackRtpSender() = default;
  virtual void setTrack(std::shared_ptr<WebRTCStackVideoTrack> track) = 0;
  virtual void setStreamIDs(std::vector<std::string> ids) = 0;
  virtual WebRTCStackRtpParameters parameters() const = 0;
  virtual void setParameters(const WebRTCStackRtpParameters& parameters) = 0;
};

class WebRTCStackRtpReceiver {
 public:
  virtual ~WebRTCStackRtpReceiver() = default;
  virtual std::shared_ptr<WebRTCStackVideoTrack> track() const = 0;
};

class WebRTCStackTransceiver {
 public:
  virtual ~WebRTCStackTransceiver() = default;
  virtual WebRTCStackMediaType mediaType() const = 0;
  virtual WebRTCStackError setDirection(WebRTCStackDirection direction) = 0;
  virtual WebRTCStackError setCodecPreferences(const std::vector<WebRTCStackCodec>& codecs) = 0;
  virtual std::shared_ptr<WebRTCStackRtpSender> sender() const = 0;
  virtual std::shared_ptr<WebRTCStackRtpReceiver> receiver() const = 0;
};

// What the peer connection reports. Held weakly by the peer connection.
class WebRTCStackObserver {
 public:
  virtual ~WebRTCStackObserver() = default;
  virtual void connectionStateChanged(WebRTCStackConnectionState state) = 0;
  virtual void iceConnectionStateChanged(WebRTCStackIceConnectionState state) = 0;
  virtual void iceGatheringStateChanged(WebRTCStackIceGatheringState state) = 0;
  virtual void iceCandidateGenerated(std::string line, std::optional<std::string> mediaStreamID,
                                     int mediaLineIndex) = 0;
  // A channel the peer created.
  virtual void dataChannelOpened(std::shared_ptr<WebRTCStackDataChannel> channel) = 0;
  virtual void dataChannelStateChanged(const std::shared_ptr<WebRTCStackDataChannel>& channel) = 0;
  virtual void dataChannelMessage(const std::shared_ptr<WebRTCStackDataChannel>& channel, Bytes message) = 0;
  // A receiver's (or receiving transceiver's) track became available.
  virtual void remoteTrackAdded(std::shared_ptr<WebRTCStackVideoTrack> track) = 0;
};

class WebRTCStackPeerConnection {
 public:
  virtual ~WebRTCStackPeerConnection() = default;
  virtual void setObserver(std::weak_ptr<WebRTCStackObserver> observer) = 0;
  // None when the stack refuses.
  virtual std::shared_ptr<WebRTCStackDataChannel> createDataChannel(const std::string& label,
                                                                    const WebRTCStackDataChannelOptions& options) = 0;
  virtual std::shared_ptr<WebRTCStackTransceiver> addTransceiver(WebRTCStackMediaType type,
                                                                 WebRTCStackDirection direction,
                                                                 std::vector<std::string> streamIDs) = 0;
  virtual std::vector<std::shared_ptr<WebRTCStackTransceiver>> transceivers() const = 0;
  virtual void createOffer(WebRTCStackDescriptionCompletion completion) = 0;
  virtual void createAnswer(WebRTCStackDescriptionCompletion completion) = 0;
  virtual void setLocalDescription(const WebRTCStackSessionDescription& description,
                                   WebRTCStackCompletion completion) = 0;
  virtual void setRemoteDescription(const WebRTCStackSessionDescription& description,
                                    WebRTCStackCompletion completion) = 0;
  virtual void addIceCandidate(const std::string& line, int mediaLineIndex,
                               const std::optional<std::string>& mediaStreamID, WebRTCStackCompletion completion) = 0;
  virtual void restartIce() = 0;
  virtual WebRTCStackConnectionState connectionState() const = 0;
  virtual void statistics(std::function<void(WebRTCStatisticsReport)> completion) = 0;
  // Harmless when repeated.
  virtual void close() = 0;
};

// The factory.
class WebRTCStack {
 public:
  virtual ~WebRTCStack() = default;
  // None when the stack cannot make one.
  virtual std::shared_ptr<WebRTCStackPeerConnection> createPeerConnection(
      const WebRTCStackConfiguration& configuration) = 0;
  virtual std::shared_ptr<WebRTCStackVideoSource> createScreenVideoSource() = 0;
  virtual std::shared_ptr<WebRTCStackVideoTrack> createVideoTrack(std::shared_ptr<WebRTCStackVideoSource> source,
                                                                  const std::string& trackID) = 0;
  virtual std::vector<WebRTCStackCodec> rtpSenderCapabilities(WebRTCStackMediaType type) = 0;
};

}  // namespace tessary
