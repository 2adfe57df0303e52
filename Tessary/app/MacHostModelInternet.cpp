// The host model's Internet road: the bootstrap of one host-role peer session, the data
// channels' messages, and the stream profile that follows the measured route.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <exception>

#include <QLoggingCategory>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "Tessary/app/MacHostModel.hpp"
#include "TessaryCore/icloud/CloudKitRuntimeAvailability.hpp"
#include "TessaryCore/icloud/CloudKitSignalingClient.hpp"
#include "TessaryCore/foundation/SettingsKeys.hpp"
#include "TessaryCore/internet/HostSignalingRouter.hpp"
#include "TessaryCore/internet/ICEConfigurationPayload.hpp"
#include "TessaryCore/internet/ICECredentialClient.hpp"
#include "TessaryCore/internet/InternetCostPolicy.hpp"
#include "TessaryCore/internet/InternetPeerSession.hpp"
#include "TessaryCore/internet/InternetServiceEndpoint.hpp"
#include "TessaryCore/internet/InternetSignalingClient.hpp"
#include "TessaryCore/internet/URLSession.hpp"
#include "TessaryCore/protocol/RemoteInputEvent.hpp"
#include "TessaryCore/protocol/RemotePointerPosition.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"

namespace tessary {

namespace {

// Off unless enabled (QT_LOGGING_RULES="tessary.internet.debug=true"); the session's
// sentences carry no secret.
Q_LOGGING_CATEGORY(internetLog, "tessary.internet", QtInfoMsg)

constexpr const char* kPreparing = "Preparing secure Internet access\u2026";
constexpr const char* kTurnUnavailable = "TURN unavailable; trying the direct P2P route.";
constexpr const char* kReady = "Internet access is ready; trying the direct P2P route.";
constexpr std::uint16_t kDefaultStunPort = 3478;

// The relay client's and the session's back-off.
ReconnectionPolicy internetReconnectionPolicy() { return ReconnectionPolicy{0.5, 20, 1.8, 0.2}; }

// An "https" address with a host; a scheme written in capitals is refused.
std::optional<boost::urls::url> acceptedRelayURL(const std::string& text) {
  // Anything that doesn't parse as an absolute URI with a scheme gives no value, so callers that
  // already hold an accepted address may dereference the result directly.
  if (text.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "https" || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  return boost::urls::url(*parsed);
}

// "stun:host:port" with a host and a port in 1...65535.
bool isStunServer(const std::string& text) {
  constexpr std::string_view prefix = "stun:";
  if (text.rfind(prefix, 0) != 0) return false;
  std::string_view rest(text);
  rest.remove_prefix(prefix.size());
  // The last colon separates the port, so a bracketed IPv6 host keeps its own colons:
  // "stun:[::1]:3478" splits into "[::1]" and "3478". An empty host or an empty port is refused
  // here, which also makes the front() and back() calls below valid.
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return false;
  std::string_view host = rest.substr(0, colon), port = rest.substr(colon + 1);
  // A host that opens with a bracket must close with one; one that doesn't may hold no bracket,
  // path, query, fragment, user or space character.
  if (host.front() == '[' ? host.back() != ']' : host.find_first_of("[]/?#@ ") != std::string_view::npos) return false;
  // At most five characters, all digits, so the conversion below can't overflow and never sees a
  // sign or a space. "70000" passes this line and is refused by the range check, as is "0".
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int value = std::atoi(std::string(port).c_str());
  return value >= 1 && value <= 65535;
}

// Turns a decoding exception into an empty result, so a malformed message from the phone is
// dropped by the handlers instead of throwing through the main thread's event loop.
std::optional<WireMessage> decodeWireMessage(const Bytes& data) {
  try {
    return ProtocolCoding::decode<WireMessage>(data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The event of an "input" message, when it decodes and passes validation.
std::optional<RemoteInputEvent> validInputEvent(const WireMessage& message) {
  try {
    // A decoding failure and a failed validation end the same way, in an empty result; callers
    // neither count nor inject such an event.
    auto event = message.decodePayload<RemoteInputEvent>();
    event.validated();
    return event;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The filter for the realtime channel: both absolute and relative moves count as pointer moves,
// every other kind of event doesn't.
bool isPointerMove(const RemoteInputEvent& event) {
  return std::holds_alternative<RemoteInputEvent::PointerAbsolute>(event.value) ||
         std::holds_alternative<RemoteInputEvent::PointerDelta>(event.value);
}

// A token bucket per channel: a flooding phone gets its messages served at the rate a
// real one sends, and the rest is dropped before it costs anything more.
class InternetMessageBudget {
 public:
  bool take(WebRTCChannelKind channel) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(mutex_);
    Bucket& bucket = channel == WebRTCChannelKind::control ? control_ : other_;
    if (!bucket.filledAt) {
      bucket.filledAt = now;
    } else {
      const double seconds = std::chrono::duration<double>(now - *bucket.filledAt).count();
      bucket.tokens = std::min<double>(MacHostModel::internetMessageBurst,
                                       bucket.tokens + seconds * MacHostModel::internetMessagesPerSecond);
      bucket.filledAt = now;
    }
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
  }

 private:
  struct Bucket {
    double tokens = MacHostModel::internetMessageBurst;
    std::optional<std::chrono::steady_clock::time_point> filledAt;
  };
  std::mutex mutex_;
  Bucket control_, other_;
};

}  // namespace

// One bootstrap attempt; cancelled when a newer preparation starts or the model goes.
struct MacHostModel::InternetBootstrap {
  // Atomic because the main thread sets it while the bootstrap queue may be reading it. Setting it
  // doesn't interrupt a fetch already under way; the flag is looked at before the fetch and again
  // when its result arrives.
  std::atomic<bool> cancelled{false};
  bool isCancelled() const { return cancelled.load(); }
};

std::optional<std::string> MacHostModel::relayBaseURL() const {
  // A stored setting takes precedence over the environment even when it is unusable: a stored
  // "http" address yields no relay, and the variable isn't consulted as a fallback.
  std::optional<std::string> text = deps_.settings->stringValue(settings_keys::relayBaseURL);
  if (!text) {
    // An injected environment replaces the process environment completely; if it has no answer,
    // getenv isn't tried.
    if (deps_.environment) {
      text = deps_.environment(relayBaseURLEnvironment);
    } else if (const char* value = std::getenv(relayBaseURLEnvironment)) {
      text = std::string(value);
    }
  }
  if (!text) return std::nullopt;
  auto url = acceptedRelayURL(*text);
  if (!url) return std::nullopt;
  return std::string(url->buffer());
}

// Picks the STUN server in order: a well-formed setting, then the relay's host, else it throws.
// The final validation can throw too, so callers must be ready for an exception;
// useDefaultICEConfiguration turns it into the failed status.
ICEConfigurationPayload MacHostModel::defaultICEConfiguration() const {
  std::string stun;
  // A malformed setting is treated like a missing one, and the choice moves on to the relay.
  if (auto setting = deps_.settings->stringValue(settings_keys::stunServer); setting && isStunServer(*setting)) {
    stun = *setting;
  } else if (auto relay = relayBaseURL()) {
    // Dereferenced without a check because relayBaseURL returns only text that has already passed
    // this same parser.
    auto url = acceptedRelayURL(*relay);
    // Only the relay's host is reused, not its port: a relay listening on port 8443 still gives a
    // STUN address ending in 3478.
    stun = "stun:" + std::string(url->host()) + ":" + std::to_string(kDefaultStunPort);
  } else {
    // Without a relay there is no STUN host of our own to name.
    throw Error<SignalingError>(SignalingError::invalidEndpoint);
  }
  ICEConfigurationPayload payload;
  payload.servers.push_back(ICETransportServer::make({stun}, std::nullopt, std::nullopt, std::nullopt));
  return payload.validated(deps_.clock->now(), InternetCostPolicy::zeroOperatingCost);
}

CaptureProfile MacHostModel::internetStreamProfile(const std::optional<WebRTCConnectionMetrics>& metrics) {
  // Only a route measured as direct gets the larger profile. Missing metrics count as not direct,
  // so a stream started before the first measurement begins at 1280x720 and 3 Mbit/s, and
  // handleInternetMetrics raises it once a direct route is reported.
  if (metrics && metrics->route == WebRTCConnectionRoute::direct) return {1920, 1080, 30, 6'000'000, 60};
  return {1280, 720, 30, 3'000'000, 60};
}

void MacHostModel::postInternet(const QPointer<MacHostModel>& weak, const UUID& generation,
                                std::function<void(MacHostModel&)> task) {
  postTo(weak, [generation, task = std::move(task)](MacHostModel& model) {
    // Compared when the task runs, not when it is posted: a report queued just before a new
    // preparation carries the old generation and is dropped here.
    if (model.internetGeneration_ != generation) return;
    task(model);
  });
}

void MacHostModel::stopInternetSession() {
  if (!internetSession_) return;
  auto session = std::move(internetSession_);
  internetSession_.reset();
  captureController_->setOnFrame(nullptr);
  session->stop();
  endInternetStream();
  // What the phone queued over the old session goes with it, and what it held down
  // must not stay pressed.
  inputController_->abandon(MacInputController::Source::internet);
}

void MacHostModel::endInternetStream() {
  // The flag makes this safe to repeat: the first call clears it, and a later one, such as for a
  // stopped state after a failed one, leaves the capture alone.
  if (!internetStreamRequested_) return;
  internetStreamRequested_ = false;
  // Both roads share one capture controller, so a stream the local phone asked for must survive
  // the end of the Internet session.
  if (!localStreamRequested_) captureController_->stop();
}

void MacHostModel::shutDownInternet() {
  // The flag is set before the pointer is dropped because the bootstrap queue may hold its own
  // reference to the task and go on reading it.
  if (internetBootstrapTask_) internetBootstrapTask_->cancelled = true;
  internetBootstrapTask_.reset();
  stopInternetSession();
}

void MacHostModel::prepareInternet(const SignalingCredential& credential) {
  if (designPreview_) return;
  stopInternetSession();
  // The old route says nothing about the new connection. Left in place, a direct measurement would
  // give the next session's first stream the larger profile before its own route is known.
  publish(internetMetrics_, std::optional<WebRTCConnectionMetrics>(), &MacHostModel::internetMetricsChanged);
  if (internetBootstrapTask_) internetBootstrapTask_->cancelled = true;
  // From here on, reports still queued from the previous session fail the check in postInternet.
  // The new value must be set before it is copied for the bootstrap below, or the new attempt
  // would discard itself.
  internetGeneration_ = UUID::random();
  publish(internetStatus_, std::string("signaling"), &MacHostModel::internetStatusChanged);
  publish(internetDetail_, std::string(kPreparing), &MacHostModel::internetDetailChanged);
  auto task = std::make_shared<InternetBootstrap>();
  internetBootstrapTask_ = task;
  UUID generation = internetGeneration_;
  // The bootstrap runs as a later main-thread task, with its own copies of the credential and
  // generation, so the caller's reference needn't outlive this call.
  onMain([credential, generation, task](MacHostModel& model) { model.bootstrapInternet(credential, generation, task); });
}

// Runs on the main thread in three stages: the relay address is checked here, the ICE list is
// fetched on a separate queue, and continueBootstrap takes the result back on the main thread. A
// client that can't be built or a fetch that fails leads to the default STUN configuration; a
// missing relay address ends the attempt.
void MacHostModel::bootstrapInternet(const SignalingCredential& credential, const UUID& generation,
                                     const std::shared_ptr<InternetBootstrap>& task) {
  auto relay = relayBaseURL();
  if (!relay) {
    // The session needs the relay: this road ends in the endpoint failure.
    if (task->isCancelled() || internetGeneration_ != generation) return;
    publish(internetStatus_, "Failed: " + std::string(Error<SignalingError>(SignalingError::invalidEndpoint).what()),
            &MacHostModel::internetStatusChanged);
    return;
  }
  std::shared_ptr<ICECredentialClient> client;
  try {
    client = std::make_shared<ICECredentialClient>(*acceptedRelayURL(*relay), credential, (deps_.urlSession ? deps_.urlSession : URLSession::shared()),
                                                   *deps_.clock);
  } catch (const std::exception&) {
    if (task->isCancelled()) return;
    useDefaultICEConfiguration(credential, generation, task);
    return;
  }
  // The fetch blocks on the network for up to two request timeouts: each runs on a
  // queue of its own, so a slow relay never holds up a newer preparation. The queue is
  // kept by its own task and ends by itself.
  auto queue = std::make_shared<SerialQueue>("tessary.internet-bootstrap");
  QPointer<MacHostModel> weak(this);
  queue->async([queue, client, weak, credential, generation, task] {
    std::optional<ICEConfigurationPayload> configuration;
    // A preparation replaced before its queue got to run skips the network request altogether.
    if (!task->isCancelled()) {
      try {
        // A failed fetch leaves the configuration empty; that emptiness is the only sign of
        // failure carried back, and it selects the default configuration.
        configuration = client->fetchConfiguration(InternetCostPolicy::zeroOperatingCost, WebRTCPeerRole::host);
      } catch (const std::exception&) {
      }
    }
    // Posted without the generation filter, so continueBootstrap has to compare the generation
    // itself before it starts a session.
    postTo(weak, [credential, generation, task, configuration](MacHostModel& model) {
      model.continueBootstrap(credential, generation, task, configuration.has_value(), configuration);
    });
  });
}

void MacHostModel::continueBootstrap(const SignalingCredential& credential, const UUID& generation,
                                     const std::shared_ptr<InternetBootstrap>& task, bool fetched,
                                     std::optional<ICEConfigurationPayload> configuration) {
  if (!fetched) {
    if (task->isCancelled()) return;
    useDefaultICEConfiguration(credential, generation, task);
    return;
  }
  publish(internetDetail_, std::string(kReady), &MacHostModel::internetDetailChanged);
  // A newer preparation may have taken over during the fetch; without this check the late result
  // would install a second session over the newer one.
  if (task->isCancelled() || internetGeneration_ != generation) return;
  // The configuration is present here because the fetched flag was derived from its has_value().
  startInternetSession(credential, *configuration);
}

void MacHostModel::useDefaultICEConfiguration(const SignalingCredential& credential, const UUID& generation,
                                              const std::shared_ptr<InternetBootstrap>& task) {
  publish(internetDetail_, std::string(kTurnUnavailable), &MacHostModel::internetDetailChanged);
  std::optional<ICEConfigurationPayload> configuration;
  try {
    configuration = defaultICEConfiguration();
  } catch (const std::exception&) {
    publish(internetStatus_, std::string("failed"), &MacHostModel::internetStatusChanged);
    return;
  }
  if (task->isCancelled() || internetGeneration_ != generation) return;
  startInternetSession(credential, *configuration);
}

void MacHostModel::startInternetSession(const SignalingCredential& credential,
                                        const ICEConfigurationPayload& iceConfiguration) {
  std::shared_ptr<InternetPeerSession> session;
  try {
    auto relay = relayBaseURL();
    if (!relay) throw Error<SignalingError>(SignalingError::invalidEndpoint);
    InternetServiceEndpoint endpoint = InternetServiceEndpoint::parse(*relay);
    boost::urls::url signalingURL = endpoint.signalingURL(credential.hostID);
    auto relayClient = InternetSignalingClient::make(signalingURL, credential, (deps_.urlSession ? deps_.urlSession : URLSession::shared()),
                                                     internetReconnectionPolicy(), *deps_.clock);
    // The cloud mailbox is the second route, only where a cloud container is configured.
    std::shared_ptr<InternetSignalingTransport> mailbox;
    if (CloudKitRuntimeAvailability::isConfigured())
      mailbox = CloudKitSignalingClient::make(std::string(CloudKitSignalingClient::containerIdentifier), credential,
                                              mailboxPollInterval, deps_.cloudContainers, *deps_.clock);
    auto router = HostSignalingRouter::make(relayClient, mailbox);
    if (!deps_.webRTCStack && deps_.makeWebRTCStack) deps_.webRTCStack = deps_.makeWebRTCStack();
    if (!deps_.webRTCStack) throw Error<SignalingError>(SignalingError::disconnected);
    session = InternetPeerSession::make(WebRTCPeerRole::host, credential, iceConfiguration, router,
                                        internetReconnectionPolicy(), deps_.webRTCStack, *deps_.clock);
  } catch (const std::exception& e) {
    publish(internetStatus_, "Failed: " + std::string(e.what()), &MacHostModel::internetStatusChanged);
    return;
  }

  // The session reports from its own threads; each report is posted to the main thread
  // stamped with this session's generation.
  QPointer<MacHostModel> weak(this);
  UUID generation = internetGeneration_;
  session->onStateChange = [weak, generation](InternetPeerSessionState state) {
    postInternet(weak, generation, [state](MacHostModel& m) { m.applyInternetState(state); });
  };
  session->onDiagnostic = [weak, generation](const std::string& text) {
    postInternet(weak, generation, [text](MacHostModel& m) { m.applyInternetDiagnostic(text); });
  };
  // The phone's messages wait for the main thread in a bounded number: past it a busy
  // main thread drops them (the phone repeats pointer moves and asks again), so a
  // flooding peer cannot grow the event queue without end.
  auto pending = std::make_shared<std::atomic<int>>(0);
  auto budget = std::make_shared<InternetMessageBudget>();
  session->onData = [weak, generation, pending, budget](WebRTCChannelKind channel, const Bytes& data) {
    if (!budget->take(channel)) return;
    if (pending->fetch_add(1) >= maximumPendingInternetMessages) {
      pending->fetch_sub(1);
      return;
    }
    // Counted until the task has run or was dropped.
    struct Release {
      explicit Release(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
      ~Release() { count->fetch_sub(1); }
      std::shared_ptr<std::atomic<int>> count;
    };
    auto release = std::make_shared<Release>(pending);
    postInternet(weak, generation, [channel, data, release](MacHostModel& m) { m.routeInternetData(data, channel); });
  };
  session->onMetrics = [weak, generation](const WebRTCConnectionMetrics& metrics) {
    postInternet(weak, generation, [metrics](MacHostModel& m) { m.handleInternetMetrics(metrics); });
  };
  internetSession_ = session;

  // Raw frames go from the capture queue straight to this session's screen track; the
  // handler holds the session weakly, so a replaced session gets nothing more.
  std::weak_ptr<InternetPeerSession> weakSession = session;
  captureController_->setOnFrame([weakSession](PixelBufferRef frame, std::int64_t timestampNs) {
    if (auto current = weakSession.lock()) current->sendVideoFrame(frame, timestampNs);
  });
  session->start();
}

void MacHostModel::applyInternetState(InternetPeerSessionState state) {
  publish(internetStatus_, std::string(rawValue(state)), &MacHostModel::internetStatusChanged);
  // Without a transport there is no phone watching. Other states keep the capture: the
  // host also renegotiates a connected transport after its relay socket comes back.
  if (state == InternetPeerSessionState::waitingForPeer || state == InternetPeerSessionState::failed ||
      state == InternetPeerSessionState::stopped)
    endInternetStream();
}

void MacHostModel::applyInternetDiagnostic(const std::string& text) {
  qCDebug(internetLog, "%s", text.c_str());
  publish(internetDetail_, text, &MacHostModel::internetDetailChanged);
}

void MacHostModel::routeInternetData(const Bytes& data, WebRTCChannelKind channel) {
  if (channel == WebRTCChannelKind::control) {
    handleControlMessage(data);
  } else {
    handleRealtimeInput(data);
  }
}

void MacHostModel::sendInternet(const WireMessage& message, WebRTCChannelKind channel) {
  // A reply may arrive after the session was stopped; it is then dropped silently.
  if (!internetSession_) return;
  try {
    internetSession_->send(ProtocolCoding::encode(message), channel);
  } catch (const std::exception&) {
    // The phone asks again; a lost reply is not an error here.
  }
}

void MacHostModel::sendInternetPointerPosition(WebRTCChannelKind channel) {
  QPointer<MacHostModel> weak(this);
  UUID generation = internetGeneration_;
  inputController_->enqueuePointerPosition(
      [weak, generation, channel](std::optional<RemotePointerPosition> position) {
        if (!position) return;
        postInternet(weak, generation, [position, channel](MacHostModel& m) {
          m.sendInternet(WireMessage::make(WireMessageKind::pointerPosition, *position, *m.deps_.clock), channel);
        });
      },
      MacInputController::Source::internet);
}

void MacHostModel::injectInternetInput(const RemoteInputEvent& event, WebRTCChannelKind replyChannel) {
  QPointer<MacHostModel> weak(this);
  UUID generation = internetGeneration_;
  inputController_->enqueue(
      event,
      [weak, generation, replyChannel](std::optional<RemotePointerPosition> position) {
        postInternet(weak, generation, [position, replyChannel](MacHostModel& m) {
          if (position) {
            m.sendInternet(WireMessage::make(WireMessageKind::pointerPosition, *position, *m.deps_.clock),
                           replyChannel);
          } else {
            m.reportAccessibilityRequired();
          }
        });
      },
      MacInputController::Source::internet);
}

void MacHostModel::handleControlMessage(const Bytes& data) {
  auto message = decodeWireMessage(data);
  if (!message) return;
  switch (message->kind) {
    case WireMessageKind::ping:
      sendInternet(WireMessage::withRawPayload(WireMessageKind::pong, {}, *deps_.clock), WebRTCChannelKind::control);
      return;
    case WireMessageKind::startStream:
    case WireMessageKind::refreshStream: {
      bool restart = message->kind == WireMessageKind::refreshStream;
      // The phone's picture needs renewing now, also when the capture keeps its profile.
      if (restart && internetSession_) internetSession_->requestKeyFrame();
      sendInternetPointerPosition(WebRTCChannelKind::control);
      CaptureProfile profile = internetStreamProfile(internetMetrics_);
      internetStreamRequested_ = true;
      onMain([profile, restart](MacHostModel& m) { m.startStreaming(profile, restart); });
      return;
    }
    case WireMessageKind::stopStream:
      internetStreamRequested_ = false;
      onMain([](MacHostModel& m) {
        m.captureController_->stop();
        // Nor does the screen sender repeat its last frame or answer key frame requests.
        if (m.internetSession_) m.internetSession_->videoCaptureStopped();
      });
      return;
    case WireMessageKind::input: {
      auto event = validInputEvent(*message);
      if (!event) return;
      publish(receivedInputEventCount_, receivedInputEventCount_ + 1, &MacHostModel::receivedInputEventCountChanged);
      injectInternetInput(*event, WebRTCChannelKind::control);
      return;
    }
    default:
      return;
  }
}

void MacHostModel::handleRealtimeInput(const Bytes& data) {
  auto message = decodeWireMessage(data);
  if (!message || message->kind != WireMessageKind::input) return;
  auto event = validInputEvent(*message);
  // This channel accepts pointer moves only. A key or button event sent here is dropped without
  // being counted; it has to come over the control channel.
  if (!event || !isPointerMove(*event)) return;
  publish(receivedInputEventCount_, receivedInputEventCount_ + 1, &MacHostModel::receivedInputEventCountChanged);
  injectInternetInput(*event, WebRTCChannelKind::realtimeInput);
}

void MacHostModel::reportAccessibilityRequired() {
  // The permission is read afresh, so the published value follows a change made in the system
  // settings. If it is granted after all, the failed event had another cause and no error is sent.
  bool trusted = inputController_->isTrusted();
  publish(accessibilityPermissionGranted_, trusted, &MacHostModel::accessibilityPermissionGrantedChanged);
  if (trusted) return;
  Date now = deps_.clock->now();
  // A held key or a moving pointer fails many times a second, so the error is limited to one per
  // interval: sent at second 100, it is withheld at second 104 and sent again at second 105, since
  // 5 is no longer below 5.0.
  if (lastAccessibilityErrorSentAt_ && now.timeIntervalSince(*lastAccessibilityErrorSentAt_) < accessibilityErrorInterval)
    return;
  lastAccessibilityErrorSentAt_ = now;
  sendInternet(WireMessage::withRawPayload(WireMessageKind::error, bytesFromString(accessibilityRequiredText), *deps_.clock),
               WebRTCChannelKind::control);
}

void MacHostModel::handleInternetMetrics(const WebRTCConnectionMetrics& metrics) {
  publish(internetMetrics_, std::optional<WebRTCConnectionMetrics>(metrics), &MacHostModel::internetMetricsChanged);
  // With no capture running, the metrics are only stored, and the next start request chooses its
  // profile from them.
  if (!captureController_->isStreaming()) return;
  CaptureProfile profile = internetStreamProfile(metrics);
  auto active = captureController_->activeProfile();
  // Metrics can arrive repeatedly for the same route, so the stream is touched only when the
  // profile really differs: a move from a relayed to a direct route changes 1280x720 to 1920x1080,
  // while another direct report changes nothing.
  if (!active || *active != profile) startStreaming(profile, false);
}

}  // namespace tessary
