/*
 * Accepts phones on the local network, proves who they are and carries sealed messages for the one
 * phone that is current. A connection passes through three stages guarded by lock_: pending until
 * its handshake is accepted, unconfirmed until it opens a message under the new session keys, then
 * current, taking the place of the one before. handleFrame() picks the handler from the stage.
 * Outgoing messages pass through a ScheduledSender made for each connection, and the owner's
 * callbacks are called with lock_ released, so they may call back into the runtime.
 */
#include "Tessary/session/HostRuntime.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/protocol/FrameCodec.hpp"
#include "TessaryCore/protocol/PairingAuthentication.hpp"
#include "TessaryCore/protocol/PairingCredential.hpp"
#include "TessaryCore/protocol/RemotePointerPosition.hpp"
#include "TessaryCore/protocol/SecureEnvelope.hpp"
#include "TessaryCore/protocol/SessionKeys.hpp"

namespace tessary {

namespace {

// Names the phone that paired or became active last; primarySignalingCredential() follows this ID
// to the phone's own record.
constexpr const char* kPrimaryClientAccount = "primary-client-id";

std::string pairedClientAccount(const UUID& id) { return "paired-client-" + id.lowercasedString(); }

// The peer's address as slots are shared by: an IPv4 peer reached over the dual-stack
// socket counts as its IPv4 address.
std::string peerAddress(const LANConnection& connection) {
  auto endpoint = connection.remoteEndpoint();
  // Peers without a known endpoint share the empty string, and so also share one address's slots.
  if (!endpoint) return {};
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(endpoint->host, ec);
  if (ec) return endpoint->host;
  // Without this, one peer would count as two addresses: "::ffff:a.b.c.d" is turned into
  // "a.b.c.d".
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

std::string describe(const LANListenerState& state) {
  switch (state.kind) {
    case LANListenerState::Kind::setup: return "setup";
    case LANListenerState::Kind::waiting: return "waiting(" + state.error.message() + ")";
    case LANListenerState::Kind::ready: return "ready";
    case LANListenerState::Kind::failed: return "failed(" + state.error.message() + ")";
    case LANListenerState::Kind::cancelled: return "cancelled";
  }
  return {};
}

}  // namespace


// These names are the stored format. decode() requires all five, so renaming one makes the records
// already in the keychain unreadable.
void HostRuntime::PairedClient::encode(coding::ObjectEncoder& out) const {
  out("clientID", clientID);
  out("clientName", clientName);
  out("clientPublicKey", clientPublicKey);
  out("reconnectSecret", reconnectSecret);
  out("pairedAt", pairedAt);
}

HostRuntime::PairedClient HostRuntime::PairedClient::decode(const coding::ObjectDecoder& in) {
  return PairedClient{in.required<UUID>("clientID"), in.required<std::string>("clientName"),
                      in.required<Bytes>("clientPublicKey"), in.required<Bytes>("reconnectSecret"),
                      in.required<Date>("pairedAt")};
}

HostRuntime::HostRuntime(PairingPayload payload, PairingKeyMaterial hostKey, std::shared_ptr<KeychainStore> keychain,
                         Options options)
    : server_(BonjourHostServer::make(payload.serviceName, options.advertiser, options.port)),
      keychain_(std::move(keychain)),
      clock_(options.clock),
      handshakeTimeout_(options.handshakeTimeout),
      maximumVideoBitrate_(options.maximumVideoBitrate),
      confirmationTimeout_(options.confirmationTimeout),
      memoryTrimmer_(options.memoryTrimDelay),
      payload_(std::move(payload)),
      hostKey_(std::move(hostKey)) {}

// The runtime must be owned by a shared_ptr, because start(), accept() and makeSender() call
// shared_from_this(). That does not work inside a constructor, so the callbacks are connected in
// start() instead.
std::shared_ptr<HostRuntime> HostRuntime::make(PairingPayload payload, PairingKeyMaterial hostKey,
                                               std::shared_ptr<KeychainStore> keychain, Options options) {
  return std::shared_ptr<HostRuntime>(
      new HostRuntime(std::move(payload), std::move(hostKey), std::move(keychain), std::move(options)));
}

HostRuntime::~HostRuntime() {
  // The server stops first, so that no new connection comes in while the existing ones are
  // cancelled.
  server_->stop();
  // Their callbacks hold the runtime weakly and do nothing from here on.
  for (auto& connection : pendingConnections_.takeAll()) connection->cancel();
  for (auto& connection : unconfirmedConnections_.takeAll()) connection->cancel();
  if (sender_) sender_->close();
  if (connection_) connection_->cancel();
}

void HostRuntime::status(const std::string& text) {
  // Calls a copy, so the function object stays alive even if the callback replaces onStatus while
  // it runs. The other callbacks are called in the same way.
  if (auto callback = onStatus) callback(text);
}

void HostRuntime::start() {
  // The runtime owns the server, so a strong reference in the server's callbacks would form a
  // cycle and neither would be destroyed.
  std::weak_ptr<HostRuntime> weak = shared_from_this();
  server_->onStateChange = [weak](const LANListenerState& state) {
    if (auto self = weak.lock()) self->reportListenerState(state);
  };
  server_->onConnection = [weak](std::shared_ptr<LANConnection> connection) {
    if (auto self = weak.lock()) self->accept(connection);
  };
  server_->start();
}

// Relies on the callbacks that start() connected, so start() must have run before.
void HostRuntime::listenAgain() { server_->start(); }

void HostRuntime::reportListenerState(const LANListenerState& state) { status(describe(state)); }

void HostRuntime::accept(const std::shared_ptr<LANConnection>& connection) {
  // Until its handshake is accepted the peer is a stranger: small frames, few unread
  // replies, little time. The phone's connection is not touched.
  connection->setMaximumFrameLength(maximumHandshakeFrameLength);
  connection->setSendLimits({maximumPendingReplyBytes, maximumPendingReplyBytes});
  std::weak_ptr<HostRuntime> weak = shared_from_this();
  std::weak_ptr<LANConnection> weakConnection = connection;
  // The connection stores this callback, so it is held weakly here: a strong reference would make
  // the connection keep itself alive.
  connection->onFrame = [weak, weakConnection](Bytes frame) {
    auto self = weak.lock();
    auto connection = weakConnection.lock();
    if (self && connection) self->handleFrame(connection, std::move(frame));
  };
  connection->onStateChange = [weak, weakConnection](const LANConnectionState& state) {
    auto self = weak.lock();
    auto connection = weakConnection.lock();
    if (self && connection) self->reportConnectionState(connection, state);
  };
  connection->setMinimumReceiveLength(pendingReceiveLength);
  connection->setDeadline(handshakeTimeout_);
  std::optional<std::shared_ptr<LANConnection>> evicted;
  {
    std::lock_guard guard(lock_);
    evicted = pendingConnections_.add(connection, peerAddress(*connection));
  }
  // The one that gives way can be the newcomer itself. It is cancelled after lock_ is released,
  // because a state change reported from there takes lock_ again.
  if (evicted) (*evicted)->cancel();
}

std::size_t HostRuntime::pendingConnectionCount() {
  std::lock_guard guard(lock_);
  return pendingConnections_.size();
}

std::size_t HostRuntime::unconfirmedConnectionCount() {
  std::lock_guard guard(lock_);
  return unconfirmedConnections_.size();
}

void HostRuntime::reportConnectionState(const std::shared_ptr<LANConnection>& connection,
                                        const LANConnectionState& state) {
  using Kind = LANConnectionState::Kind;
  bool ends = state.kind == Kind::failed || state.kind == Kind::cancelled;
  bool current;
  bool firstEnd = false;
  {
    std::lock_guard guard(lock_);
    current = connection_ == connection;
    if (ends) {
      pendingConnections_.remove(connection);
      // The session entry is keyed by the raw pointer and must go together with the slot;
      // otherwise a later connection allocated at the same address would find the old session.
      if (unconfirmedConnections_.remove(connection)) unconfirmed_.erase(connection.get());
      if (current) {
        // A connection may report failed and then cancelled. Only the first of them finds
        // connectionEnded_ false, so onConnectionEnded is called once.
        firstEnd = !connectionEnded_;
        connectionEnded_ = true;
      }
    }
  }
  // What a burst of connections used goes back to the system once they are gone.
  if (ends) memoryTrimmer_.request();
  // Only the phone's own connection is shown: a stranger's comings and goings, and a
  // replaced connection's end, are not the phone's. Its coming is shown once confirmed.
  if (!current) return;
  switch (state.kind) {
    case Kind::waiting: status("Client waiting"); break;
    case Kind::failed: status("Connection failed"); break;
    case Kind::cancelled: status("Client disconnected"); break;
    case Kind::ready:
    case Kind::setup:
    case Kind::preparing: return;
  }
  if (firstEnd)
    if (auto callback = onConnectionEnded) callback(ConnectionEnd::closed);
}

void HostRuntime::handleFrame(const std::shared_ptr<LANConnection>& connection, Bytes frame) {
  std::shared_ptr<SecureSession> session;
  bool confirming = false;
  {
    std::lock_guard guard(lock_);
    // A pending connection passes all three tests with no session set, and that sends its frame to
    // the handshake. The handler runs after the lock is released, since the handlers take lock_
    // themselves.
    if (connection_ == connection) {
      session = secureSession_;
    } else if (auto it = unconfirmed_.find(connection.get()); it != unconfirmed_.end()) {
      session = it->second.session;
      confirming = true;
    } else if (!pendingConnections_.contains(connection)) {
      return;  // a replaced or closed connection's late frames
    }
  }
  if (!session) {
    handleHandshake(connection, frame);
  } else if (confirming) {
    confirmConnection(connection, session, frame);
  } else {
    openEncryptedFrame(connection, session, frame);
  }
}

// A best effort: a reply that cannot be encoded or sent is given up silently. The connection keeps
// its slot and its deadline, so the peer may try again in the time it has left.
void HostRuntime::sendRejected(const std::shared_ptr<LANConnection>& connection, const std::string& text) {
  try {
    auto reply = ProtocolCoding::encode(HandshakeMessage::rejected(text));
    connection->send(std::move(reply));
  } catch (const std::exception&) {
  }
}

void HostRuntime::handleHandshake(const std::shared_ptr<LANConnection>& connection, const Bytes& frame) {
  HandshakeMessage message;
  try {
    message = ProtocolCoding::decode<HandshakeMessage>(frame);
  } catch (const std::exception&) {
    sendRejected(connection, rejectedText);
    return;
  }
  const PairingRequest* request = message.asRequest();
  if (!request) return;  // "accepted" or "rejected" from the phone: nothing to answer

  PairingPayload payload;
  std::optional<PairingKeyMaterial> hostKey;
  bool tokenConsumed;
  {
    // Copied in one step, so that code, key and token state belong together even if
    // replacePairingPayload() runs meanwhile. The slow key work then needs no lock, and a new
    // pairing is checked against the current code again in confirmConnection().
    std::lock_guard guard(lock_);
    payload = payload_;
    hostKey = hostKey_;
    tokenConsumed = tokenConsumed_;
  }

  Bytes secret;
  bool isNewPairing = false;
  try {
    // The refusals thrown from here on all reach the peer as the same rejectedText, so it does not
    // learn which check failed. Only an unknown phone that meets a used token gets a text of its
    // own.
    if (request->hostID != payload.hostID) throw Error<PairingError>(PairingError::hostMismatch);
    if (request->clientPublicKey.size() != 32) throw Error<PairingError>(PairingError::invalidPublicKey);
    if (request->clientNonce.size() != 32) throw Error<PairingError>(PairingError::invalidToken);

    auto proofWith = [&](const Bytes& key) {
      // The proof covers both IDs, the public key and the nonce, so none of them can be swapped
      // without knowing the secret. The constant-time comparison keeps the reply time from telling
      // how much of a guess was right.
      return constantTimeEquals(PairingAuthentication::proof(key, request->hostID, request->clientID,
                                                             request->clientPublicKey, request->clientNonce),
                                request->authenticationProof);
    };
    // The current one-time token, for a phone that is new or whose stored credential
    // no longer works (it may have lost the credential before it arrived).
    auto tryToken = [&]() -> bool {
      if (tokenConsumed) return false;
      payload.validate(clock_->now());
      return proofWith(payload.token);
    };

    auto known = loadPairedClient(request->clientID);
    // A known phone proves itself with its stored reconnect secret. If its key has changed or that
    // proof fails, only the current token lets it in, as a new pairing whose record replaces the
    // old one at the first ping.
    if (known) {
      bool keyMatches = constantTimeEquals(known->clientPublicKey, request->clientPublicKey);
      if (keyMatches && proofWith(known->reconnectSecret)) {
        secret = known->reconnectSecret;
      } else if (tryToken()) {
        secret = payload.token;
        isNewPairing = true;
      } else {
        throw Error<PairingError>(keyMatches ? PairingError::tokenMismatch : PairingError::invalidPublicKey);
      }
    } else {
      if (tokenConsumed) {
        sendRejected(connection, alreadyUsedText);
        return;
      }
      payload.validate(clock_->now());
      if (!proofWith(payload.token)) throw Error<PairingError>(PairingError::tokenMismatch);
      secret = payload.token;
      isNewPairing = true;
    }
    {
      // Only a proven request is remembered, so no stranger can fill the memory; the same
      // request a second time is a replay.
      std::lock_guard guard(lock_);
      if (!clientNonces_.insert(request->clientNonce)) throw Error<PairingError>(PairingError::invalidToken);
    }

    Bytes serverNonce = SecureRandom::data(32);
    // Both nonces go into the salt, so two handshakes with the same reconnect secret still give
    // different session keys.
    Bytes salt = PairingAuthentication::sessionSalt(secret, request->clientNonce, serverNonce);
    SessionKeys keys = SessionKeys::derive(*hostKey, request->clientPublicKey, salt, PeerRole::host);
    auto session = std::make_shared<SecureSession>(keys);
    // Encoded before any state changes: if this throws, the connection is still pending and gets
    // an ordinary rejection.
    Bytes reply = ProtocolCoding::encode(HandshakeMessage::accepted(PairingAccepted{payload.hostID, keys.sessionID, serverNonce}));

    std::optional<std::shared_ptr<LANConnection>> evicted;
    {
      std::lock_guard guard(lock_);
      if (!pendingConnections_.contains(connection)) return;  // closed or pushed out while we worked
      pendingConnections_.remove(connection);
      // The move between the stages and the stored session happen under one lock, so handleFrame()
      // does not meet the connection in between, where it would drop the frame.
      evicted = unconfirmedConnections_.add(connection, peerAddress(*connection));
      if (evicted) unconfirmed_.erase(evicted->get());
      // If the newcomer is the one to give way, no session is stored for it; it is cancelled below
      // and gets no accepted reply.
      if (!evicted || *evicted != connection)
        unconfirmed_[connection.get()] = Unconfirmed{session, request->clientName, request->clientID,
                                                     request->clientPublicKey, secret, isNewPairing};
    }
    if (evicted) (*evicted)->cancel();
    if (evicted && *evicted == connection) return;
    // It has until the deadline to seal its first message under the new keys; frames may
    // be larger than a handshake's, not yet as large as the phone's.
    connection->setMaximumFrameLength(maximumUnconfirmedFrameLength);
    connection->setDeadline(confirmationTimeout_);
    // Sent after the larger frame limit and the new deadline are in place, because the phone may
    // answer at once with a sealed message longer than a handshake.
    connection->send(std::move(reply));
  } catch (const std::exception&) {
    sendRejected(connection, rejectedText);
  }
}

void HostRuntime::confirmConnection(const std::shared_ptr<LANConnection>& connection,
                                    const std::shared_ptr<SecureSession>& session, const Bytes& frame) {
  Bytes plaintext;
  try {
    plaintext = session->open(ProtocolCoding::decode<SecureEnvelope>(frame));
  } catch (const std::exception&) {
    // Whoever cannot seal under the keys of its own handshake only replayed a request.
    connection->cancel();
    return;
  }
  std::shared_ptr<LANConnection> previous;
  // Built for this connection before the locks are taken, and closed unused if the connection is
  // refused.
  std::shared_ptr<ScheduledSender> sender = makeSender(connection, session);
  std::shared_ptr<ScheduledSender> previousSender;
  bool previousEnded = false;
  std::optional<UUID> previousClientID;
  UUID clientID;
  bool refused = false;
  {
    // sendLock_ is taken before lock_. Code that needs both must keep this order, or two threads
    // could block each other.
    std::lock_guard sending(sendLock_);
    std::lock_guard guard(lock_);
    auto it = unconfirmed_.find(connection.get());
    // Gone when closed or pushed out meanwhile.
    std::optional<Unconfirmed> accepted;
    // The entry and the slot go together, even if the token check then refuses the connection.
    if (it != unconfirmed_.end()) {
      accepted = std::move(it->second);
      unconfirmed_.erase(it);
      unconfirmedConnections_.remove(connection);
    }
    // A one-time token pairs one phone: another may have used it first, or the code changed.
    refused = !accepted ||
              (accepted->isNewPairing && (tokenConsumed_ || !constantTimeEquals(accepted->secret, payload_.token)));
    // Two connections may both pass the handshake with one token. Once the first has sent its ping
    // the token is used, and the second is refused here. A phone that came back with its reconnect
    // secret is not held to the token.
    if (!refused) {
      // Connection, session, sender and client details change in one locked step, so sendSealed()
      // and handlePing() do not combine the old phone's parts with the new one's.
      previous = std::move(connection_);
      previousEnded = connectionEnded_;
      previousClientID = pendingClientID_;
      clientID = accepted->clientID;
      connection_ = connection;
      connectionEnded_ = false;
      secureSession_ = accepted->session;
      previousSender = std::exchange(sender_, sender);
      pendingClientName_ = std::move(accepted->clientName);
      pendingClientID_ = accepted->clientID;
      pendingClientPublicKey_ = std::move(accepted->clientPublicKey);
      pendingIsNewPairing_ = accepted->isNewPairing;
      pendingReconnectSecret_ = std::move(accepted->secret);
      pendingInternetActivated_ = false;
      // From here on the peer is the phone: sealed frames may be as large as any frame.
      connection->clearDeadline();
      connection->setMaximumFrameLength(FrameCodec::maximumFrameLength);
      connection->setMinimumReceiveLength(LANConnection::minimumReceiveLength);
      // What waits is bounded in the sender, which hands the connection one frame at a
      // time; a large key frame must not count as unread replies there.
      connection->setSendLimits({});
      connection->limitKernelSendBuffer(socketSendBufferBytes, socketUnsentBytes);
    }
  }
  if (refused) {
    sender->close();
    connection->cancel();
    return;
  }
  // Closed after the locks are released; from the exchange above on, new messages already go to
  // the new sender.
  if (previousSender) previousSender->close();
  // A new connection starts from the full rate and finds its own.
  if (auto callback = onVideoBitrate) callback(sender->bitrate());
  if (previous) {
    // connection_ has already moved on, so reportConnectionState() does not take this end for the
    // phone's and shows no "Client disconnected". The owner is told here instead, unless the old
    // connection had already ended and been reported.
    previous->cancel();
    if (!previousEnded)
      if (auto callback = onConnectionEnded)
        callback(previousClientID == clientID ? ConnectionEnd::replacedBySamePhone
                                              : ConnectionEnd::replacedByAnotherPhone);
  }
  status("Connected");
  // The frame that confirmed the connection also carries a message. It is handled only now,
  // because handlePing() ignores a session that is not yet the current one.
  dispatchOpened(session, plaintext);
}

// Catches whatever the handling throws, not only a message that fails to decode: a failed keychain
// save in handlePing() ends here too. The connection stays open.
void HostRuntime::dispatchOpened(const std::shared_ptr<SecureSession>& session, const Bytes& plaintext) {
  try {
    handleWireMessage(session, ProtocolCoding::decode<WireMessage>(plaintext));
  } catch (const std::exception&) {
    status("Rejected invalid encrypted message");
  }
}

void HostRuntime::openEncryptedFrame(const std::shared_ptr<LANConnection>& connection,
                                     const std::shared_ptr<SecureSession>& session, const Bytes& frame) {
  Bytes plaintext;
  // Once a phone is confirmed, a frame that cannot be opened is reported and dropped, and the
  // connection goes on; in confirmConnection() the same failure ends it.
  try {
    plaintext = session->open(ProtocolCoding::decode<SecureEnvelope>(frame));
  } catch (const Error<SecureSessionError>& e) {
    status("Rejected invalid encrypted message");
    // Out of room to remember nonces: only a new handshake can go on safely.
    if (e.value() == SecureSessionError::nonceHistoryFull) connection->cancel();
    return;
  } catch (const std::exception&) {
    status("Rejected invalid encrypted message");
    return;
  }
  dispatchOpened(session, plaintext);
}

void HostRuntime::handleWireMessage(const std::shared_ptr<SecureSession>& session, const WireMessage& message) {
  switch (message.kind) {
    case WireMessageKind::ping: handlePing(session); break;
    case WireMessageKind::startStream:
      if (auto callback = onStartStream) callback();
      break;
    case WireMessageKind::refreshStream:
      if (auto callback = onRefreshStream) callback();
      break;
    case WireMessageKind::stopStream:
      if (auto callback = onStopStream) callback();
      break;
    case WireMessageKind::input: {
      std::optional<RemoteInputEvent> event;
      try {
        event = message.decodePayload<RemoteInputEvent>();
        event->validated();
      } catch (const std::exception&) {
        return;  // malformed or out-of-range input is dropped silently
      }
      if (auto callback = onInput) callback(*event);
      break;
    }
    // Other kinds are ignored without a status text.
    default: break;
  }
}

// The first ping of a new pairing turns the one-time token into a lasting credential: a fresh
// secret is saved, the token is marked used, and the phone is sent the secret before its pong.
// Later pings on the connection find the pairing done and bring only a pong.
void HostRuntime::handlePing(const std::shared_ptr<SecureSession>& session) {
  std::optional<UUID> clientID;
  std::optional<std::string> clientName;
  std::optional<Bytes> clientPublicKey;
  std::optional<Bytes> secret;
  bool isNewPairing;
  {
    std::lock_guard guard(lock_);
    // The pending fields belong to the session that replaced this one.
    if (secureSession_ != session) return;
    clientID = pendingClientID_;
    clientName = pendingClientName_;
    clientPublicKey = pendingClientPublicKey_;
    isNewPairing = pendingIsNewPairing_;
    secret = pendingReconnectSecret_;
  }
  if (isNewPairing && clientID && clientName && clientPublicKey) {
    Bytes reconnectSecret = SecureRandom::data(32);
    Date now = clock_->now();
    // Saved before it is sent. If saving throws, the token stays unused and the phone does not
    // receive a secret the host has no record of.
    savePairedClient(PairedClient{*clientID, *clientName, *clientPublicKey, reconnectSecret, now});
    {
      std::lock_guard guard(lock_);
      // The connection may have been replaced during the save, and the pending fields then
      // describe another phone. The token is used up in either case, since a record made with it
      // now exists.
      if (secureSession_ == session) {
        pendingIsNewPairing_ = false;
        pendingReconnectSecret_ = reconnectSecret;
      }
      tokenConsumed_ = true;
    }
    secret = reconnectSecret;
    // Passing the session makes sendSealed() refuse if another phone has taken over meanwhile, so
    // the secret goes only to the phone it was made for.
    sendSecure(WireMessage::make(WireMessageKind::pairingCredential,
                                 PairingCredential{*clientID, reconnectSecret, now}, *clock_),
               "Rejected invalid encrypted message", session);
  }
  sendSecure(WireMessage::withRawPayload(WireMessageKind::pong, {}, *clock_), "Rejected invalid encrypted message",
             session);
  activatePairedClient(clientID, clientName, secret);
}

void HostRuntime::activatePairedClient(const std::optional<UUID>& clientID,
                                       const std::optional<std::string>& clientName,
                                       const std::optional<Bytes>& secret) {
  UUID hostID;
  {
    std::lock_guard guard(lock_);
    // Runs once per confirmed connection, although each ping comes through here:
    // confirmConnection() clears the flag again.
    if (pendingInternetActivated_) return;
    pendingInternetActivated_ = true;
    hostID = payload_.hostID;
  }
  if (clientName)
    if (auto callback = onPaired) callback(*clientName);
  if (clientID) {
    // A failed save is ignored, so the phone can still go on to get its Internet credential.
    try {
      keychain_->save(bytesFromString(clientID->uuidString()), kPrimaryClientAccount);
    } catch (const std::exception&) {
    }
  }
  if (secret) {
    try {
      auto credential = SignalingCredential::make(hostID, hostID, *secret);
      if (auto callback = onInternetCredential) callback(credential);
    } catch (const Error<SignalingError>&) {
    }
  }
}

// Encoding may throw and is not caught here. sendOrReport() turns that into a status text; for
// replies to a ping, dispatchOpened() does.
bool HostRuntime::sendSecure(const WireMessage& message, const char* failure,
                             const std::shared_ptr<SecureSession>& expected) {
  return sendSealed(ProtocolCoding::encode(message), ScheduledSender::Kind::message, 0, failure, expected);
}

std::shared_ptr<ScheduledSender> HostRuntime::makeSender(const std::shared_ptr<LANConnection>& connection,
                                                         const std::shared_ptr<SecureSession>& session) {
  ScheduledSender::Options options;
  options.clock = clock_;
  options.limits.maximumVideoWait = maximumVideoWait;
  options.limits.maximumVideoBytes = maximumVideoBacklogBytes;
  options.limits.maximumMessageBytes = maximumReplyBacklogBytes;
  options.rate.maximumBitrate = maximumVideoBitrate_;
  // Each connection seals under its own session, at the moment a frame goes to the socket.
  auto sender = ScheduledSender::make(connection, [session](const Bytes& plaintext) {
    return ProtocolCoding::encode(session->seal(plaintext));
  }, options);
  // The runtime holds the sender, so the sender's callbacks hold the runtime weakly, as those of
  // the server do.
  std::weak_ptr<HostRuntime> weak = shared_from_this();
  sender->onKeyFrameNeeded = [weak] {
    if (auto self = weak.lock())
      if (auto callback = self->onVideoKeyFrameNeeded) callback();
  };
  sender->onBitrate = [weak](std::int64_t bitrate) {
    if (auto self = weak.lock())
      if (auto callback = self->onVideoBitrate) callback(bitrate);
  };
  sender->onSealFailure = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->status(text);
  };
  return sender;
}

bool HostRuntime::sendSealed(Bytes plaintext, ScheduledSender::Kind kind, std::size_t mediaBytes, const char* failure,
                             const std::shared_ptr<SecureSession>& expected) {
  std::shared_ptr<ScheduledSender> sender;
  {
    std::lock_guard guard(lock_);
    // A null expected means whichever phone is current. Otherwise a message meant for a replaced
    // session is refused with false rather than sealed for the new phone.
    if (!secureSession_ || !connection_ || (expected && expected != secureSession_)) return false;
    // The copy keeps the sender alive through send(), which runs without the lock, even if
    // confirmConnection() replaces it at that moment.
    sender = sender_;
  }
  return sender && sender->send(std::move(plaintext), kind, mediaBytes, failure);
}

void HostRuntime::sendVideo(const VideoPacket& packet) {
  Bytes plaintext;
  try {
    plaintext = ProtocolCoding::encode(WireMessage::make(WireMessageKind::video, packet, *clock_));
  } catch (const std::exception&) {
    // A packet that cannot be encoded is dropped without a status, unlike a failed message in
    // sendOrReport().
    return;
  }
  // A slow link thins the video in the sender (bounded wait and bytes); replies go first
  // and are never dropped there.
  sendSealed(std::move(plaintext), packet.isKeyFrame ? ScheduledSender::Kind::videoKeyFrame : ScheduledSender::Kind::video,
             packet.accessUnit.size(), "Secure video send failed", nullptr);
}

// Reports only an exception. With no phone connected sendSecure() returns false, and that is
// passed over in silence.
void HostRuntime::sendOrReport(const WireMessage& message, const char* failure) {
  try {
    sendSecure(message, failure);
  } catch (const std::exception&) {
    status(failure);
  }
}

void HostRuntime::sendError(const std::string& text) {
  sendOrReport(WireMessage::withRawPayload(WireMessageKind::error, bytesFromString(text), *clock_),
               "Secure send failed");
}

void HostRuntime::sendPointerPosition(double x, double y) {
  WireMessage message;
  try {
    message = WireMessage::make(WireMessageKind::pointerPosition, RemotePointerPosition{x, y}, *clock_);
  } catch (const std::exception&) {
    return;  // no JSON form (a non-finite value): dropped
  }
  sendOrReport(message, "Secure send failed");
}

// Code and key change together, and the new token counts as unused. A handshake begun with the
// former token is refused when it is confirmed, as the secrets no longer match; the phone already
// connected keeps its session.
void HostRuntime::replacePairingPayload(PairingPayload payload, PairingKeyMaterial hostKey) {
  std::lock_guard guard(lock_);
  payload_ = std::move(payload);
  hostKey_ = std::move(hostKey);
  tokenConsumed_ = false;
}

// No record gives nullopt, but an unreadable one throws: the handshake is then rejected and the
// phone is not treated as unknown.
std::optional<HostRuntime::PairedClient> HostRuntime::loadPairedClient(const UUID& id) {
  auto data = keychain_->load(pairedClientAccount(id));
  if (!data) return std::nullopt;
  return ProtocolCoding::decode<PairedClient>(*data);
}

void HostRuntime::savePairedClient(const PairedClient& client) {
  // The record is written before the account that points to it. If this save throws, the primary
  // account still names the former phone.
  keychain_->save(ProtocolCoding::encode(client), pairedClientAccount(client.clientID));
  keychain_->save(bytesFromString(client.clientID.uuidString()), kPrimaryClientAccount);
}

// Rebuilds the signaling credential from the keychain alone, so no phone needs to be connected. A
// missing or malformed ID, a missing record and any exception on the way all give nullopt.
std::optional<SignalingCredential> HostRuntime::primarySignalingCredential() {
  try {
    auto idBytes = keychain_->load(kPrimaryClientAccount);
    if (!idBytes) return std::nullopt;
    auto id = UUID::parse(stringFromBytes(*idBytes));
    if (!id) return std::nullopt;
    auto client = loadPairedClient(*id);
    if (!client) return std::nullopt;
    UUID hostID;
    {
      std::lock_guard guard(lock_);
      hostID = payload_.hostID;
    }
    return SignalingCredential::make(hostID, hostID, client->reconnectSecret);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tessary
