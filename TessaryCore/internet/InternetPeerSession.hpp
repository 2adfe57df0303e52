#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/url_view.hpp>

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/PixelBuffer.hpp"
#include "TessaryCore/foundation/SerialQueue.hpp"
#include "TessaryCore/internet/ICEConfigurationPayload.hpp"
#include "TessaryCore/internet/InternetCostPolicy.hpp"
#include "TessaryCore/internet/InternetPeerSessionState.hpp"
#include "TessaryCore/internet/InternetServiceEndpoint.hpp"
#include "TessaryCore/internet/InternetSignalingTransport.hpp"
#include "TessaryCore/internet/SignalingCredential.hpp"
#include "TessaryCore/internet/URLSession.hpp"
#include "TessaryCore/internet/WebRTCChannelKind.hpp"
#include "TessaryCore/internet/WebRTCConnectionMetrics.hpp"
#include "TessaryCore/internet/WebRTCIceCandidatePayload.hpp"
#include "TessaryCore/internet/WebRTCPeerRole.hpp"
#include "TessaryCore/internet/WebRTCPeerTransport.hpp"
#include "TessaryCore/internet/WebRTCStack.hpp"
#include "TessaryCore/internet/WebRTCSessionDescriptionPayload.hpp"
#include "TessaryCore/internet/WebRTCTransportState.hpp"
#include "TessaryCore/protocol/ReconnectionPolicy.hpp"

namespace tessary {


// One WebRTC peer connection between this computer and the paired phone, driven through
// a signalling route. The host role waits for the phone's "connectRequest", answers
// "hostPresence" and answers the phone's offer; it never schedules a reconnect. The
// client role (the phone; tests play it) opens sessions itself and reconnects on a
// back-off timer.
class InternetPeerSession : public std::enable_shared_from_this<InternetPeerSession> {
 public:
  // Envelopes this session builds stay valid this long.
  static constexpr double envelopeLifetime = 30;
  // Remote candidates held until the remote description is applied; later ones are dropped.
  static constexpr std::size_t maximumPendingRemoteCandidates = 256;

  // Subscribes to the route (without starting it). `stack` makes the transports.
  static std::shared_ptr<InternetPeerSession> make(WebRTCPeerRole role, SignalingCredential credential,
                                                   ICEConfigurationPayload iceConfiguration,
                                                   std::shared_ptr<InternetSignalingTransport> signaling,
                                                   ReconnectionPolicy reconnectionPolicy,
                                                   std::shared_ptr<WebRTCStack> stack,
                                                   const Clock& clock = Clock::system());
  // Phone side: over a new relay client for `signalingURL`; throws its error.
  static std::shared_ptr<InternetPeerSession> make(WebRTCPeerRole role, boost::urls::url_view signalingURL,
                                                   SignalingCredential credential,
                                                   ICEConfigurationPayload iceConfiguration,
                                                   ReconnectionPolicy reconnectionPolicy,
                                                   std::shared_ptr<WebRTCStack> stack,
                                                   std::shared_ptr<URLSession> session = URLSession::shared());
  // Phone side: fetches the ICE list for the role and builds the relay client; blocks
  // for the fetch and throws any step's error.
  static std::shared_ptr<InternetPeerSession> make(WebRTCPeerRole role, const InternetServiceEndpoint& endpoint,
                                                   SignalingCredential credential, InternetCostPolicy costPolicy,
                                                   ReconnectionPolicy reconnectionPolicy,
                                                   std::shared_ptr<WebRTCStack> stack,
                                                   std::shared_ptr<URLSession> session = URLSession::shared());
  ~InternetPeerSession();

  // Callbacks; set before start(). They may arrive on the session's queue, the
  // transport's thread or the caller of start()/stop().
  std::function<void(InternetPeerSessionState)> onStateChange;
  std::function<void(WebRTCChannelKind, const Bytes&)> onData;
  std::function<void(const std::string&)> onDiagnostic;
  std::function<void(const WebRTCConnectionMetrics&)> onMetrics;
  std::function<void(double width, double height)> onRemoteVideoFrame;

  void start();
  void stop();
  // Sends on the current transport; throws channelUnavailable without one.
  bool send(const Bytes& data, WebRTCChannelKind channel);
  // Hands one frame to the current transport's screen track; nothing without one.
  void sendVideoFrame(const PixelBufferRef& frame, std::int64_t timestampNs);
  // A key frame from the current transport's screen sender, at once.
  void requestKeyFrame();
  // The capture stopped: the current transport's screen sender goes quiet.
  void videoCaptureStopped();

  WebRTCPeerRole role() const { return role_; }
  InternetPeerSessionState state() const;
  const std::shared_ptr<InternetSignalingTransport>& signaling() const { return signaling_; }
  // The phone session the current transport serves.
  std::optional<UUID> activeSessionID() const;
  // Held remote candidates (for tests of the cap).
  std::size_t pendingRemoteCandidateCount() const;

 private:
  InternetPeerSession(WebRTCPeerRole role, SignalingCredential credential, ICEConfigurationPayload iceConfiguration,
                      std::shared_ptr<InternetSignalingTransport> signaling, ReconnectionPolicy policy,
                      std::shared_ptr<WebRTCStack> stack, const Clock& clock);
  void subscribe();

  // All of these run on queue_.
  void handleSignalingState(InternetSignalingState state);
  void handleEnvelope(const SignalingEnvelope& envelope);
  void handleTransportState(const std::shared_ptr<WebRTCPeerTransport>& transport, WebRTCTransportState state);
  void handleLocalDescription(const std::shared_ptr<WebRTCPeerTransport>& transport,
                              const WebRTCLocalDescriptionResult& result);
  void handleLocalCandidate(const std::shared_ptr<WebRTCPeerTransport>& transport,
                            const WebRTCIceCandidatePayload& candidate);
  void applyRemoteDescription(const SignalingEnvelope& envelope, WebRTCSessionDescriptionPayload::Kind expected);
  void addRemoteCandidate(const WebRTCIceCandidatePayload& candidate);
  void flushPendingRemoteCandidates(const std::shared_ptr<WebRTCPeerTransport>& transport);
  void startNewSession();
  void performReconnect();
  void closeTransport();

  std::shared_ptr<WebRTCPeerTransport> makeTransport(WebRTCPeerRole role, const UUID& sessionID);
  void sendEnvelope(SignalingMessageKind kind, Bytes payload, const UUID& sessionID);
  bool isCurrent(const std::shared_ptr<WebRTCPeerTransport>& transport) const;
  std::shared_ptr<WebRTCPeerTransport> currentTransport() const;
  // Called with lock_ held; client role only.
  void scheduleReconnectLocked();
  void setState(InternetPeerSessionState state);
  void diagnostic(const std::string& text);

  const WebRTCPeerRole role_;
  const SignalingCredential credential_;
  const ICEConfigurationPayload iceConfiguration_;
  const std::shared_ptr<InternetSignalingTransport> signaling_;
  const std::shared_ptr<WebRTCStack> stack_;
  const Clock& clock_;
  SerialQueue queue_{"tessary.internet-peer-session"};

  mutable std::mutex lock_;
  const ReconnectionPolicy reconnectionPolicy_;
  std::shared_ptr<WebRTCPeerTransport> transport_;
  std::optional<UUID> activeSessionID_;
  std::uint64_t nextSequence_ = 1;
  std::vector<WebRTCIceCandidatePayload> pendingRemoteCandidates_;
  bool remoteDescriptionIsApplied_ = false;
  long long reconnectAttempt_ = 0;
  std::shared_ptr<SerialQueue::Timer> reconnectWorkItem_;
  bool stopped_ = true;
  InternetPeerSessionState state_ = InternetPeerSessionState::idle;
};

}  // namespace tessary
