/*
 * Plays the phone's side of the LAN protocol: it connects, pairs, then exchanges encrypted
 * messages with the host. The connection's callbacks fill frames_ and the state flags under mutex_
 * and wake the waiting test through cv_. Call connect first, then pair, which creates the session
 * that seal, send and receive depend on.
 */
#include "tests/support/PhoneClient.hpp"

#include <stdexcept>

#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/protocol/PairingAuthentication.hpp"
#include "TessaryCore/protocol/SecureEnvelope.hpp"
#include "TessaryCore/protocol/SessionKeys.hpp"

namespace tessary::test {

PhoneClient::PhoneClient(LANEndpoint endpoint, UUID clientID, std::string name)
    : endpoint_(std::move(endpoint)), clientID_(clientID), name_(std::move(name)) {}

PhoneClient::~PhoneClient() { close(); }

bool PhoneClient::connect(std::chrono::milliseconds timeout) {
  connection_ = LANConnection::connecting(endpoint_);
  // Both callbacks are attached before start, so no early frame or state change is missed.
  connection_->onFrame = [this](Bytes frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    cv_.notify_all();
  };
  connection_->onStateChange = [this](const LANConnectionState& state) {
    std::lock_guard guard(mutex_);
    if (state.kind == LANConnectionState::Kind::ready) ready_ = true;
    if (state.kind == LANConnectionState::Kind::cancelled || state.kind == LANConnectionState::Kind::failed)
      closed_ = true;
    cv_.notify_all();
  };
  connection_->start();
  std::unique_lock lock(mutex_);
  // A refused or failed connection also ends the wait, so the caller gets false at once instead of
  // after the full timeout.
  return cv_.wait_for(lock, timeout, [&] { return ready_ || closed_; }) && ready_;
}

void PhoneClient::pauseReading() {
  if (connection_) connection_->setReceivingPaused(true);
}

void PhoneClient::resumeReading() {
  if (connection_) connection_->setReceivingPaused(false);
}

void PhoneClient::close() {
  if (connection_) {
    // Cancelling comes before detaching, because waitClosed relies on onStateChange to set
    // closed_. The reset at the end makes a second close, such as the destructor's, do nothing.
    connection_->cancel();
    waitClosed(std::chrono::milliseconds(2000));
    // The callbacks point at this object: detach them before it goes.
    connection_->sync([&] {
      connection_->onFrame = nullptr;
      connection_->onStateChange = nullptr;
    });
    connection_.reset();
  }
}

bool PhoneClient::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

PairingRequest PhoneClient::makeRequest(const UUID& hostID, const Bytes& secret, const Bytes& nonce) const {
  // The proof covers the same IDs, public key and nonce that the request carries, so a change to
  // one must be made in both places.
  return PairingRequest{hostID,
                        clientID_,
                        name_,
                        key_.publicKeyData(),
                        nonce,
                        PairingAuthentication::proof(secret, hostID, clientID_, key_.publicKeyData(), nonce)};
}

std::optional<HandshakeMessage> PhoneClient::pair(const UUID& hostID, const Bytes& hostPublicKey, const Bytes& secret,
                                                  std::chrono::milliseconds timeout) {
  Bytes nonce = SecureRandom::data(32);
  lastRequestFrame_ = ProtocolCoding::encode(HandshakeMessage::request(makeRequest(hostID, secret, nonce)));
  sendFrame(lastRequestFrame_);
  // The oldest queued frame is taken as the answer, so frames from before must have been read.
  auto frame = nextFrame(timeout);
  if (!frame) return std::nullopt;
  auto answer = ProtocolCoding::decode<HandshakeMessage>(*frame);
  if (auto accepted = answer.asAccepted()) {
    // The salt needs the very nonce sent in the request, together with the host's own, for both
    // sides to derive the same keys. An answer other than accepted leaves the current session as
    // it was.
    Bytes salt = PairingAuthentication::sessionSalt(secret, nonce, accepted->serverNonce);
    auto keys = SessionKeys::derive(key_, hostPublicKey, salt, PeerRole::client);
    session_ = std::make_shared<SecureSession>(keys);
    sessionID_ = keys.sessionID;
    // Counters of the new session must not be compared with those of the previous one.
    lastCounter_.reset();
  }
  return answer;
}

void PhoneClient::sendFrame(Bytes payload) {
  if (connection_) connection_->send(std::move(payload));
}

std::optional<Bytes> PhoneClient::nextFrame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return !frames_.empty(); })) return std::nullopt;
  Bytes frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

SecureEnvelope PhoneClient::seal(const WireMessage& message) {
  if (!session_) throw std::logic_error("no secure session: pair first");
  return session_->seal(ProtocolCoding::encode(message));
}

void PhoneClient::send(const WireMessage& message) {
  // Without a session this silently sends nothing, while seal throws.
  if (session_) sendFrame(ProtocolCoding::encode(seal(message)));
}

std::optional<WireMessage> PhoneClient::receive(std::chrono::milliseconds timeout) {
  if (!session_) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  // Bounded: each round takes one frame off the connection.
  for (int i = 0; i < 1'000'000; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Once the deadline has passed the wait is clamped to zero, which still takes a frame that is
    // already queued.
    auto frame = nextFrame(std::max(left, std::chrono::milliseconds(0)));
    if (!frame) return std::nullopt;
    auto envelope = ProtocolCoding::decode<SecureEnvelope>(*frame);
    // With counters 5, 7, 6, 8, the 7 adds one gap, the 6 adds one inversion and is dropped, and
    // the 8 is delivered without a gap. A jump from 5 to 9 also counts as one gap, not three.
    if (lastCounter_ && envelope.counter <= *lastCounter_) {
      // A real phone refuses it as a replay: the message is lost.
      ++counterInversions_;
      continue;
    }
    if (lastCounter_ && envelope.counter > *lastCounter_ + 1) ++counterGaps_;
    lastCounter_ = envelope.counter;
    return ProtocolCoding::decode<WireMessage>(session_->open(envelope));
  }
  return std::nullopt;
}

std::optional<WireMessage> PhoneClient::receiveKind(WireMessageKind kind, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (int i = 0; i < 100000 && Clock::now() < deadline; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto message = receive(left);
    if (!message) return std::nullopt;
    // Messages of other kinds are consumed and lost, so a test should ask for kinds in the order
    // they arrive.
    if (message->kind == kind) return message;
  }
  return std::nullopt;
}

}  // namespace tessary::test
