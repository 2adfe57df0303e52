#include "Tessary/session/HostRuntime.hpp"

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

constexpr const char* kPrimaryClientAccount = "primary-client-id";

std::string pairedClientAccount(const UUID& id) { return "paired-client-" + id.lowercasedString(); }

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
      sendQueue_(std::make_shared<SerialQueue>("tessary.host-send")),
      payload_(std::move(payload)),
      hostKey_(std::move(hostKey)) {}

std::shared_ptr<HostRuntime> HostRuntime::make(PairingPayload payload, PairingKeyMaterial hostKey,
                                               std::shared_ptr<KeychainStore> keychain, Options options) {
  return std::shared_ptr<HostRuntime>(
      new HostRuntime(std::move(payload), std::move(hostKey), std::move(keychain), std::move(options)));
}

void HostRuntime::status(const std::string& text) {
  if (auto callback = onStatus) callback(text);
}

void HostRuntime::start() {
  std::weak_ptr<HostRuntime> weak = shared_from_this();
  server_->onStateChange = [weak](const LANListenerState& state) {
    if (auto self = weak.lock()) self->reportListenerState(state);
  };
  server_->onConnection = [weak](std::shared_ptr<LANConnection> connection) {
    if (auto self = weak.lock()) self->accept(connection);
  };
  server_->start();
}

void HostRuntime::reportListenerState(const LANListenerState& state) { status(describe(state)); }

void HostRuntime::accept(const std::shared_ptr<LANConnection>& connection) {
  std::shared_ptr<LANConnection> previous;
  {
    std::lock_guard guard(lock_);
    previous = std::move(connection_);
    connection_ = connection;
    secureSession_.reset();
    pendingClientName_.reset();
    pendingClientID_.reset();
    pendingClientPublicKey_.reset();
    pendingReconnectSecret_.reset();
    pendingIsNewPairing_ = false;
    pendingInternetActivated_ = false;
    ++connectionEpoch_;
    videoAwaitsKeyFrame_ = false;
  }
  if (previous) {
    previous->cancel();
    if (auto callback = onConnectionEnded) callback();
  }
  connection->setMaximumFrameLength(maximumHandshakeFrameLength);
  std::weak_ptr<HostRuntime> weak = shared_from_this();
  std::weak_ptr<LANConnection> weakConnection = connection;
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
}

void HostRuntime::reportConnectionState(const std::shared_ptr<LANConnection>& connection,
                                        const LANConnectionState& state) {
  using Kind = LANConnectionState::Kind;
  switch (state.kind) {
    case Kind::waiting: status("Client waiting"); break;
    case Kind::failed: status("Connection failed"); break;
    case Kind::ready: status("Connected"); break;
    case Kind::cancelled: status("Client disconnected"); break;
    case Kind::setup:
    case Kind::preparing: return;
  }
  if (state.kind == Kind::failed || state.kind == Kind::cancelled) {
    bool current;
    {
      std::lock_guard guard(lock_);
      current = connection_ == connection;
    }
    // A replaced connection was already let go in accept().
    if (current)
      if (auto callback = onConnectionEnded) callback();
  }
}

void HostRuntime::handleFrame(const std::shared_ptr<LANConnection>& connection, Bytes frame) {
  std::shared_ptr<SecureSession> session;
  {
    std::lock_guard guard(lock_);
    if (connection_ != connection) return;  // a replaced connection's late frames
    session = secureSession_;
  }
  if (!session) {
    handleHandshake(connection, frame);
  } else {
    openEncryptedFrame(connection, session, frame);
  }
}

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
    std::lock_guard guard(lock_);
    payload = payload_;
    hostKey = hostKey_;
    tokenConsumed = tokenConsumed_;
  }

  Bytes secret;
  bool isNewPairing = false;
  try {
    if (request->hostID != payload.hostID) throw Error<PairingError>(PairingError::hostMismatch);
    if (request->clientPublicKey.size() != 32) throw Error<PairingError>(PairingError::invalidPublicKey);
    if (request->clientNonce.size() != 32) throw Error<PairingError>(PairingError::invalidToken);

    auto proofWith = [&](const Bytes& key) {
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

    Bytes serverNonce = SecureRandom::data(32);
    Bytes salt = PairingAuthentication::sessionSalt(secret, request->clientNonce, serverNonce);
    SessionKeys keys = SessionKeys::derive(*hostKey, request->clientPublicKey, salt, PeerRole::host);
    auto session = std::make_shared<SecureSession>(keys);
    Bytes reply = ProtocolCoding::encode(HandshakeMessage::accepted(PairingAccepted{payload.hostID, keys.sessionID, serverNonce}));

    std::shared_ptr<LANConnection> current;
    {
      std::lock_guard guard(lock_);
      if (connection_ != connection) return;  // replaced while we worked
      secureSession_ = session;
      pendingClientName_ = request->clientName;
      pendingClientID_ = request->clientID;
      pendingClientPublicKey_ = request->clientPublicKey;
      pendingIsNewPairing_ = isNewPairing;
      pendingReconnectSecret_ = secret;
      current = connection_;
    }
    // From here on the peer is authenticated; sealed frames may be as large as any frame.
    connection->setMaximumFrameLength(FrameCodec::maximumFrameLength);
    if (current) current->send(std::move(reply));
  } catch (const std::exception&) {
    sendRejected(connection, rejectedText);
  }
}

void HostRuntime::openEncryptedFrame(const std::shared_ptr<LANConnection>& connection,
                                     const std::shared_ptr<SecureSession>& session, const Bytes& frame) {
  WireMessage message;
  try {
    auto envelope = ProtocolCoding::decode<SecureEnvelope>(frame);
    Bytes plaintext = session->open(envelope);
    message = ProtocolCoding::decode<WireMessage>(plaintext);
  } catch (const Error<SecureSessionError>& e) {
    status("Rejected invalid encrypted message");
    // Out of room to remember nonces: only a new handshake can go on safely.
    if (e.value() == SecureSessionError::nonceHistoryFull) connection->cancel();
    return;
  } catch (const std::exception&) {
    status("Rejected invalid encrypted message");
    return;
  }
  try {
    handleWireMessage(message);
  } catch (const std::exception&) {
    status("Rejected invalid encrypted message");
  }
}

void HostRuntime::handleWireMessage(const WireMessage& message) {
  switch (message.kind) {
    case WireMessageKind::ping: handlePing(); break;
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
    default: break;
  }
}

void HostRuntime::handlePing() {
  std::optional<UUID> clientID;
  std::optional<std::string> clientName;
  std::optional<Bytes> clientPublicKey;
  std::optional<Bytes> secret;
  bool isNewPairing;
  {
    std::lock_guard guard(lock_);
    clientID = pendingClientID_;
    clientName = pendingClientName_;
    clientPublicKey = pendingClientPublicKey_;
    isNewPairing = pendingIsNewPairing_;
    secret = pendingReconnectSecret_;
  }
  if (isNewPairing && clientID && clientName && clientPublicKey) {
    Bytes reconnectSecret = SecureRandom::data(32);
    Date now = clock_->now();
    savePairedClient(PairedClient{*clientID, *clientName, *clientPublicKey, reconnectSecret, now});
    {
      std::lock_guard guard(lock_);
      pendingIsNewPairing_ = false;
      pendingReconnectSecret_ = reconnectSecret;
      tokenConsumed_ = true;
    }
    secret = reconnectSecret;
    sendSecure(WireMessage::make(WireMessageKind::pairingCredential,
                                 PairingCredential{*clientID, reconnectSecret, now}, *clock_));
  }
  sendSecure(WireMessage::withRawPayload(WireMessageKind::pong, {}, *clock_));
  activatePairedClient(clientID, clientName, secret);
}

void HostRuntime::activatePairedClient(const std::optional<UUID>& clientID,
                                       const std::optional<std::string>& clientName,
                                       const std::optional<Bytes>& secret) {
  UUID hostID;
  {
    std::lock_guard guard(lock_);
    if (pendingInternetActivated_) return;
    pendingInternetActivated_ = true;
    hostID = payload_.hostID;
  }
  if (clientName)
    if (auto callback = onPaired) callback(*clientName);
  if (clientID) {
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

bool HostRuntime::sendSecure(const WireMessage& message) {
  std::shared_ptr<SecureSession> session;
  std::shared_ptr<LANConnection> connection;
  {
    std::lock_guard guard(lock_);
    session = secureSession_;
    connection = connection_;
  }
  if (!session || !connection) return false;
  Bytes plaintext = ProtocolCoding::encode(message);
  std::lock_guard sending(sendLock_);
  Bytes envelope = ProtocolCoding::encode(session->seal(plaintext));
  connection->send(std::move(envelope));
  return true;
}

void HostRuntime::sendVideo(const VideoPacket& packet) {
  WireMessage message;
  try {
    message = WireMessage::make(WireMessageKind::video, packet, *clock_);
  } catch (const std::exception&) {
    return;
  }
  std::uint64_t epoch;
  {
    std::lock_guard guard(lock_);
    epoch = connectionEpoch_;
  }
  std::size_t size = message.payload.size();
  queuedVideoBytes_ += size;
  std::weak_ptr<HostRuntime> weak = shared_from_this();
  sendQueue_->async([weak, message = std::move(message), epoch, size, key = packet.isKeyFrame] {
    auto self = weak.lock();
    if (!self) return;
    self->queuedVideoBytes_ -= size;
    std::shared_ptr<LANConnection> connection;
    {
      std::lock_guard guard(self->lock_);
      if (self->connectionEpoch_ != epoch) return;  // handed over before the connection changed
      connection = self->connection_;
      // A slow link: keep latency bounded by skipping to the next key frame; replies
      // and other messages are never dropped.
      std::size_t backlog = (connection ? connection->pendingSendBytes() : 0) + self->queuedVideoBytes_.load();
      if (!key && (self->videoAwaitsKeyFrame_ || backlog > maximumVideoBacklogBytes)) {
        self->videoAwaitsKeyFrame_ = true;
        return;
      }
      if (key) self->videoAwaitsKeyFrame_ = false;
    }
    try {
      self->sendSecure(message);
    } catch (const std::exception&) {
      self->status("Secure video send failed");
    }
  });
}

void HostRuntime::sendUnchained(WireMessage message) {
  auto self = shared_from_this();
  sendQueue_->async([self, message = std::move(message)] {
    try {
      self->sendSecure(message);
    } catch (const std::exception&) {
      self->status("Secure send failed");
    }
  });
}

void HostRuntime::sendError(const std::string& text) {
  sendUnchained(WireMessage::withRawPayload(WireMessageKind::error, bytesFromString(text), *clock_));
}

void HostRuntime::sendPointerPosition(double x, double y) {
  WireMessage message;
  try {
    message = WireMessage::make(WireMessageKind::pointerPosition, RemotePointerPosition{x, y}, *clock_);
  } catch (const std::exception&) {
    return;  // no JSON form (a non-finite value): dropped
  }
  sendUnchained(std::move(message));
}

void HostRuntime::replacePairingPayload(PairingPayload payload, PairingKeyMaterial hostKey) {
  std::lock_guard guard(lock_);
  payload_ = std::move(payload);
  hostKey_ = std::move(hostKey);
  tokenConsumed_ = false;
}

std::optional<HostRuntime::PairedClient> HostRuntime::loadPairedClient(const UUID& id) {
  auto data = keychain_->load(pairedClientAccount(id));
  if (!data) return std::nullopt;
  return ProtocolCoding::decode<PairedClient>(*data);
}

void HostRuntime::savePairedClient(const PairedClient& client) {
  keychain_->save(ProtocolCoding::encode(client), pairedClientAccount(client.clientID));
  keychain_->save(bytesFromString(client.clientID.uuidString()), kPrimaryClientAccount);
}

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
