#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/PixelBuffer.hpp"
#include "TessaryCore/foundation/SerialQueue.hpp"
#include "TessaryCore/internet/ICEConfigurationPayload.hpp"
#include "TessaryCore/internet/WebRTCChannelKind.hpp"
#include "TessaryCore/internet/WebRTCConnectionMetrics.hpp"
#include "TessaryCore/internet/WebRTCFragmentReassembler.hpp"
#include "TessaryCore/internet/WebRTCIceCandidatePayload.hpp"
#include "TessaryCore/internet/WebRTCPeerRole.hpp"
#include "TessaryCore/internet/WebRTCSessionDescriptionPayload.hpp"
#include "TessaryCore/internet/WebRTCStack.hpp"
#include "TessaryCore/internet/WebRTCTransportError.hpp"
#include "TessaryCore/internet/WebRTCTransportState.hpp"
#include "TessaryCore/internet/WebRTCVideoFrameObserver.hpp"

namespace tessary {

struct WebRTCRemoteVideoSize {
  double width = 0;
  double height = 0;
  bool operator==(const WebRTCRemoteVideoSize&) const = default;
};

// A callback member owners assign while the stack's events may already be arriving on
// other threads: assignment and call are serialised, and a call keeps its own copy.
template <class Signature>
class WebRTCTransportCallback;
template <class... Args>
class WebRTCTransportCallback<void(Args...)> {
 public:
  using Function = std::function<void(Args...)>;
  WebRTCTransportCallback() = default;
  WebRTCTransportCallback(const WebRTCTransportCallback&) = delete;
  WebRTCTransportCallback& operator=(const WebRTCTransportCallback&) = delete;
  WebRTCTransportCallback& operator=(Function function) {
    std::lock_guard guard(mutex_);
    std::swap(function_, function);  // the old one goes outside the lock
    return *this;
  }
  explicit operator bool() const {
    std::lock_guard guard(mutex_);
    return static_cast<bool>(function_);
  }
  Function get() const {
    std::lock_guard guard(mutex_);
    return function_;
  }
  // Nothing when unset.
  void operator()(Args... args) const {
    Function function = get();
    if (function) function(std::forward<Args>(args)...);
  }

 private:
  mutable std::mutex mutex_;
  Function function_;
};

// When statistics are read while connected.
struct WebRTCPeerTransportTiming {
  std::chrono::nanoseconds firstStatisticsDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds statisticsInterval = std::chrono::seconds(5);
};

// Success with the local description, or the failure.
using WebRTCLocalDescriptionResult = std::variant<WebRTCSessionDescriptionPayload, Error<WebRTCTransportError>>;
// No error: success.
using WebRTCTransportCompletion = std::function<void(std::optional<Error<WebRTCTransportError>>)>;

// One WebRTC peer connection for one phone session. The host role answers the phone's
// offer, sends the screen track and adopts the phone's three data channels; the client
// role (the phone, and our tests) creates the channels, offers and receives the video.
// Large messages travel in "kWXF" fragments. While connected, statistics are read
// (first after 1 s, then every 5 s) into WebRTCConnectionMetrics; on the host each
// reading rewrites the screen sender's cap (1,200,000 bit/s unless the route is direct).
//
// Operations may be called from any thread. onStateChange, onLocalCandidate, onData,
// onRemoteVideoFrame and onMetrics arrive in order on the queue "tessary.webrtc.callbacks";
// onLocalDescription and onDiagnostic arrive on the stack's thread. Once the last
// pointer make() returned is released, no callback (nor completion) runs any more: the
// release waits for one already running on another thread.
class WebRTCPeerTransport final : public WebRTCStackObserver, public std::enable_shared_from_this<WebRTCPeerTransport> {
 public:
  static constexpr std::string_view screenTrackID = "tessary-screen";
  static constexpr std::string_view callbackQueueLabel = "tessary.webrtc.callbacks";
  static constexpr int maximumVideoWidth = 1920;
  static constexpr int maximumVideoHeight = 1080;
  static constexpr int maximumFramesPerSecond = 30;
  // The phone's description holds one application section (its three data channels)
  // and one video section; a remote description with more is refused before the stack.
  static constexpr std::size_t maximumRemoteMediaSections = 2;

  using Timing = WebRTCPeerTransportTiming;

  // Throws Error<WebRTCTransportError>: peerConnectionCreationFailed,
  // dataChannelCreationFailed, or operationFailed("Could not create the remote screen receiver").
  static std::shared_ptr<WebRTCPeerTransport> make(WebRTCPeerRole role, const ICEConfigurationPayload& iceConfiguration,
                                                   std::shared_ptr<WebRTCStack> stack, Timing timing = {},
                                                   const Clock& clock = Clock::system());
  // Closes the peer connection once more.
  ~WebRTCPeerTransport() override;
  WebRTCPeerTransport(const WebRTCPeerTransport&) = delete;
  WebRTCPeerTransport& operator=(const WebRTCPeerTransport&) = delete;

  WebRTCTransportCallback<void(WebRTCTransportState)> onStateChange;
  WebRTCTransportCallback<void(WebRTCLocalDescriptionResult)> onLocalDescription;
  WebRTCTransportCallback<void(WebRTCIceCandidatePayload)> onLocalCandidate;
  WebRTCTransportCallback<void(WebRTCChannelKind, Bytes)> onData;
  WebRTCTransportCallback<void(WebRTCRemoteVideoSize)> onRemoteVideoFrame;
  WebRTCTransportCallback<void(WebRTCConnectionMetrics)> onMetrics;
  WebRTCTransportCallback<void(std::string)> onDiagnostic;

  WebRTCPeerRole role() const { return role_; }
  WebRTCTransportState currentState() const;

  void createOffer();
  void restartIce();
  void applyRemoteDescription(const WebRTCSessionDescriptionPayload& payload, WebRTCTransportCompletion completion = {});
  // The candidate is checked before it reaches the stack (the stack takes garbage
  // silently): a refused one makes the transport failed.
  void addRemoteCandidate(const WebRTCIceCandidatePayload& payload, WebRTCTransportCompletion completion = {});
  void recordRemoteCandidate(const WebRTCIceCandidatePayload& payload);
  // Throws channelUnavailable(kind) when the channel is missing or not open; false when
  // the stack refused a piece or the message needs more than 65,535 fragments.
  bool send(const Bytes& message, WebRTCChannelKind kind);
  // Host role while connected; dropped otherwise.
  void pushVideoFrame(PixelBufferRef frame, std::int64_t timestampNs);
  // Host role while connected: the screen's next frame is a key frame, sent at once even
  // when the screen is still (the phone lost its picture or asked for a fresh one).
  void requestKeyFrame();
  // Host role: the capture stopped; the screen sender sends nothing until the next frame.
  void videoCaptureStopped();
  void close();

  // Pure parts, public for tests.
  static std::optional<WebRTCConnectionMetrics> connectionMetrics(const WebRTCStatisticsReport& report, Date now);
  static bool isActiveCandidatePair(const WebRTCStatisticsEntry& entry);
  static std::optional<std::string> stringValue(std::string_view key, const Json& values);
  static std::optional<std::string> candidateSummary(std::string_view line);
  // Checks a remote candidate line before it reaches the stack.
  static bool isAcceptableRemoteCandidate(const WebRTCIceCandidatePayload& payload);

  // Partial assemblies waiting for fragments.
  std::size_t pendingFragmentAssemblies() const { return reassembler_.pendingAssemblies(); }
  bool isStatisticsTimerRunning() const;

  // WebRTCStackObserver
  void connectionStateChanged(WebRTCStackConnectionState state) override;
  void iceConnectionStateChanged(WebRTCStackIceConnectionState state) override;
  void iceGatheringStateChanged(WebRTCStackIceGatheringState state) override;
  void iceCandidateGenerated(std::string line, std::optional<std::string> mediaStreamID, int mediaLineIndex) override;
  void dataChannelOpened(std::shared_ptr<WebRTCStackDataChannel> channel) override;
  void dataChannelStateChanged(const std::shared_ptr<WebRTCStackDataChannel>& channel) override;
  void dataChannelMessage(const std::shared_ptr<WebRTCStackDataChannel>& channel, Bytes message) override;
  void remoteTrackAdded(std::shared_ptr<WebRTCStackVideoTrack> track) override;

 private:
  struct Private {};

 public:
  WebRTCPeerTransport(Private, WebRTCPeerRole role, std::shared_ptr<WebRTCStack> stack, Timing timing,
                      const Clock& clock);

 private:
  void makeScreenTrack();
  void makeDataChannels();
  void makeScreenReceiver();
  void preferH264(const std::shared_ptr<WebRTCStackTransceiver>& transceiver);
  void handleCreatedDescription(std::optional<WebRTCStackSessionDescription> description, WebRTCStackError error);
  void createAnswer();
  void attachScreenTrackToOffer();
  void applyVideoRatePolicy(WebRTCConnectionRoute route);
  void updateState(WebRTCTransportState state);
  void recordCandidate(std::string_view line, std::string_view origin);
  void attachRemoteVideoTrack(std::shared_ptr<WebRTCStackVideoTrack> track);
  void releaseChannelsAndTracks();
  void startMetricsTimer();
  void stopMetricsTimer();
  void armMetricsTimer(const std::shared_ptr<boost::asio::steady_timer>& timer, std::chrono::nanoseconds delay);
  void collectStatistics();
  void handleStatisticsReport(const WebRTCStatisticsReport& report);
  std::shared_ptr<WebRTCStackDataChannel>* channelSlot(WebRTCChannelKind kind);
  void deliver(std::function<void(WebRTCPeerTransport&)> task);
  void reportLocalDescription(WebRTCLocalDescriptionResult result);
  // Runs `callback` unless the owners have let go; false when it did not run.
  bool invokeCallback(const std::function<void()>& callback);
  // No callback starts after this; waits for those running on other threads.
  void shutCallbacks();

  const WebRTCPeerRole role_;
  const std::shared_ptr<WebRTCStack> stack_;
  const Timing timing_;
  const Clock& clock_;
  std::shared_ptr<WebRTCStackPeerConnection> peerConnection_;
  std::shared_ptr<SerialQueue> callbackQueue_;
  WebRTCFragmentReassembler reassembler_;

  mutable std::mutex lock_;
  std::shared_ptr<WebRTCStackDataChannel> controlChannel_;
  std::shared_ptr<WebRTCStackDataChannel> videoChannel_;
  std::shared_ptr<WebRTCStackDataChannel> realtimeInputChannel_;
  std::shared_ptr<WebRTCStackVideoSource> localVideoSource_;
  std::shared_ptr<WebRTCStackVideoTrack> localVideoTrack_;
  std::shared_ptr<WebRTCStackVideoTrack> remoteVideoTrack_;
  std::shared_ptr<WebRTCVideoFrameObserver> remoteVideoFrameObserver_;
  std::shared_ptr<boost::asio::steady_timer> metricsTimer_;
  // The mids of the media sections (an absent mid as none) of the descriptions applied;
  // remote candidates must name one of them.
  std::vector<std::optional<std::string>> localMediaSections_;
  std::vector<std::optional<std::string>> remoteMediaSections_;
  std::set<std::string> localCandidateSummaries_;
  std::set<std::string> remoteCandidateSummaries_;
  WebRTCTransportState state_ = WebRTCTransportState::idle;
  bool closed_ = false;

  // Internal tasks keep the transport alive on other threads after its owners let go;
  // callbacks point at the owners, so they pass this gate.
  std::mutex callbackMutex_;
  std::condition_variable callbackDone_;
  bool callbacksOpen_ = true;
  std::vector<std::thread::id> callbackThreads_;
};

}  // namespace tessary
