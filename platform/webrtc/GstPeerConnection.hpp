#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "TessaryCore/foundation/SerialQueue.hpp"
#include "TessaryCore/internet/WebRTCBandwidthEstimator.hpp"
#include "TessaryCore/internet/WebRTCStack.hpp"
#include "platform/webrtc/GstScreenVideoSource.hpp"

namespace tessary {

class GstSdpTransceiver;
class GstRemoteVideoTrack;
struct GstRetransmissionBudget;

// One webrtcbin in a pipeline of its own.
//
// Threads: webrtcbin calls its signal handlers and promise callbacks with its own locks
// held (data channels are even announced already open from inside them), so those
// handlers only copy what they are given and post it to this connection's queue
// ("tessary.webrtc.stack"); the queue reads webrtcbin's state, runs completions and
// reports to the observer. close() hands the pipeline to the teardown thread, so the
// last reference may drop anywhere, also on a GStreamer thread.
class GstPeerConnection final : public WebRTCStackPeerConnection,
                                public std::enable_shared_from_this<GstPeerConnection> {
 public:
  // Takes the references to pipeline and webrtc (already playing).
  static std::shared_ptr<GstPeerConnection> make(GstElement* pipeline, GstElement* webrtc,
                                                 const WebRTCStackConfiguration& configuration);
  ~GstPeerConnection() override;

  void setObserver(std::weak_ptr<WebRTCStackObserver> observer) override;
  std::shared_ptr<WebRTCStackDataChannel> createDataChannel(const std::string& label,
                                                            const WebRTCStackDataChannelOptions& options) override;
  std::shared_ptr<WebRTCStackTransceiver> addTransceiver(WebRTCStackMediaType type, WebRTCStackDirection direction,
                                                         std::vector<std::string> streamIDs) override;
  std::vector<std::shared_ptr<WebRTCStackTransceiver>> transceivers() const override;
  void createOffer(WebRTCStackDescriptionCompletion completion) override;
  void createAnswer(WebRTCStackDescriptionCompletion completion) override;
  void setLocalDescription(const WebRTCStackSessionDescription& description,
                           WebRTCStackCompletion completion) override;
  void setRemoteDescription(const WebRTCStackSessionDescription& description,
                            WebRTCStackCompletion completion) override;
  void addIceCandidate(const std::string& line, int mediaLineIndex, const std::optional<std::string>& mediaStreamID,
                       WebRTCStackCompletion completion) override;
  void restartIce() override;
  WebRTCStackConnectionState connectionState() const override;
  void statistics(std::function<void(WebRTCStatisticsReport)> completion) override;
  void close() override;

  // For the transceivers of a remote offer (host role). The sender negotiates NACK with
  // retransmission, PLI and FIR, and transport-wide congestion feedback when the offer
  // has its header extension; its stream is named by `streamIDs` (the first one).
  WebRTCStackError attachScreenBranch(int mediaLineIndex, int payloadType,
                                      const std::shared_ptr<GstScreenVideoSource>& source,
                                      const std::vector<std::string>& streamIDs);
  // The route's cap (none: the direct route's rate). The encoder runs at the estimate of
  // the path's rate, never above the cap.
  void setVideoBitrate(std::optional<std::int64_t> maxBitrateBps);
  std::optional<std::int64_t> videoBitrate() const;
  // The x264enc bitrate in kbit/s now (0 without a screen branch), for tests.
  unsigned encoderBitrateKbps() const;
  // The path's rate as estimated from the phone's feedback, in bit/s.
  std::int64_t estimatedBitrate() const;
  // A key frame now, also on a still screen.
  void requestKeyFrame();
  // How often the phone's feedback is read.
  static constexpr std::chrono::milliseconds rateControlInterval{200};
  // Screen frames handed to the encoder so far.
  std::uint64_t screenFramesPushed() const;

  // A connected peer that, while the screen is being sent to it, has sent nothing at all
  // back for this long (no media feedback, no data, no DTLS) is taken as gone: the
  // connection then reads failed. ICE consent expires only after 30 s, and a phone killed
  // mid-stream sends no goodbye.
  static constexpr std::chrono::seconds inboundSilenceLimit{10};

  // Counters of our own data channels, read by the statistics.
  std::atomic<std::uint64_t> dataBytesSent{0};
  std::atomic<std::uint64_t> dataBytesReceived{0};

  // Posts `task` to the connection's queue; it runs only while the connection is open.
  void post(std::function<void(GstPeerConnection&)> task);
  std::shared_ptr<WebRTCStackObserver> observer() const;
  bool isClosed() const;
  GstElement* pipeline() const { return pipeline_; }

 private:
  struct Private {};

 public:
  GstPeerConnection(Private, GstElement* pipeline, GstElement* webrtc);

 private:
  void connectSignals();
  void reportStates();
  // Counts what arrives from the peer from now on and checks it every second.
  void watchInbound();
  void checkInbound();
  void buildReceiveBranch(GstPad* pad);
  void sessionDescriptionOperation(const char* signal, const WebRTCStackSessionDescription& description,
                                   WebRTCStackCompletion completion);
  void createDescription(const char* signal, WebRTCStackDescriptionCompletion completion);
  void scheduleRateControl();
  void controlRate();
  // With mutex_ held: the encoder's rate and the sent size for the estimate and cap.
  void applyRateLocked();
  std::int64_t targetRateLocked() const;

  GstElement* const pipeline_;
  GstElement* const webrtc_;
  std::shared_ptr<SerialQueue> queue_;

  mutable std::mutex mutex_;
  std::weak_ptr<WebRTCStackObserver> observer_;
  bool closed_ = false;
  std::vector<gulong> handlers_;
  std::vector<std::optional<std::string>> localMids_;
  std::string remoteSDP_;
  bool remoteIsOffer_ = false;
  std::vector<std::shared_ptr<WebRTCStackTransceiver>> transceivers_;
  bool remoteTransceiversMade_ = false;
  std::vector<std::shared_ptr<class GstDataChannel>> channels_;
  std::vector<std::shared_ptr<GstRemoteVideoTrack>> remoteTracks_;
  GstElement* encoder_ = nullptr;  // x264enc of the screen branch
  std::shared_ptr<GstScreenVideoSource> screenSource_;
  std::optional<std::int64_t> maxBitrate_ = std::nullopt;
  GstElement* rtpSession_ = nullptr;  // rtpbin's session of the screen's transport
  bool congestionFeedback_ = false;   // transport-wide feedback negotiated
  WebRTCBandwidthEstimator estimator_;
  WebRTCVideoSizeLadder sizeLadder_;
  unsigned appliedKbps_ = 0;
  // Retransmissions may use only a share of the rate: the phone asks again for what a
  // congested path lost, and unbounded answers would keep the path congested.
  std::shared_ptr<GstRetransmissionBudget> retransmissionBudget_;
  std::optional<WebRTCStackConnectionState> reportedConnection_;
  std::optional<WebRTCStackIceConnectionState> reportedIce_;
  std::optional<WebRTCStackIceGatheringState> reportedGathering_;
  // Monotonic microseconds of the last packet from the peer, written by the ICE sources.
  const std::shared_ptr<std::atomic<std::int64_t>> lastInbound_ = std::make_shared<std::atomic<std::int64_t>>(0);
  bool inboundWatched_ = false;
  // The inbound check's own state, on the queue only.
  std::int64_t lastInboundCheck_ = 0;
  std::uint64_t framesAtLastCheck_ = 0;
  long quietSecondsWhileSending_ = 0;
  bool silent_ = false;
  std::shared_ptr<SerialQueue::Timer> inboundCheck_;
};

}  // namespace tessary
