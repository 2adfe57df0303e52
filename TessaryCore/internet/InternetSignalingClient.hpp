#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/SerialQueue.hpp"
#include "TessaryCore/internet/InternetSignalingTransport.hpp"
#include "TessaryCore/internet/SignalingCredential.hpp"
#include "TessaryCore/internet/SignalingReplayGuard.hpp"
#include "TessaryCore/internet/URLSession.hpp"
#include "TessaryCore/protocol/ReconnectionPolicy.hpp"

namespace tessary {

// The relay route: registers the device (POST …/devices/register, 204), opens a
// WebSocket to …/connect, sends exactly one ping and counts as connected only on its
// pong, delivers envelopes that decoded, validated for this host and passed the replay
// guard, and reconnects after every failure with the policy's back-off (no jitter,
// no attempt limit, counted back from the start only after a pong).
class InternetSignalingClient final : public InternetSignalingTransport,
                                      public std::enable_shared_from_this<InternetSignalingClient> {
 public:
  static constexpr std::uint16_t goingAwayCloseCode = 1001;
  static constexpr std::chrono::seconds requestTimeout{15};

  // `endpoint` is the signalling ("wss", …/connect) address. Throws
  // Error<SignalingError>(invalidEndpoint) when the registration address cannot be
  // derived from it. Nothing is sent and no state is reported; the client is stopped.
  static std::shared_ptr<InternetSignalingClient> make(boost::urls::url_view endpoint, SignalingCredential credential,
                                                       std::shared_ptr<URLSession> session,
                                                       ReconnectionPolicy reconnectionPolicy,
                                                       const Clock& clock = Clock::system());
  // Stops a client that is still running.
  ~InternetSignalingClient() override;

  void start() override;
  void stop() override;
  void send(const SignalingEnvelope& envelope) override;

  const boost::urls::url& endpoint() const { return endpoint_; }
  const SignalingCredential& credential() const { return credential_; }

  // The registration request: the signalling address with scheme "https" and
  // "devices", "register" in place of "connect"; POST with Authorization and
  // X-Tessary-Device, no body. Throws invalidEndpoint.
  static URLRequest makeRegistrationRequest(boost::urls::url_view endpoint, const SignalingCredential& credential);

 private:
  struct Private;
  InternetSignalingClient(boost::urls::url_view endpoint, SignalingCredential credential,
                          std::shared_ptr<URLSession> session, ReconnectionPolicy policy, const Clock& clock);

  void connect(bool isReconnect);
  void runRegistration(const UUID& generation);
  void openWebSocket(const UUID& generation);
  void handlePong(const std::weak_ptr<WebSocketTask>& connection, const std::optional<Error<URLSessionError>>& error);
  void armReceive(const std::shared_ptr<WebSocketTask>& connection);
  void handleReceive(const std::weak_ptr<WebSocketTask>& connection,
                     std::variant<WebSocketTask::Message, Error<URLSessionError>> result);
  void reconnectHop();
  void scheduleReconnect();
  void report(InternetSignalingState state);
  URLRequest makeWebSocketRequest() const;

  const boost::urls::url endpoint_;
  const SignalingCredential credential_;
  const std::string authorization_;
  SignalingReplayGuard replayGuard_;
  const std::shared_ptr<URLSession> session_;
  const ReconnectionPolicy reconnectionPolicy_;
  const Clock& clock_;
  const URLRequest registrationRequest_;
  SerialQueue queue_{"tessary.internet-signaling"};

  std::mutex lock_;
  std::shared_ptr<WebSocketTask> task_;
  std::shared_ptr<URLSession::DataTask> registrationTask_;
  UUID connectionGeneration_ = UUID::random();
  std::shared_ptr<SerialQueue::Timer> reconnectWorkItem_;
  long long reconnectAttempt_ = 0;
  bool stopped_ = true;
};

}  // namespace tessary
