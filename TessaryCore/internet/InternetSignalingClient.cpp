/*
 * Keeps a WebSocket to the relay open and passes the signalling envelopes it accepts to the owner.
 * Each attempt first registers the device with a POST, and only a 204 answer leads on to the
 * socket, which is then pinged and read one message at a time. Failures go through reconnectHop()
 * to a single timer that starts again from registration. Late callbacks are told apart by
 * connectionGeneration_ for the attempt and task_ for the socket, both guarded by lock_. The
 * owner's callbacks run with lock_ released, so they can call back into the client.
 */
#include "TessaryCore/internet/InternetSignalingClient.hpp"

namespace tessary {

namespace {

// Answers to the registration are tiny; anything longer is not the relay speaking.
constexpr std::size_t kMaximumRegistrationAnswerBytes = 64 * 1024;

[[noreturn]] void invalidEndpoint() { throw Error<SignalingError>(SignalingError::invalidEndpoint); }

}  // namespace

// Callbacks reach the client through weak_from_this(), which works only once a shared_ptr owns the
// object, so it is created straight into one.
std::shared_ptr<InternetSignalingClient> InternetSignalingClient::make(boost::urls::url_view endpoint,
                                                                       SignalingCredential credential,
                                                                       std::shared_ptr<URLSession> session,
                                                                       ReconnectionPolicy reconnectionPolicy,
                                                                       const Clock& clock) {
  return std::shared_ptr<InternetSignalingClient>(
      new InternetSignalingClient(endpoint, std::move(credential), std::move(session), reconnectionPolicy, clock));
}

// The initialisers read credential_ and endpoint_, so those members must be declared before
// authorization_ and registrationRequest_. An unusable endpoint throws here, before a client
// exists.
InternetSignalingClient::InternetSignalingClient(boost::urls::url_view endpoint, SignalingCredential credential,
                                                 std::shared_ptr<URLSession> session, ReconnectionPolicy policy,
                                                 const Clock& clock)
    : endpoint_(endpoint),
      credential_(std::move(credential)),
      authorization_(credential_.relayAuthorizationValue()),
      replayGuard_(clock),
      session_(std::move(session)),
      reconnectionPolicy_(policy),
      clock_(clock),
      registrationRequest_(makeRegistrationRequest(endpoint_, credential_)) {}

// Releasing a running client stops it; one already stopped has reported so and stays quiet,
// since its owner may be gone by now.
InternetSignalingClient::~InternetSignalingClient() {
  bool wasStopped;
  {
    std::lock_guard guard(lock_);
    wasStopped = stopped_;
  }
  // stop() takes lock_ itself, so the flag is copied out and the lock released first.
  if (!wasStopped) stop();
}

// Derives the registration address from the socket address: "/v1/hosts/<id>/connect" becomes
// "/v1/hosts/<id>/devices/register", and "wss" becomes "https".
URLRequest InternetSignalingClient::makeRegistrationRequest(boost::urls::url_view endpoint,
                                                            const SignalingCredential& credential) {
  if (endpoint.scheme() != "wss" || !endpoint.has_authority() || endpoint.host().empty()) invalidEndpoint();
  if (endpoint.has_userinfo() || endpoint.has_query() || endpoint.has_fragment()) invalidEndpoint();
  auto segments = endpoint.segments();
  // The last segment is the one replaced below, so it has to be exactly "connect"; a trailing "/"
  // makes it empty and is refused.
  if (segments.empty() || segments.back() != "connect") invalidEndpoint();
  URLRequest request;
  try {
    request.url = boost::urls::url(endpoint);
    request.url.set_scheme("https");
    auto path = request.url.segments();
    path.pop_back();
    path.push_back("devices");
    path.push_back("register");
  } catch (const std::exception&) {
    invalidEndpoint();
  }
  request.method = "POST";
  request.timeout = requestTimeout;
  request.ignoresCaches = true;
  request.headers = {{"Authorization", credential.relayAuthorizationValue()},
                     {"X-Tessary-Device", credential.deviceID.lowercasedString()}};
  return request;
}

URLRequest InternetSignalingClient::makeWebSocketRequest() const {
  URLRequest request;
  request.url = endpoint_;
  request.method = "GET";
  request.timeout = requestTimeout;
  request.headers = {{"Authorization", authorization_},
                     {"X-Tessary-Host", credential_.hostID.lowercasedString()},
                     {"X-Tessary-Device", credential_.deviceID.lowercasedString()}};
  return request;
}

// Runs the owner's callback on the calling thread; call it without holding lock_, since the owner
// may call stop() or send() from it.
void InternetSignalingClient::report(InternetSignalingState state) {
  if (onStateChange) onStateChange(state);
}

void InternetSignalingClient::start() {
  {
    std::lock_guard guard(lock_);
    // Must be cleared before connect(), which returns at once while stopped_ is set.
    stopped_ = false;
    // A timer left from an earlier failure would otherwise start a second attempt that replaces
    // this one.
    if (reconnectWorkItem_) reconnectWorkItem_->cancel();
    reconnectWorkItem_.reset();
  }
  connect(false);
}

void InternetSignalingClient::stop() {
  std::shared_ptr<WebSocketTask> connection;
  std::shared_ptr<URLSession::DataTask> registration;
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
    // Together with stopped_ this makes answers in flight stale. If start() follows quickly, an
    // old registration answer no longer matches even before connect() picks its own generation.
    connectionGeneration_ = UUID::random();
    if (reconnectWorkItem_) reconnectWorkItem_->cancel();
    reconnectWorkItem_.reset();
    connection = std::move(task_);
    task_.reset();
    registration = std::move(registrationTask_);
    registrationTask_.reset();
  }
  // Cancelled after the state is cleared and outside lock_, so callbacks set off by the cancel can
  // take the lock and find nothing left to do.
  if (connection) connection->cancel(goingAwayCloseCode, "");
  if (registration) registration->cancel();
  report(InternetSignalingState::stopped);
}

void InternetSignalingClient::connect(bool isReconnect) {
  const UUID generation = UUID::random();
  std::shared_ptr<URLSession::DataTask> previous;
  {
    std::lock_guard guard(lock_);
    // stop() may have run between the timer firing and this point.
    if (stopped_) return;
    connectionGeneration_ = generation;
    previous = std::move(registrationTask_);
    registrationTask_.reset();
  }
  // The current WebSocket stays until a new one replaces it.
  if (previous) previous->cancel();
  report(isReconnect ? InternetSignalingState::reconnecting : InternetSignalingState::connecting);
  runRegistration(generation);
}

void InternetSignalingClient::runRegistration(const UUID& generation) {
  std::weak_ptr<InternetSignalingClient> weak = weak_from_this();
  // The callback holds the client weakly, so a pending request does not keep a released client
  // alive.
  auto task = session_->dataTask(
      registrationRequest_, kMaximumRegistrationAnswerBytes,
      [weak, generation](std::variant<HTTPResponse, Error<URLSessionError>> result) {
        auto self = weak.lock();
        if (!self) return;
        auto* error = std::get_if<Error<URLSessionError>>(&result);
        // A cancel comes from stop() or a newer attempt, which has already settled what happens
        // next, so it must not trigger a retry.
        if (error && error->value() == URLSessionError::cancelled) return;
        // Other success codes, such as 200, count as failure and lead to a retry.
        bool registered = !error && std::get<HTTPResponse>(result).status == 204;
        {
          std::lock_guard guard(self->lock_);
          if (self->stopped_ || self->connectionGeneration_ != generation) return;
        }
        if (registered) {
          self->openWebSocket(generation);
        } else {
          self->reconnectHop();
        }
      });
  // A stop() or newer connect() that ran before the task was stored could not have cancelled it,
  // so a stale task is cancelled here instead.
  bool keep = false;
  {
    std::lock_guard guard(lock_);
    if (!stopped_ && connectionGeneration_ == generation) {
      registrationTask_ = task;
      keep = true;
    }
  }
  if (!keep) task->cancel();
}

void InternetSignalingClient::openWebSocket(const UUID& generation) {
  auto connection = session_->webSocketTask(makeWebSocketRequest());
  std::shared_ptr<WebSocketTask> previous;
  {
    std::lock_guard guard(lock_);
    if (stopped_ || connectionGeneration_ != generation) return;  // dropped unstarted
    previous = std::move(task_);
    task_ = connection;
  }
  // The old socket's receive callback now finds a different task_ and ends without asking for a
  // reconnect.
  if (previous) previous->cancel(goingAwayCloseCode, "");
  connection->resume();
  std::weak_ptr<InternetSignalingClient> weakSelf = weak_from_this();
  std::weak_ptr<WebSocketTask> weakConnection = connection;
  // Opening the socket is not reported as connected; that waits for the pong, which shows that the
  // relay answers.
  connection->sendPing([weakSelf, weakConnection](const std::optional<Error<URLSessionError>>& error) {
    if (auto self = weakSelf.lock()) self->handlePong(weakConnection, error);
  });
  armReceive(connection);
}

void InternetSignalingClient::handlePong(const std::weak_ptr<WebSocketTask>& weakConnection,
                                         const std::optional<Error<URLSessionError>>& error) {
  auto connection = weakConnection.lock();
  if (!connection) return;
  {
    std::lock_guard guard(lock_);
    if (stopped_ || task_ != connection) return;
    if (error) {
      // Clearing task_ makes a later receive error from this same socket count as stale.
      task_.reset();
    } else {
      // Only a pong resets the back-off. A relay that accepts registrations but never answers on
      // the socket keeps moving the attempt number up.
      reconnectAttempt_ = 0;
    }
  }
  if (error) {
    reconnectHop();
  } else {
    report(InternetSignalingState::connected);
  }
}

// Asks for one message only; handleReceive() has to call this again after each one or reading
// stops.
void InternetSignalingClient::armReceive(const std::shared_ptr<WebSocketTask>& connection) {
  std::weak_ptr<InternetSignalingClient> weakSelf = weak_from_this();
  std::weak_ptr<WebSocketTask> weakConnection = connection;
  connection->receive([weakSelf, weakConnection](std::variant<WebSocketTask::Message, Error<URLSessionError>> result) {
    if (auto self = weakSelf.lock()) self->handleReceive(weakConnection, std::move(result));
  });
}

void InternetSignalingClient::handleReceive(const std::weak_ptr<WebSocketTask>& weakConnection,
                                            std::variant<WebSocketTask::Message, Error<URLSessionError>> result) {
  auto connection = weakConnection.lock();
  if (!connection) return;
  {
    std::lock_guard guard(lock_);
    // Ends the receive loop of a socket that was stopped or replaced, because nothing re-arms it
    // after this return.
    if (stopped_ || !task_ || task_ != connection) return;
    if (std::holds_alternative<Error<URLSessionError>>(result)) task_.reset();
  }
  auto* message = std::get_if<WebSocketTask::Message>(&result);
  if (!message) {
    reconnectHop();
    return;
  }
  // Binary and text frames alike; checked and delivered in arrival order, so a replay
  // check never runs after that of a later envelope of the same stream.
  std::optional<SignalingEnvelope> envelope;
  try {
    auto decoded = ProtocolCoding::decode<SignalingEnvelope>(message->data);
    envelope = decoded.validated(clock_.now(), credential_.hostID);
    // The replay guard comes last, so it sees only envelopes that decoded and passed validation
    // for this host and time.
    replayGuard_.accept(*envelope);
  } catch (const std::exception&) {
    envelope.reset();  // undecodable, invalid, another host's, expired or replayed
  }
  if (envelope) {
    // Checked again because stop() or a replacement may have happened while the envelope was being
    // decoded.
    bool deliver;
    {
      std::lock_guard guard(lock_);
      deliver = !stopped_ && task_ == connection;
    }
    if (deliver && onEnvelope) onEnvelope(*envelope);
  }
  // Also reached after a rejected envelope, so one bad message does not end the connection. Arming
  // after onEnvelope returns keeps deliveries in order, and a slow handler delays the next read.
  armReceive(connection);
}

// Reports no result to the caller: an envelope that cannot be encoded is dropped, and one sent
// without a socket only prompts a reconnect and is not kept for the next connection.
void InternetSignalingClient::send(const SignalingEnvelope& envelope) {
  Bytes data;
  try {
    data = ProtocolCoding::encode(envelope);
  } catch (const std::exception&) {
    return;
  }
  std::shared_ptr<WebSocketTask> connection;
  {
    std::lock_guard guard(lock_);
    connection = task_;
  }
  if (!connection) {
    reconnectHop();  // nothing when stopped
    return;
  }
  std::weak_ptr<InternetSignalingClient> weakSelf = weak_from_this();
  std::weak_ptr<WebSocketTask> weakConnection = connection;
  connection->send(WebSocketTask::Message{WebSocketTask::Message::Kind::binary, std::move(data)},
                   [weakSelf, weakConnection](const std::optional<Error<URLSessionError>>& error) {
                     if (!error) return;
                     auto self = weakSelf.lock();
                     auto failed = weakConnection.lock();
                     if (!self || !failed) return;
                     // A connection already replaced or closed by us says nothing about the current one.
                     {
                       std::lock_guard guard(self->lock_);
                       if (self->task_ != failed) return;
                     }
                     // If the receive side reports the same failure, the pending timer in
                     // scheduleReconnect() absorbs the second request.
                     self->reconnectHop();
                   });
}

// Moves the work to queue_, so a network callback or the caller of send() does not run the owner's
// reconnecting report itself.
void InternetSignalingClient::reconnectHop() {
  std::weak_ptr<InternetSignalingClient> weak = weak_from_this();
  queue_.async([weak] {
    if (auto self = weak.lock()) self->scheduleReconnect();
  });
}

void InternetSignalingClient::scheduleReconnect() {
  {
    std::lock_guard guard(lock_);
    // A set reconnectWorkItem_ means a retry is already waiting, so several failures of one
    // connection share one timer and use up one attempt number.
    if (stopped_ || reconnectWorkItem_) return;
  }
  report(InternetSignalingState::reconnecting);
  long long attempt;
  {
    std::lock_guard guard(lock_);
    // The old value is used: the first failure after a pong asks for the delay of attempt 0, the
    // next for attempt 1.
    attempt = reconnectAttempt_++;
  }
  const double delay = reconnectionPolicy_.delay(attempt, 0.5);
  std::weak_ptr<InternetSignalingClient> weak = weak_from_this();
  std::lock_guard guard(lock_);
  // Repeated because lock_ was free during the report, when the owner may have called stop() or
  // another timer may have been set.
  if (stopped_ || reconnectWorkItem_) return;
  // The delay is in seconds, so 1.5 becomes 1,500,000,000 ns. lock_ is held across the assignment,
  // so even a timer that fires at once cannot clear the member before it is set.
  reconnectWorkItem_ = queue_.asyncAfter(
      std::chrono::nanoseconds(static_cast<long long>(delay * 1e9)), [weak] {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard inner(self->lock_);
          // Cleared before connect(), so that a failure of the new attempt can set the next timer.
          self->reconnectWorkItem_.reset();
        }
        self->connect(true);
      });
}

}  // namespace tessary
