#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/SerialQueue.hpp"
#include "TessaryCore/internet/SignalingCredential.hpp"
#include "TessaryCore/lan/BonjourHostServer.hpp"
#include "TessaryCore/protocol/HandshakeMessage.hpp"
#include "TessaryCore/protocol/KeychainStore.hpp"
#include "TessaryCore/protocol/PairingKeyMaterial.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"
#include "TessaryCore/protocol/RemoteInputEvent.hpp"
#include "TessaryCore/protocol/SecureSession.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"

namespace tessary {

// The host side of the local-network link: the advertised listener, at most one phone
// connection with its secure session, the pairing handshake and the paired phones kept
// in the keychain.
//
// Frames of one connection are handled strictly in arrival order on that connection's
// queue, and every sealed send takes its counter and its place on the connection under
// one lock, so counters leave in the order they were assigned and no genuine message is
// refused for being overtaken.
class HostRuntime : public std::enable_shared_from_this<HostRuntime> {
 public:
  struct PairedClient {
    UUID clientID;
    std::string clientName;
    Bytes clientPublicKey;
    Bytes reconnectSecret;
    Date pairedAt;

    bool operator==(const PairedClient&) const = default;
    void encode(coding::ObjectEncoder& out) const;
    static PairedClient decode(const coding::ObjectDecoder& in);
  };

  // Handshake frames come from a peer not yet authenticated: they are kept small.
  static constexpr std::uint32_t maximumHandshakeFrameLength = 64 * 1024;
  // Video waiting to be written beyond this is thinned to key frames.
  static constexpr std::size_t maximumVideoBacklogBytes = 4 * 1024 * 1024;

  static constexpr const char* rejectedText = "Pairing request was rejected.";
  static constexpr const char* alreadyUsedText = "Pairing code was already used.";

  struct Options {
    std::shared_ptr<ServiceAdvertiser> advertiser;  // null: no DNS-SD
    std::uint16_t port = BonjourHostServer::port;
    const Clock* clock = &Clock::system();
  };

  static std::shared_ptr<HostRuntime> make(PairingPayload payload, PairingKeyMaterial hostKey,
                                           std::shared_ptr<KeychainStore> keychain, Options options);

  // Set once, before start(). Called on the runtime's threads.
  std::function<void(const std::string&)> onStatus;
  std::function<void(const std::string&)> onPaired;
  std::function<void()> onStartStream;
  std::function<void()> onRefreshStream;
  std::function<void()> onStopStream;
  std::function<void(const RemoteInputEvent&)> onInput;
  std::function<void(const SignalingCredential&)> onInternetCredential;
  // The current phone connection ended (closed, failed or replaced): what it held down
  // must be let go.
  std::function<void()> onConnectionEnded;

  void start();
  void replacePairingPayload(PairingPayload payload, PairingKeyMaterial hostKey);
  std::optional<SignalingCredential> primarySignalingCredential();

  // Any thread; none blocks on the network.
  void sendVideo(const VideoPacket& packet);
  void sendError(const std::string& text);
  void sendPointerPosition(double x, double y);

  std::uint16_t listeningPort() const { return server_->boundPort(); }

 private:
  HostRuntime(PairingPayload payload, PairingKeyMaterial hostKey, std::shared_ptr<KeychainStore> keychain,
              Options options);

  void accept(const std::shared_ptr<LANConnection>& connection);
  void reportListenerState(const LANListenerState& state);
  void reportConnectionState(const std::shared_ptr<LANConnection>& connection, const LANConnectionState& state);
  void handleFrame(const std::shared_ptr<LANConnection>& connection, Bytes frame);
  void handleHandshake(const std::shared_ptr<LANConnection>& connection, const Bytes& frame);
  void sendRejected(const std::shared_ptr<LANConnection>& connection, const std::string& text);
  void openEncryptedFrame(const std::shared_ptr<LANConnection>& connection,
                          const std::shared_ptr<SecureSession>& session, const Bytes& frame);
  void handleWireMessage(const WireMessage& message);
  void handlePing();
  void activatePairedClient(const std::optional<UUID>& clientID, const std::optional<std::string>& clientName,
                            const std::optional<Bytes>& secret);
  // Seals and hands the message to the current connection; false when there is none.
  // Throws for encoding and sealing failures.
  bool sendSecure(const WireMessage& message);
  // Error texts and pointer positions: sealed in their own turn, not chained to video.
  void sendUnchained(WireMessage message);
  void status(const std::string& text);

  std::optional<PairedClient> loadPairedClient(const UUID& id);
  void savePairedClient(const PairedClient& client);

  std::shared_ptr<BonjourHostServer> server_;
  std::shared_ptr<KeychainStore> keychain_;
  const Clock* clock_;
  // Video, error texts and pointer positions are sealed here, off the caller's thread.
  std::shared_ptr<SerialQueue> sendQueue_;

  std::mutex lock_;  // guards everything below
  PairingPayload payload_;
  PairingKeyMaterial hostKey_;
  std::shared_ptr<LANConnection> connection_;
  std::shared_ptr<SecureSession> secureSession_;
  std::optional<std::string> pendingClientName_;
  std::optional<UUID> pendingClientID_;
  std::optional<Bytes> pendingClientPublicKey_;
  std::optional<Bytes> pendingReconnectSecret_;
  bool pendingIsNewPairing_ = false;
  bool pendingInternetActivated_ = false;
  bool tokenConsumed_ = false;
  std::uint64_t connectionEpoch_ = 0;  // a replaced connection's queued video is dropped
  bool videoAwaitsKeyFrame_ = false;

  std::mutex sendLock_;  // seal and hand to the connection in one step
  std::atomic<std::size_t> queuedVideoBytes_{0};
};

}  // namespace tessary
