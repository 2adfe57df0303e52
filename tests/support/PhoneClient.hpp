#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TessaryCore/lan/LANConnection.hpp"
#include "TessaryCore/protocol/HandshakeMessage.hpp"
#include "TessaryCore/protocol/PairingKeyMaterial.hpp"
#include "TessaryCore/protocol/SecureSession.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"

namespace tessary::test {

// The phone's side of the local road, built from the core library: connects, pairs
// with a token or a reconnect secret, then sends and receives sealed messages.
class PhoneClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds defaultTimeout{5000};

  explicit PhoneClient(LANEndpoint endpoint, UUID clientID = UUID::random(), std::string name = "Test iPhone");
  ~PhoneClient();

  bool connect(std::chrono::milliseconds timeout = defaultTimeout);
  void close();
  // True once the host closed the connection.
  bool waitClosed(std::chrono::milliseconds timeout = defaultTimeout);

  // Sends a pairing request proven with `secret` (the payload's token or a reconnect
  // secret) and waits for the answer; on "accepted" the secure session is set up.
  std::optional<HandshakeMessage> pair(const UUID& hostID, const Bytes& hostPublicKey, const Bytes& secret,
                                       std::chrono::milliseconds timeout = defaultTimeout);
  PairingRequest makeRequest(const UUID& hostID, const Bytes& secret, const Bytes& nonce) const;
  // The handshake frame the last pair() sent, as it crossed the network.
  const Bytes& lastRequestFrame() const { return lastRequestFrame_; }

  void sendFrame(Bytes payload);
  std::optional<Bytes> nextFrame(std::chrono::milliseconds timeout = defaultTimeout);

  // Seals and sends a message on the session.
  void send(const WireMessage& message);
  SecureEnvelope seal(const WireMessage& message);
  // Opens the next sealed frame; no value on timeout. A frame whose counter does not
  // rise is counted as an inversion and skipped, as a phone would refuse it.
  std::optional<WireMessage> receive(std::chrono::milliseconds timeout = defaultTimeout);
  // The next message of `kind`, skipping others (video, pointer positions) in between.
  std::optional<WireMessage> receiveKind(WireMessageKind kind, std::chrono::milliseconds timeout = defaultTimeout);

  // While paused nothing more is read from the socket and the host's sends back up,
  // as on a slow link.
  void pauseReading();
  void resumeReading();

  const UUID& clientID() const { return clientID_; }
  PairingKeyMaterial& key() { return key_; }
  void setKey(PairingKeyMaterial key) { key_ = std::move(key); }
  const Bytes& sessionID() const { return sessionID_; }
  // Sealed frames of this session whose counter was not above the last one opened.
  std::size_t counterInversions() const { return counterInversions_; }
  // Sealed frames of this session whose counter skipped numbers after the last one opened.
  std::size_t counterGaps() const { return counterGaps_; }

 private:
  LANEndpoint endpoint_;
  UUID clientID_;
  std::string name_;
  PairingKeyMaterial key_;
  std::shared_ptr<LANConnection> connection_;
  std::shared_ptr<SecureSession> session_;
  Bytes sessionID_;
  Bytes lastRequestFrame_;
  std::optional<std::uint64_t> lastCounter_;
  std::size_t counterInversions_ = 0;
  std::size_t counterGaps_ = 0;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Bytes> frames_;
  bool ready_ = false;
  bool closed_ = false;
};

}  // namespace tessary::test
