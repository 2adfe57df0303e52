#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Tessary/session/FairSlots.hpp"
#include "Tessary/session/MemoryTrimmer.hpp"
#include "Tessary/session/RecentNonces.hpp"
#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/SerialQueue.hpp"
#include "TessaryCore/internet/SignalingCredential.hpp"
#include "TessaryCore/lan/BonjourHostServer.hpp"
#include "TessaryCore/lan/ScheduledSender.hpp"
#include "TessaryCore/protocol/HandshakeMessage.hpp"
#include "TessaryCore/protocol/KeychainStore.hpp"
#include "TessaryCore/protocol/PairingKeyMaterial.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"
#include "TessaryCore/protocol/RemoteInputEvent.hpp"
#include "TessaryCore/protocol/SecureSession.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"

namespace tessary {

// The host side of the local-network link: the advertised listener, the phone's
// connection with its secure session, the connections still in their handshake, the
// pairing handshake and the paired phones kept in the keychain.
//
// A handshake request crosses the network in the clear and can be replayed, so an
// answer "accepted" proves nothing about the peer. A new connection therefore takes the
// phone's place only once the first sealed message it sends opens under the new keys,
// which only the holder of the secret can derive; until then the phone's connection goes
// on untouched. Connections in their handshake, and accepted ones awaiting that first
// message, wait in bounded sets shared fairly among the addresses they come from, each
// closed when it takes too long or sends too much. A request whose client nonce was seen
// before is refused. Frames of one connection are handled strictly in arrival order on
// that connection's queue. Sealed sends wait in the connection's ScheduledSender, replies
// ahead of video, and take their counter only as they go to the socket, so counters
// leave in order whatever thread sends.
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
  // Connections whose handshake is not accepted yet: at most this many in all and per
  // remote address (FairSlots), each for at most the handshake timeout, with at most this
  // many reply bytes left unread and a small receive buffer.
  static constexpr std::size_t maximumPendingConnections = 256;
  static constexpr std::size_t maximumPendingConnectionsPerAddress = 4;
  static constexpr std::chrono::seconds defaultHandshakeTimeout{20};
  static constexpr std::size_t maximumPendingReplyBytes = 64 * 1024;
  static constexpr std::size_t pendingReceiveLength = 1024;
  // Accepted connections whose first sealed message has not opened yet: two per address,
  // each for at most the confirmation timeout, with frames up to this length. Only a
  // request never seen before gets this far, so filling them takes many captured requests
  // as well as many addresses.
  static constexpr std::size_t maximumUnconfirmedConnections = 64;
  static constexpr std::size_t maximumUnconfirmedConnectionsPerAddress = 2;
  static constexpr std::chrono::seconds defaultConfirmationTimeout{10};
  static constexpr std::uint32_t maximumUnconfirmedFrameLength = 256 * 1024;
  // Client nonces of past handshakes that are refused when they come again.
  static constexpr std::size_t rememberedClientNonces = 4096;
  // The phone's connection: video that cannot leave within the wait, or past the bytes
  // bound, is dropped up to the next key frame; replies alone past the hard cap close it.
  static constexpr std::size_t maximumVideoBacklogBytes = 4 * 1024 * 1024;
  static constexpr std::size_t maximumReplyBacklogBytes = 1024 * 1024;
  static constexpr std::chrono::milliseconds maximumVideoWait{250};
  // The kernel keeps room for a long path's bytes in flight but little unsent.
  static constexpr std::size_t socketSendBufferBytes = 256 * 1024;
  static constexpr std::size_t socketUnsentBytes = 8 * 1024;
  static constexpr std::int64_t defaultMaximumVideoBitrate = 6'000'000;

  // Why the phone's connection ended.
  enum class ConnectionEnd { closed, replacedBySamePhone, replacedByAnotherPhone };

  static constexpr const char* rejectedText = "Pairing request was rejected.";
  static constexpr const char* alreadyUsedText = "Pairing code was already used.";

  struct Options {
    std::shared_ptr<ServiceAdvertiser> advertiser;  // null: no DNS-SD
    std::uint16_t port = BonjourHostServer::port;
    const Clock* clock = &Clock::system();
    std::chrono::nanoseconds handshakeTimeout = defaultHandshakeTimeout;
    std::chrono::nanoseconds confirmationTimeout = defaultConfirmationTimeout;
    // How long after connections end the freed memory goes back to the system.
    std::chrono::nanoseconds memoryTrimDelay = std::chrono::seconds(1);
    // The local encoder's rate never goes above this.
    std::int64_t maximumVideoBitrate = defaultMaximumVideoBitrate;
  };

  static std::shared_ptr<HostRuntime> make(PairingPayload payload, PairingKeyMaterial hostKey,
                                           std::shared_ptr<KeychainStore> keychain, Options options);
  // Stops listening and closes every connection.
  ~HostRuntime();

  // Set once, before start(). Called on the runtime's threads.
  std::function<void(const std::string&)> onStatus;
  std::function<void(const std::string&)> onPaired;
  std::function<void()> onStartStream;
  std::function<void()> onRefreshStream;
  std::function<void()> onStopStream;
  std::function<void(const RemoteInputEvent&)> onInput;
  std::function<void(const SignalingCredential&)> onInternetCredential;
  // The phone's connection ended (closed, failed or replaced by a confirmed one): what
  // it held down must be let go. Not called for connections that never got confirmed.
  std::function<void(ConnectionEnd)> onConnectionEnded;
  // Video was dropped on a slow link: the stream needs a key frame to go on.
  std::function<void()> onVideoKeyFrameNeeded;
  // The bitrate the phone's connection carries; the maximum for a new connection.
  std::function<void(std::int64_t)> onVideoBitrate;

  void start();
  // Binds once more after the listener failed (a port held by another program); does
  // nothing while it listens.
  void listenAgain();
  void replacePairingPayload(PairingPayload payload, PairingKeyMaterial hostKey);
  std::optional<SignalingCredential> primarySignalingCredential();

  // Any thread; none blocks on the network.
  void sendVideo(const VideoPacket& packet);
  void sendError(const std::string& text);
  void sendPointerPosition(double x, double y);

  std::uint16_t listeningPort() const { return server_->boundPort(); }
  // Connections still in their handshake.
  std::size_t pendingConnectionCount();
  // Accepted connections whose first sealed message has not opened yet.
  std::size_t unconfirmedConnectionCount();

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
  void confirmConnection(const std::shared_ptr<LANConnection>& connection,
                         const std::shared_ptr<SecureSession>& session, const Bytes& frame);
  // Decodes and handles an opened message; a failure is reported as status.
  void dispatchOpened(const std::shared_ptr<SecureSession>& session, const Bytes& plaintext);
  void handleWireMessage(const std::shared_ptr<SecureSession>& session, const WireMessage& message);
  void handlePing(const std::shared_ptr<SecureSession>& session);
  void activatePairedClient(const std::optional<UUID>& clientID, const std::optional<std::string>& clientName,
                            const std::optional<Bytes>& secret);
  // Queues the message for sealing on the phone's connection; false when there is none,
  // or when `expected` is given and is no longer the current session. Throws for
  // encoding failures; a sealing failure reports `failure` as status.
  bool sendSecure(const WireMessage& message, const char* failure,
                  const std::shared_ptr<SecureSession>& expected = nullptr);
  bool sendSealed(Bytes plaintext, ScheduledSender::Kind kind, std::size_t mediaBytes, const char* failure,
                  const std::shared_ptr<SecureSession>& expected);
  std::shared_ptr<ScheduledSender> makeSender(const std::shared_ptr<LANConnection>& connection,
                                              const std::shared_ptr<SecureSession>& session);
  void sendOrReport(const WireMessage& message, const char* failure);
  void status(const std::string& text);

  std::optional<PairedClient> loadPairedClient(const UUID& id);
  void savePairedClient(const PairedClient& client);

  std::shared_ptr<BonjourHostServer> server_;
  std::shared_ptr<KeychainStore> keychain_;
  const Clock* clock_;
  std::chrono::nanoseconds handshakeTimeout_;
  std::int64_t maximumVideoBitrate_;

  // Taken before lock_ when both are needed: every change of the session that sealed
  // messages go out under happens under it.
  std::mutex sendLock_;

  // An accepted handshake whose connection has not proven itself yet.
  struct Unconfirmed {
    std::shared_ptr<SecureSession> session;
    std::string clientName;
    UUID clientID;
    Bytes clientPublicKey;
    Bytes secret;
    bool isNewPairing = false;
  };

  std::chrono::nanoseconds confirmationTimeout_;
  MemoryTrimmer memoryTrimmer_;

  std::mutex lock_;  // guards everything below
  PairingPayload payload_;
  PairingKeyMaterial hostKey_;
  FairSlots<std::shared_ptr<LANConnection>> pendingConnections_{maximumPendingConnections,
                                                                maximumPendingConnectionsPerAddress};
  FairSlots<std::shared_ptr<LANConnection>> unconfirmedConnections_{maximumUnconfirmedConnections,
                                                                    maximumUnconfirmedConnectionsPerAddress};
  std::unordered_map<const LANConnection*, Unconfirmed> unconfirmed_;
  RecentNonces clientNonces_{rememberedClientNonces};
  std::shared_ptr<LANConnection> connection_;  // the phone's: its first sealed message opened
  bool connectionEnded_ = false;               // connection_ closed or failed
  std::shared_ptr<SecureSession> secureSession_;
  std::shared_ptr<ScheduledSender> sender_;  // connection_'s, sealing under secureSession_
  std::optional<std::string> pendingClientName_;
  std::optional<UUID> pendingClientID_;
  std::optional<Bytes> pendingClientPublicKey_;
  std::optional<Bytes> pendingReconnectSecret_;
  bool pendingIsNewPairing_ = false;
  bool pendingInternetActivated_ = false;
  bool tokenConsumed_ = false;
};

}  // namespace tessary
