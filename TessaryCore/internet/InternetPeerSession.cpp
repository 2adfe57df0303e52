/*
 * Connects one host and one phone over WebRTC, using a signalling route to exchange offers,
 * answers and ICE candidates. Signalling events and the transport's state, description and
 * candidate callbacks hop onto queue_, where the handlers move the session through its states;
 * owner calls come in on any thread, so the shared fields sit behind lock_. At most one transport
 * and one session id are current, and they are replaced together, which lets late callbacks and
 * envelopes of an earlier session be recognised and dropped. The client opens sessions and
 * schedules reconnects, while the host builds a transport when a connectRequest arrives. Owner
 * callbacks and calls into the transport or signalling route are made without holding lock_.
 */
#include "TessaryCore/internet/InternetPeerSession.hpp"

#include "TessaryCore/internet/ICECredentialClient.hpp"
#include "TessaryCore/internet/InternetSignalingClient.hpp"

namespace tessary {

namespace {

const std::string kRequestReceived = "iPhone request received; waiting for its WebRTC offer\u2026";
const std::string kOfferReceived = "WebRTC offer received; creating the Mac answer\u2026";
const std::string kAnswerReceived = "WebRTC answer received; checking the direct P2P route\u2026";
const std::string kCandidatesExchanged = "ICE candidates exchanged; checking the direct P2P route\u2026";
const std::string kCreatingOffer = "Creating a secure WebRTC offer\u2026";
const std::string kOfferSent = "WebRTC offer sent; waiting for the Mac\u2026";
const std::string kAnswerSent = "WebRTC answer sent; checking the direct P2P route\u2026";
// A prefix, unlike its neighbours: the error's own text is appended to it.
const std::string kDescriptionFailed = "WebRTC description failed: ";
const std::string kConnected = "Secure Internet route connected; measuring the selected ICE path\u2026";
const std::string kBlocked = "The direct P2P route was blocked; retrying automatically\u2026";

}  // namespace

// --- Construction ---------------------------------------------------------------------------

std::shared_ptr<InternetPeerSession> InternetPeerSession::make(WebRTCPeerRole role, SignalingCredential credential,
                                                               ICEConfigurationPayload iceConfiguration,
                                                               std::shared_ptr<InternetSignalingTransport> signaling,
                                                               ReconnectionPolicy reconnectionPolicy,
                                                               std::shared_ptr<WebRTCStack> stack, const Clock& clock) {
  // Construction takes two steps because weak_from_this() yields nothing inside the constructor;
  // subscribe() needs a shared_ptr to exist already.
  std::shared_ptr<InternetPeerSession> session(new InternetPeerSession(role, std::move(credential),
                                                                       std::move(iceConfiguration), std::move(signaling),
                                                                       reconnectionPolicy, std::move(stack), clock));
  session->subscribe();
  return session;
}

std::shared_ptr<InternetPeerSession> InternetPeerSession::make(WebRTCPeerRole role, boost::urls::url_view signalingURL,
                                                               SignalingCredential credential,
                                                               ICEConfigurationPayload iceConfiguration,
                                                               ReconnectionPolicy reconnectionPolicy,
                                                               std::shared_ptr<WebRTCStack> stack,
                                                               std::shared_ptr<URLSession> session) {
  // The signalling client gets a copy of the credential, since the session needs its own below.
  // The same reconnection policy paces both the route and the session's ICE retries.
  auto client = InternetSignalingClient::make(signalingURL, credential, std::move(session), reconnectionPolicy);
  return make(role, std::move(credential), std::move(iceConfiguration), std::move(client), reconnectionPolicy,
              std::move(stack));
}

// Fetches the ICE list before anything else is built, so it blocks on the network and passes on
// whatever fetchConfiguration throws; no session exists in that case.
std::shared_ptr<InternetPeerSession> InternetPeerSession::make(WebRTCPeerRole role,
                                                               const InternetServiceEndpoint& endpoint,
                                                               SignalingCredential credential,
                                                               InternetCostPolicy costPolicy,
                                                               ReconnectionPolicy reconnectionPolicy,
                                                               std::shared_ptr<WebRTCStack> stack,
                                                               std::shared_ptr<URLSession> session) {
  ICECredentialClient ice(endpoint.baseURL(), credential, session);
  auto configuration = ice.fetchConfiguration(costPolicy, role);
  // Read hostID before the next statement moves the credential away.
  auto url = endpoint.signalingURL(credential.hostID);
  return make(role, url, std::move(credential), std::move(configuration), reconnectionPolicy, std::move(stack),
              std::move(session));
}

InternetPeerSession::InternetPeerSession(WebRTCPeerRole role, SignalingCredential credential,
                                         ICEConfigurationPayload iceConfiguration,
                                         std::shared_ptr<InternetSignalingTransport> signaling,
                                         ReconnectionPolicy policy, std::shared_ptr<WebRTCStack> stack,
                                         const Clock& clock)
    : role_(role),
      credential_(std::move(credential)),
      iceConfiguration_(std::move(iceConfiguration)),
      signaling_(std::move(signaling)),
      stack_(std::move(stack)),
      clock_(clock),
      reconnectionPolicy_(policy) {}

// An owner that just releases the session still gets the transport closed and the route stopped.
// By now the weak pointers held by queued tasks no longer lock, so none of them can enter the
// dying object.
InternetPeerSession::~InternetPeerSession() { stop(); }

// Both callbacks hold the session weakly: it owns the route and the route owns the callbacks, so a
// strong capture would form a cycle. The pointer is locked once to reach queue_ and again when the
// task runs, so a queued task does not prolong the session's life.
void InternetPeerSession::subscribe() {
  std::weak_ptr<InternetPeerSession> weak = weak_from_this();
  signaling_->onStateChange = [weak](InternetSignalingState state) {
    auto self = weak.lock();
    if (!self) return;
    self->queue_.async([weak, state] {
      if (auto s = weak.lock()) s->handleSignalingState(state);
    });
  };
  signaling_->onEnvelope = [weak](const SignalingEnvelope& envelope) {
    auto self = weak.lock();
    if (!self) return;
    self->queue_.async([weak, envelope] {
      if (auto s = weak.lock()) s->handleEnvelope(envelope);
    });
  };
}

// --- Owner operations -----------------------------------------------------------------------

void InternetPeerSession::start() {
  {
    // Cleared before the route starts, because handleSignalingState and handleEnvelope discard
    // everything while stopped_ is set and would lose the first reports.
    std::lock_guard guard(lock_);
    stopped_ = false;
  }
  setState(InternetPeerSessionState::signaling);
  signaling_->start();
}

// Detaches all session state in one locked step, then closes outside the lock. Handlers that run
// later see stopped_ or a transport that is no longer current and return. A repeated call finds no
// transport and reports no second state change. The sequence and attempt counters are left as they
// are.
void InternetPeerSession::stop() {
  std::shared_ptr<WebRTCPeerTransport> transport;
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
    if (reconnectWorkItem_) reconnectWorkItem_->cancel();
    reconnectWorkItem_.reset();
    transport = std::move(transport_);
    transport_.reset();
    activeSessionID_.reset();
    pendingRemoteCandidates_.clear();
    remoteDescriptionIsApplied_ = false;
  }
  if (transport) transport->close();
  signaling_->stop();
  setState(InternetPeerSessionState::stopped);
}

// With no transport this throws, whereas the video calls below do nothing. The local shared_ptr
// keeps the transport alive if stop() or a new session replaces it during the call.
bool InternetPeerSession::send(const Bytes& data, WebRTCChannelKind channel) {
  auto transport = currentTransport();
  if (!transport) throw channelUnavailableError(channel);
  return transport->send(data, channel);
}

void InternetPeerSession::sendVideoFrame(const PixelBufferRef& frame, std::int64_t timestampNs) {
  if (auto transport = currentTransport()) transport->pushVideoFrame(frame, timestampNs);
}

void InternetPeerSession::requestKeyFrame() {
  if (auto transport = currentTransport()) transport->requestKeyFrame();
}

void InternetPeerSession::videoCaptureStopped() {
  if (auto transport = currentTransport()) transport->videoCaptureStopped();
}

InternetPeerSessionState InternetPeerSession::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

std::optional<UUID> InternetPeerSession::activeSessionID() const {
  std::lock_guard guard(lock_);
  return activeSessionID_;
}

std::size_t InternetPeerSession::pendingRemoteCandidateCount() const {
  std::lock_guard guard(lock_);
  return pendingRemoteCandidates_.size();
}

// --- Helpers --------------------------------------------------------------------------------

std::shared_ptr<WebRTCPeerTransport> InternetPeerSession::currentTransport() const {
  std::lock_guard guard(lock_);
  return transport_;
}

// Tells a live callback from one belonging to a replaced transport. A null argument is never
// current, even when the session has no transport either.
bool InternetPeerSession::isCurrent(const std::shared_ptr<WebRTCPeerTransport>& transport) const {
  std::lock_guard guard(lock_);
  return transport && transport_ == transport;
}

// Reports a state once per change; setting the same state again is silent. The callback runs after
// the lock is released, so the owner may call back into the session from it.
void InternetPeerSession::setState(InternetPeerSessionState state) {
  {
    std::lock_guard guard(lock_);
    if (state_ == state) return;
    state_ = state;
  }
  if (onStateChange) onStateChange(state);
}

void InternetPeerSession::diagnostic(const std::string& text) {
  if (onDiagnostic) onDiagnostic(text);
}

// Wraps a payload for one session and passes it to the route. Exceptions go to the caller, which
// decides whether the failure ends the attempt.
void InternetPeerSession::sendEnvelope(SignalingMessageKind kind, Bytes payload, const UUID& sessionID) {
  std::uint64_t sequence;
  {
    std::lock_guard guard(lock_);
    // Numbers are handed out under the lock so that two threads cannot share one. A number is used
    // up even if building or sending the envelope then throws.
    sequence = nextSequence_++;
  }
  auto envelope = SignalingEnvelope::make(UUID::random(), credential_.hostID, credential_.deviceID, sessionID, sequence,
                                          clock_.now(), kind, std::move(payload), envelopeLifetime);
  signaling_->send(envelope);
}

// Builds a transport, wires its callbacks and makes it current for sessionID, closing the one
// before. If creation throws, nothing has been swapped yet and the earlier transport and session
// stay in place.
std::shared_ptr<WebRTCPeerTransport> InternetPeerSession::makeTransport(WebRTCPeerRole role, const UUID& sessionID) {
  auto transport = WebRTCPeerTransport::make(role, iceConfiguration_, stack_);
  std::weak_ptr<InternetPeerSession> weakSelf = weak_from_this();
  std::weak_ptr<WebRTCPeerTransport> weakTransport = transport;
  // Hops to the session's queue; dropped once the session or the transport is gone.
  auto onQueue = [weakSelf, weakTransport](auto task) {
    auto self = weakSelf.lock();
    if (!self || weakTransport.expired()) return;
    // The task receives the session and transport as arguments and captures them weakly, because
    // either may go while it waits. Being alive does not mean being current, so each handler
    // checks that again.
    self->queue_.async([weakSelf, weakTransport, task = std::move(task)] {
      auto s = weakSelf.lock();
      auto t = weakTransport.lock();
      if (s && t) task(*s, t);
    });
  };
  transport->onStateChange = [onQueue](WebRTCTransportState state) {
    onQueue([state](InternetPeerSession& s, const std::shared_ptr<WebRTCPeerTransport>& t) {
      s.handleTransportState(t, state);
    });
  };
  transport->onLocalDescription = [onQueue](WebRTCLocalDescriptionResult result) {
    onQueue([result = std::move(result)](InternetPeerSession& s, const std::shared_ptr<WebRTCPeerTransport>& t) {
      s.handleLocalDescription(t, result);
    });
  };
  transport->onLocalCandidate = [onQueue](WebRTCIceCandidatePayload candidate) {
    onQueue([candidate = std::move(candidate)](InternetPeerSession& s, const std::shared_ptr<WebRTCPeerTransport>& t) {
      s.handleLocalCandidate(t, candidate);
    });
  };
  // Data, frame sizes, metrics and diagnostics go straight on, from the transport's thread.
  auto direct = [weakSelf, weakTransport]() -> std::shared_ptr<InternetPeerSession> {
    auto self = weakSelf.lock();
    auto t = weakTransport.lock();
    if (!self || !t || !self->isCurrent(t)) return nullptr;
    return self;
  };
  transport->onData = [direct](WebRTCChannelKind kind, Bytes data) {
    if (auto s = direct(); s && s->onData) s->onData(kind, data);
  };
  transport->onRemoteVideoFrame = [direct](WebRTCRemoteVideoSize size) {
    if (auto s = direct(); s && s->onRemoteVideoFrame) s->onRemoteVideoFrame(size.width, size.height);
  };
  transport->onMetrics = [direct](WebRTCConnectionMetrics metrics) {
    if (auto s = direct(); s && s->onMetrics) s->onMetrics(metrics);
  };
  transport->onDiagnostic = [direct](std::string text) {
    if (auto s = direct(); s && s->onDiagnostic) s->onDiagnostic(text);
  };

  std::shared_ptr<WebRTCPeerTransport> previous;
  std::optional<UUID> previousSessionID;
  std::uint64_t previousSequence = 0;
  {
    std::lock_guard guard(lock_);
    // The swap comes before previous->close(), so reports caused by closing come from a transport
    // that is no longer current and are ignored.
    previous = std::move(transport_);
    transport_ = transport;
    // Skipped when the same id is requested again, as after the client's performReconnect: the
    // peer is still in that session and must not be told it ended.
    if (previous && activeSessionID_ && *activeSessionID_ != sessionID) {
      previousSessionID = activeSessionID_;
      // Saved before the counter restarts. If the old session had sent 1 to 7, its sessionClose
      // goes out as 8 while the new session begins at 1.
      previousSequence = nextSequence_;
    }
    activeSessionID_ = sessionID;
    nextSequence_ = 1;
    // Parked candidates and the applied flag describe the old peer connection; carried over, they
    // would feed the new one foreign candidates or hand it candidates before its description.
    pendingRemoteCandidates_.clear();
    remoteDescriptionIsApplied_ = false;
  }
  if (previous) previous->close();
  // The replaced phone learns at once that its session is over, rather than reading
  // "connected" until its own checks fail.
  if (role == WebRTCPeerRole::host && previousSessionID) {
    try {
      signaling_->send(SignalingEnvelope::make(UUID::random(), credential_.hostID, credential_.deviceID,
                                               *previousSessionID, previousSequence, clock_.now(),
                                               SignalingMessageKind::sessionClose, {}, envelopeLifetime));
    } catch (const std::exception&) {
      // Its own checks end it then.
    }
  }
  return transport;
}

// Drops the current session but leaves the route running, so a new connectRequest can still
// arrive. The caller reports the new state. The active id goes too, which makes further envelopes
// of that session fall through handleEnvelope's filter.
void InternetPeerSession::closeTransport() {
  std::shared_ptr<WebRTCPeerTransport> transport;
  {
    std::lock_guard guard(lock_);
    transport = std::move(transport_);
    transport_.reset();
    activeSessionID_.reset();
    pendingRemoteCandidates_.clear();
    remoteDescriptionIsApplied_ = false;
  }
  if (transport) transport->close();
}

// The caller holds lock_. A retry already pending is kept, so a disconnected report followed by
// failed gives one reconnect and uses up one attempt.
void InternetPeerSession::scheduleReconnectLocked() {
  if (stopped_ || reconnectWorkItem_) return;
  // Counts from 0 after a successful connection, so the first retry asks the policy for attempt 0
  // and the next for attempt 1.
  const long long attempt = reconnectAttempt_++;
  const double delay = reconnectionPolicy_.delay(attempt, 0.5);
  std::weak_ptr<InternetPeerSession> weak = weak_from_this();
  // The policy's delay is in seconds; 1.5 becomes 1,500,000,000 ns, truncated to a whole number.
  reconnectWorkItem_ = queue_.asyncAfter(std::chrono::nanoseconds(static_cast<long long>(delay * 1e9)), [weak] {
    if (auto self = weak.lock()) self->performReconnect();
  });
}

// --- Signalling ----------------------------------------------------------------------------

void InternetPeerSession::handleSignalingState(InternetSignalingState routeState) {
  std::shared_ptr<WebRTCPeerTransport> transport;
  std::optional<UUID> sessionID;
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    transport = transport_;
    sessionID = activeSessionID_;
  }
  switch (routeState) {
    case InternetSignalingState::idle:
    case InternetSignalingState::connecting:
      setState(InternetPeerSessionState::signaling);
      break;
    case InternetSignalingState::connected:
      if (role_ == WebRTCPeerRole::host) {
        setState(transport ? InternetPeerSessionState::negotiating : InternetPeerSessionState::waitingForPeer);
      } else if (!transport) {
        // A client with no transport begins here: the first time the route comes up, its offer
        // process starts.
        startNewSession();
      } else if (transport->currentState() != WebRTCTransportState::connected) {
        setState(InternetPeerSessionState::negotiating);
        // The route was away while negotiation was unfinished, so the host may have missed the
        // request; it is repeated under the same id. A failed send is ignored and the ICE restart
        // still goes ahead.
        try {
          if (sessionID) sendEnvelope(SignalingMessageKind::connectRequest, {}, *sessionID);
        } catch (const std::exception&) {
        }
        transport->restartIce();
      }
      break;
    case InternetSignalingState::reconnecting:
      // A connected peer route does not depend on signalling, so losing the signalling route
      // leaves the session's state alone.
      if (!(transport && transport->currentState() == WebRTCTransportState::connected))
        setState(InternetPeerSessionState::reconnecting);
      break;
    case InternetSignalingState::stopped:
      // While the session itself is stopped the check at the top has already returned, so a
      // stopped route here counts as a lost one.
      setState(InternetPeerSessionState::reconnecting);
      break;
  }
}

// Filters in a fixed order: stopped session, own echo, a new request to the host, then the session
// id. What fails to decode or validate in the switch is caught below and reported as failed.
void InternetPeerSession::handleEnvelope(const SignalingEnvelope& envelope) {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
  }
  if (envelope.senderDeviceID == credential_.deviceID) return;  // our own, echoed back

  // Must precede the session check, since a connectRequest is what introduces a new id. It
  // replaces whatever session the host was serving, so the latest request wins.
  if (role_ == WebRTCPeerRole::host && envelope.kind == SignalingMessageKind::connectRequest) {
    try {
      makeTransport(WebRTCPeerRole::host, envelope.sessionID);
    } catch (const std::exception&) {
      setState(InternetPeerSessionState::failed);
      return;
    }
    setState(InternetPeerSessionState::negotiating);
    diagnostic(kRequestReceived);
    try {
      sendEnvelope(SignalingMessageKind::hostPresence, {}, envelope.sessionID);
    } catch (const std::exception&) {
      setState(InternetPeerSessionState::failed);
    }
    return;
  }

  {
    std::lock_guard guard(lock_);
    // Envelopes of an earlier session may still arrive; applying their offer or candidates would
    // disturb the current connection.
    if (!activeSessionID_ || *activeSessionID_ != envelope.sessionID) return;
  }

  try {
    switch (envelope.kind) {
      // Nothing to do: the client creates its offer without waiting for hostPresence, and a host's
      // connectRequest was handled above.
      case SignalingMessageKind::hostPresence:
      case SignalingMessageKind::connectRequest:
        break;
      case SignalingMessageKind::keyFrameRequest:
        // The phone's picture is broken: the screen sender answers with a key frame.
        if (role_ == WebRTCPeerRole::host)
          if (auto transport = currentTransport()) transport->requestKeyFrame();
        break;
      case SignalingMessageKind::sessionOffer:
        diagnostic(kOfferReceived);
        applyRemoteDescription(envelope, WebRTCSessionDescriptionPayload::Kind::offer);
        break;
      case SignalingMessageKind::sessionAnswer:
        diagnostic(kAnswerReceived);
        applyRemoteDescription(envelope, WebRTCSessionDescriptionPayload::Kind::answer);
        break;
      case SignalingMessageKind::iceCandidate: {
        // Checked here as well, so nothing undecodable or malformed reaches the transport.
        auto candidate = ProtocolCoding::decode<WebRTCIceCandidatePayload>(envelope.payload).validated();
        diagnostic(kCandidatesExchanged);
        addRemoteCandidate(candidate);
        break;
      }
      case SignalingMessageKind::iceRestart:
        setState(InternetPeerSessionState::negotiating);
        break;
      case SignalingMessageKind::sessionClose:
        // Closing first clears the old transport and id. The host then waits for the next request,
        // while the client opens a session with a fresh id at once.
        closeTransport();
        if (role_ == WebRTCPeerRole::host) {
          setState(InternetPeerSessionState::waitingForPeer);
        } else {
          setState(InternetPeerSessionState::reconnecting);
          startNewSession();
        }
        break;
    }
  } catch (const std::exception&) {
    setState(InternetPeerSessionState::failed);
  }
}

// Decodes and checks a description, then hands it to the transport, which answers through a
// callback. Throws on a bad payload, on an answer where an offer was expected or the reverse, and
// when no transport exists; handleEnvelope turns these into failed.
void InternetPeerSession::applyRemoteDescription(const SignalingEnvelope& envelope,
                                                 WebRTCSessionDescriptionPayload::Kind expected) {
  auto payload = ProtocolCoding::decode<WebRTCSessionDescriptionPayload>(envelope.payload).validated();
  if (payload.kind != expected)
    throw Error<WebRTCTransportError>(WebRTCTransportError::invalidSessionDescription);
  auto transport = currentTransport();
  if (!transport) throw Error<WebRTCTransportError>(WebRTCTransportError::peerConnectionCreationFailed);
  std::weak_ptr<InternetPeerSession> weakSelf = weak_from_this();
  std::weak_ptr<WebRTCPeerTransport> weakTransport = transport;
  transport->applyRemoteDescription(payload, [weakSelf, weakTransport](std::optional<Error<WebRTCTransportError>> error) {
    auto self = weakSelf.lock();
    if (!self) return;
    self->queue_.async([weakSelf, weakTransport, error = std::move(error)] {
      auto s = weakSelf.lock();
      auto t = weakTransport.lock();
      if (!s || !t || !s->isCurrent(t)) return;
      if (error) {
        s->setState(InternetPeerSessionState::failed);
        return;
      }
      {
        std::lock_guard guard(s->lock_);
        // Checked again because the lock was released after isCurrent(): stop() could have cleared
        // the transport in between, and the flag must not be set for a connection that is gone.
        if (s->transport_ != t) return;
        // From here addRemoteCandidate bypasses the list, so once the flush has emptied it,
        // nothing more is parked for this transport.
        s->remoteDescriptionIsApplied_ = true;
      }
      s->flushPendingRemoteCandidates(t);
    });
  });
}

// Candidates can overtake the description they belong to, so they are parked until it is applied.
// Each one is recorded with the transport first, whether it is then added, parked or dropped.
void InternetPeerSession::addRemoteCandidate(const WebRTCIceCandidatePayload& candidate) {
  auto transport = currentTransport();
  if (transport) transport->recordRemoteCandidate(candidate);
  std::shared_ptr<WebRTCPeerTransport> target;
  {
    std::lock_guard guard(lock_);
    if (remoteDescriptionIsApplied_) {
      target = transport_;
    } else if (pendingRemoteCandidates_.size() < maximumPendingRemoteCandidates) {
      pendingRemoteCandidates_.push_back(candidate);
    }
    // Past the cap the candidate is dropped: a real peer sends a few dozen.
  }
  if (target) target->addRemoteCandidate(candidate);
}

void InternetPeerSession::flushPendingRemoteCandidates(const std::shared_ptr<WebRTCPeerTransport>& transport) {
  std::vector<WebRTCIceCandidatePayload> pending;
  {
    std::lock_guard guard(lock_);
    // The swap empties the shared list in one step, and the transport is then called without the
    // lock, in order of arrival.
    pending.swap(pendingRemoteCandidates_);
  }
  for (const auto& candidate : pending) transport->addRemoteCandidate(candidate);
}

void InternetPeerSession::handleLocalDescription(const std::shared_ptr<WebRTCPeerTransport>& transport,
                                                 const WebRTCLocalDescriptionResult& result) {
  UUID sessionID;
  {
    std::lock_guard guard(lock_);
    // Identity check and id are read under one lock, so a description from an old transport cannot
    // go out under the new session's id.
    if (transport_ != transport || !activeSessionID_) return;
    sessionID = *activeSessionID_;
  }
  if (const auto* error = std::get_if<Error<WebRTCTransportError>>(&result)) {
    diagnostic(kDescriptionFailed + error->description());
    setState(InternetPeerSessionState::failed);
    return;
  }
  const auto& payload = std::get<WebRTCSessionDescriptionPayload>(result);
  const bool offer = payload.kind == WebRTCSessionDescriptionPayload::Kind::offer;
  try {
    sendEnvelope(offer ? SignalingMessageKind::sessionOffer : SignalingMessageKind::sessionAnswer,
                 ProtocolCoding::encode(payload), sessionID);
  } catch (const std::exception& e) {
    diagnostic(kDescriptionFailed + e.what());
    setState(InternetPeerSessionState::failed);
    return;
  }
  // Reported after the send succeeded; a failure has already returned with the failed text
  // instead.
  diagnostic(offer ? kOfferSent : kAnswerSent);
}

// Sends each local candidate in its own envelope as soon as it is found, under the same identity
// check as the description.
void InternetPeerSession::handleLocalCandidate(const std::shared_ptr<WebRTCPeerTransport>& transport,
                                               const WebRTCIceCandidatePayload& candidate) {
  UUID sessionID;
  {
    std::lock_guard guard(lock_);
    if (transport_ != transport || !activeSessionID_) return;
    sessionID = *activeSessionID_;
  }
  try {
    sendEnvelope(SignalingMessageKind::iceCandidate, ProtocolCoding::encode(candidate), sessionID);
  } catch (const std::exception&) {
    setState(InternetPeerSessionState::failed);
  }
}

// Turns the current transport's state into the session's and decides who recovers: the client
// retries, the host lets go and waits.
void InternetPeerSession::handleTransportState(const std::shared_ptr<WebRTCPeerTransport>& transport,
                                               WebRTCTransportState state) {
  {
    std::lock_guard guard(lock_);
    if (transport_ != transport || stopped_) return;
  }
  switch (state) {
    case WebRTCTransportState::idle:
    case WebRTCTransportState::connecting:
      setState(InternetPeerSessionState::negotiating);
      break;
    case WebRTCTransportState::connected: {
      // Ends any pending retry, which would otherwise restart ICE on a working route, and resets
      // the back-off. The braces release the lock before setState, which takes it itself.
      std::lock_guard guard(lock_);
      reconnectAttempt_ = 0;
      if (reconnectWorkItem_) reconnectWorkItem_->cancel();
      reconnectWorkItem_.reset();
    }
      diagnostic(kConnected);
      setState(InternetPeerSessionState::connected);
      break;
    case WebRTCTransportState::disconnected:
    case WebRTCTransportState::failed:
      diagnostic(kBlocked);
      // The host never reconnects by itself: a phone whose route failed (it vanished, or
      // its consent lapsed) comes back with a new "connectRequest". Until then nothing
      // is held for it, so the capture stops and the next phone is served at once.
      if (role_ == WebRTCPeerRole::host && state == WebRTCTransportState::failed) {
        closeTransport();
        setState(InternetPeerSessionState::waitingForPeer);
        break;
      }
      setState(InternetPeerSessionState::reconnecting);
      if (role_ == WebRTCPeerRole::client) {
        std::lock_guard guard(lock_);
        scheduleReconnectLocked();
      }
      break;
    case WebRTCTransportState::closed:
      // The session's own closes detach the transport first and so stop at the check above; what
      // arrives here is a transport that closed by itself. The explicit this-> is needed because
      // the parameter hides the method's name.
      if (this->state() == InternetPeerSessionState::stopped) break;
      // A host transport that closed itself (the phone closed its channels) serves no one.
      if (role_ == WebRTCPeerRole::host) {
        closeTransport();
        setState(InternetPeerSessionState::waitingForPeer);
        break;
      }
      setState(InternetPeerSessionState::reconnecting);
      break;
  }
}

// Client side: opens a session under a new random id, in the order transport, connectRequest,
// offer. A failure in the first two steps reports failed and schedules a retry.
void InternetPeerSession::startNewSession() {
  const UUID sessionID = UUID::random();
  std::shared_ptr<WebRTCPeerTransport> transport;
  try {
    transport = makeTransport(WebRTCPeerRole::client, sessionID);
  } catch (const std::exception&) {
    setState(InternetPeerSessionState::failed);
    // Taken after setState, which locks for itself, and held because scheduleReconnectLocked
    // requires it.
    std::lock_guard guard(lock_);
    scheduleReconnectLocked();
    return;
  }
  setState(InternetPeerSessionState::negotiating);
  diagnostic(kCreatingOffer);
  try {
    // Goes out before the offer is created: the host drops envelopes of a session it does not
    // know, so an offer sent first would be lost.
    sendEnvelope(SignalingMessageKind::connectRequest, {}, sessionID);
  } catch (const std::exception&) {
    // The transport and id stay current here, so the retry repeats connectRequest under the same
    // id instead of starting over.
    setState(InternetPeerSessionState::failed);
    std::lock_guard guard(lock_);
    scheduleReconnectLocked();
    return;
  }
  // Looked up again instead of using the local pointer: if stop() ran meanwhile, there is no
  // transport and no offer is made.
  if (auto current = currentTransport()) current->createOffer();
}

// Runs when the back-off delay ends. With a session in place it keeps the id and restarts ICE;
// without one it opens a new session.
void InternetPeerSession::performReconnect() {
  std::shared_ptr<WebRTCPeerTransport> transport;
  std::optional<UUID> sessionID;
  {
    std::lock_guard guard(lock_);
    // Cleared first, even when stopped, because scheduleReconnectLocked refuses to schedule while
    // an item is set.
    reconnectWorkItem_.reset();
    if (stopped_) return;
    transport = transport_;
    sessionID = activeSessionID_;
  }
  if (transport && sessionID) {
    try {
      // Comes before iceRestart so that a host which already dropped the session makes it active
      // again and accepts what follows. Each send has its own try, so neither failure prevents the
      // local restart.
      sendEnvelope(SignalingMessageKind::connectRequest, {}, *sessionID);
    } catch (const std::exception&) {
    }
    try {
      sendEnvelope(SignalingMessageKind::iceRestart, {}, *sessionID);
    } catch (const std::exception&) {
    }
    transport->restartIce();
  } else {
    startNewSession();
  }
}

}  // namespace tessary
