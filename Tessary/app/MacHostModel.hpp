#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessary/agent/CodexAppServerController.hpp"
#include "Tessary/app/ExpiryTimer.hpp"
#include "Tessary/app/MacAvailabilityController.hpp"
#include "Tessary/app/QtMainQueue.hpp"
#include "Tessary/session/CaptureProfile.hpp"
#include "Tessary/session/DesktopRoad.hpp"
#include "Tessary/session/HostRuntime.hpp"
#include "Tessary/session/MacInputController.hpp"
#include "Tessary/session/ScreenCaptureController.hpp"
#include "platform/capture/X11ScreenGrabber.hpp"
#include "TessaryCore/agent/AgentAttentionEvent.hpp"
#include "TessaryCore/agent/CloudAgentAttentionStore.hpp"
#include "TessaryCore/foundation/SerialQueue.hpp"
#include "TessaryCore/foundation/SettingsStore.hpp"
#include "TessaryCore/foundation/Workspace.hpp"
#include "TessaryCore/icloud/CloudDatabase.hpp"
#include "TessaryCore/icloud/CloudDeviceDirectory.hpp"
#include "TessaryCore/internet/SignalingCredential.hpp"
#include "TessaryCore/internet/WebRTCChannelKind.hpp"
#include "TessaryCore/internet/WebRTCConnectionMetrics.hpp"
#include "TessaryCore/protocol/KeychainStore.hpp"
#include "TessaryCore/protocol/PairingKeyMaterial.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"

namespace tessary {

class InternetPeerSession;
class PortalRemoteDesktopSession;
class URLSession;
class WebRTCStack;
struct ICEConfigurationPayload;
enum class InternetPeerSessionState;

// The hub of the host application: owns every long-lived component, wires their
// callbacks to itself and turns what they report into the status the window shows.
// Main thread only; each published value has a getter and a change signal emitted
// only when the value changes.
class MacHostModel final : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* hostService = "tessary.host.direct";
  static constexpr const char* legacyServices[] = {"tessary.client.mac-host", "tessary.host"};
  static constexpr double pairingPayloadLifetime = 600;
  static constexpr std::chrono::seconds registrationPeriod{480};
  static constexpr double payloadRefreshMargin = 120;
  // The code on screen is renewed this long after it was issued, before any phone could
  // find it expired, whether or not the directory is in use.
  static constexpr std::chrono::seconds pairingRenewalDelay{480};
  static constexpr std::chrono::seconds pairingRenewalRetry{30};
  static constexpr const char* companionBundleIdentifier = "tessary.client";
  // Test services only: the folder of a local SQLite cloud store standing in for a backend.
  static constexpr const char* testCloudStoreVariable = "TESSARY_TEST_CLOUD_STORE";
  static constexpr const char* accessibilitySettingsURL =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  static constexpr const char* screenCaptureSettingsURL =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

  static CaptureProfile localProfile() { return {1920, 1080, 30, 6'000'000, 60}; }
  static CaptureProfile testProfile() { return {1280, 720, 30, 3'000'000, 60}; }

  // What keeps the keychain from holding the identity (see keychainProblem()).
  enum class KeychainProblem { noSessionBus, noSecretService, locked, unavailable, fileStore };

  struct Dependencies {
    std::vector<std::string> arguments;
    std::shared_ptr<SettingsStore> settings;
    // The keychain of one service; the same backend for every service.
    std::function<std::shared_ptr<KeychainStore>(const std::string& service)> keychain;
    std::shared_ptr<ServiceAdvertiser> advertiser;  // null: no DNS-SD
    std::uint16_t port = BonjourHostServer::port;
    CloudContainerFactory cloudContainers;  // null: no cloud backend, no container counts as configured
    std::shared_ptr<Workspace> workspace;    // running applications, URLs
    std::string displayName;                // X display; empty: $DISPLAY
    // The road to the screen and input; none: chosen from the environment at creation.
    std::optional<DesktopRoad> desktopRoad;
    std::optional<std::string> portalBusAddress;  // the portal road's session bus; none: $DBUS_SESSION_BUS_ADDRESS
    std::string computerName;               // empty: the system's host name
    MacAvailabilityController::Dependencies availability;
    std::unique_ptr<ExpiryTimer> registrationTimer;  // null: a BootTimeTimer
    std::unique_ptr<ExpiryTimer> pairingRenewalTimer;  // null: a BootTimeTimer
    const Clock* clock = &Clock::system();
    // The Internet road: the WebRTC stack its sessions use (null: no Internet road) and
    // the environment the relay address may come from (null: the process environment).
    std::shared_ptr<WebRTCStack> webRTCStack;
    std::function<std::shared_ptr<WebRTCStack>()> makeWebRTCStack;  // when webRTCStack is null
    std::function<std::optional<std::string>(const char* name)> environment;
    std::shared_ptr<URLSession> urlSession;  // null: the process's shared session
    // Says what is missing when a keychain operation failed with the status (a
    // KeychainStatus, none for other failures); null: no diagnosis.
    std::function<std::optional<KeychainProblem>(std::optional<std::int64_t> status)> diagnoseKeychain;

    // The real services of this machine.
    static Dependencies system(std::vector<std::string> arguments, std::shared_ptr<SettingsStore> settings);
  };

  explicit MacHostModel(Dependencies dependencies, QObject* parent = nullptr);
  ~MacHostModel() override;

  // Published values.
  const std::optional<PairingPayload>& pairingPayload() const { return pairingPayload_; }
  const std::string& listenerStatus() const { return listenerStatus_; }
  const std::optional<std::string>& pairedClientName() const { return pairedClientName_; }
  bool isStreaming() const { return isStreaming_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  bool screenPermissionGranted() const { return screenPermissionGranted_; }
  // Why the screen cannot be captured, when the last check could tell; none while it can
  // (or while the cause is not known).
  const std::optional<X11ScreenGrabber::Availability>& screenCaptureProblem() const { return screenCaptureProblem_; }
  bool accessibilityPermissionGranted() const { return accessibilityPermissionGranted_; }
  std::int64_t sentVideoPacketCount() const { return sentVideoPacketCount_; }
  std::int64_t receivedInputEventCount() const { return receivedInputEventCount_; }
  const std::string& internetStatus() const { return internetStatus_; }
  const std::string& internetDetail() const { return internetDetail_; }
  const std::optional<WebRTCConnectionMetrics>& internetMetrics() const { return internetMetrics_; }
  const std::string& deviceDirectoryStatus() const { return deviceDirectoryStatus_; }
  bool automaticPairingReady() const { return automaticPairingReady_; }
  const std::string& agentNotificationStatus() const { return agentNotificationStatus_; }
  // Which road reaches the screen and input, or why it cannot (an English key: one of
  // the road texts below, else the reason nothing can run).
  const std::string& desktopRoadStatus() const { return desktopRoadStatus_; }
  DesktopRoad desktopRoad() const { return desktopRoad_; }

  // Whether phones can reach the local-network listener. Until it listens no pairing code
  // is worth showing; after a failure it binds again by itself, waiting longer each time.
  enum class ListenerReadiness { starting, listening, notListening };
  ListenerReadiness listenerReadiness() const { return listenerReadiness_; }
  // The system's description of why the listener is not listening, none otherwise.
  const std::optional<std::string>& listenerProblem() const { return listenerProblem_; }
  static constexpr std::chrono::milliseconds firstListenerRetry{500};
  static constexpr std::chrono::milliseconds longestListenerRetry{4000};
  // Why phones cannot find this computer by name (DNS-SD), none while they can.
  const std::optional<std::string>& advertiserProblem() const { return advertiserProblem_; }
  // What keeps the keychain from holding the identity, none while it works: this run's
  // identity and pairings are then gone at the next start.
  const std::optional<KeychainProblem>& keychainProblem() const { return keychainProblem_; }
  // The sentence (a key of the texts) that names the problem.
  static std::string_view keychainProblemText(KeychainProblem problem);

  const std::string& macDisplayName() const { return macDisplayName_; }
  bool isDesignPreview() const { return designPreview_; }
  const UUID& hostID() const { return hostID_; }
  // The local-network port actually listened on, 0 before the listener is ready.
  std::uint16_t localNetworkPort() const { return runtime_ ? runtime_->listeningPort() : 0; }

  MacAvailabilityController* availabilityController() const { return availabilityController_.get(); }
  CodexAppServerController* codexController() const { return codexController_.get(); }
  ScreenCaptureController& captureController() const { return *captureController_; }
  SettingsStore& settings() const { return *deps_.settings; }

  // The window's error alert clears the error when dismissed.
  void setLastError(std::optional<std::string> error);
  // The window stores the answer of its screen-capture request; a refusal reads the cause.
  void setScreenPermissionGranted(bool granted);
  // Lets view tests show permission states a design preview never has.
  void setPermissionsForTesting(bool screen, bool accessibility);

  // Operations offered to the interface.
  void refreshPairingPayload(bool republish);
  void toggleTestScreenSharing();
  void requestAccessibilityPermission();
  void openPrivacySettings(bool accessibility);
  void refreshPermissions();
  // The Screen Recording card's request: whether the screen may be captured now. On the
  // portal road this asks the desktop's consent (once answered, the flags follow).
  bool requestScreenCaptureAccess();
  // The longest wait for the window before the launch's consent is asked: a dialog asked
  // for before the window maps opens under it, and a loaded desktop can take seconds.
  static constexpr std::chrono::milliseconds portalConsentDelay{10000};

  // The Internet road (MacHostModelInternet.cpp).
  static constexpr const char* relayBaseURLEnvironment = "TESSARY_RELAY_BASE_URL";
  static constexpr double accessibilityErrorInterval = 5.0;
  static constexpr double mailboxPollInterval = 0.75;
  // The phone's data-channel messages waiting for the main thread at most.
  static constexpr int maximumPendingInternetMessages = 256;
  // What one phone's messages may cost: per channel at most this many a second (a phone
  // sends its pointer moves at the display's rate), in bursts of at most
  // internetMessageBurst; the rest is dropped on arrival, before any of it is injected.
  static constexpr int internetMessagesPerSecond = 120;
  static constexpr int internetMessageBurst = 120;
  static constexpr const char* accessibilityRequiredText = "Accessibility permission is required on the Mac.";
  // Throws away any earlier session and builds a new one for `credential`.
  void prepareInternet(const SignalingCredential& credential);
  // The relay service's base address ("https" with a host), or none.
  std::optional<std::string> relayBaseURL() const;
  // The one-server STUN configuration used when the relay's list cannot be had.
  ICEConfigurationPayload defaultICEConfiguration() const;
  static CaptureProfile internetStreamProfile(const std::optional<WebRTCConnectionMetrics>& metrics);
  const std::shared_ptr<InternetPeerSession>& internetSession() const { return internetSession_; }

 signals:
  void pairingPayloadChanged();
  void listenerStatusChanged();
  void pairedClientNameChanged();
  void isStreamingChanged();
  void lastErrorChanged();
  void screenPermissionGrantedChanged();
  void screenCaptureProblemChanged();
  void accessibilityPermissionGrantedChanged();
  void sentVideoPacketCountChanged();
  void receivedInputEventCountChanged();
  void internetStatusChanged();
  void internetDetailChanged();
  void internetMetricsChanged();
  void deviceDirectoryStatusChanged();
  void automaticPairingReadyChanged();
  void agentNotificationStatusChanged();
  void listenerReadinessChanged();
  void advertiserProblemChanged();
  void keychainProblemChanged();
  void desktopRoadStatusChanged();

 private:
  void applyDesignPreview();
  void migrateLegacyKeychain();
  void loadIdentity();
  void startHost();

  // The companion client app must not run beside the host.
  void installClientLaunchObserver();
  void terminateRunningClientApps(std::function<void()> then);

  // Local session callbacks and stream control.
  void applyListenerStatus(const std::string& text);
  void setListenerReadiness(ListenerReadiness readiness, std::optional<std::string> problem);
  void scheduleListenerRetry();
  void applyPairedClient(const std::string& name);
  void handleStartStream();
  void handleRefreshStream();
  void handleStopStream();
  void handleLANInput(const RemoteInputEvent& event);
  void handleEncodedPacket(const VideoPacket& packet);
  void handleConnectionEnded(HostRuntime::ConnectionEnd end);
  void sendPointerPositionIfAny();
  MacInputController::PositionCallback pointerPositionSender() const;
  void startStreaming(const CaptureProfile& profile, bool restart);
  void hideApplicationSoon();
  // The portal road: the flags and the road's status follow the session.
  void applyPortalStatus();
  // Runs `task` on the main thread unless the model is gone by then; callable from any
  // thread (QPointer is not).
  void postFromAnyThread(std::function<void(MacHostModel&)> task);

  // Agent notices (MacHostModelAgent.cpp).
  void installAgentNotifications();
  void handleCodexAttention(const Bytes& line);
  void sendAgentNotification(const AgentAttentionEvent& event);
  void publishAgentEvent(AgentAttentionEvent event, std::shared_ptr<CloudAgentAttentionStore> store);
  void setAgentNotificationStatus(std::string status);

  // iCloud registration.
  void publishCloudRegistration();
  void handleAvailabilityChange();
  void startCloudRegistration();
  void registrationPass();
  void schedulePairingRenewal(std::chrono::seconds delay);

  // Internet road.
  struct InternetBootstrap;
  void bootstrapInternet(const SignalingCredential& credential, const UUID& generation,
                         const std::shared_ptr<InternetBootstrap>& task);
  void continueBootstrap(const SignalingCredential& credential, const UUID& generation,
                         const std::shared_ptr<InternetBootstrap>& task, bool fetched,
                         std::optional<ICEConfigurationPayload> configuration);
  void useDefaultICEConfiguration(const SignalingCredential& credential, const UUID& generation,
                                  const std::shared_ptr<InternetBootstrap>& task);
  void startInternetSession(const SignalingCredential& credential, const ICEConfigurationPayload& iceConfiguration);
  void applyInternetState(InternetPeerSessionState state);
  void applyInternetDiagnostic(const std::string& text);
  void routeInternetData(const Bytes& data, WebRTCChannelKind channel);
  void handleControlMessage(const Bytes& data);
  void handleRealtimeInput(const Bytes& data);
  void handleInternetMetrics(const WebRTCConnectionMetrics& metrics);
  void reportAccessibilityRequired();
  void sendInternet(const WireMessage& message, WebRTCChannelKind channel);
  void sendInternetPointerPosition(WebRTCChannelKind channel);
  // Injects on the input queue, never on the main thread; the answer (the pointer's
  // position, or the accessibility error) goes back to the phone from here.
  void injectInternetInput(const RemoteInputEvent& event, WebRTCChannelKind replyChannel);
  void stopInternetSession();
  // The Internet phone is gone: its capture stops unless the local phone still streams.
  void endInternetStream();
  // At release: cancels the bootstrap and stops the session.
  void shutDownInternet();
  // Runs `task` on the main thread only while the model exists and `generation` is still
  // the current one: a replaced session never injects input or changes the status.
  static void postInternet(const QPointer<MacHostModel>& weak, const UUID& generation,
                           std::function<void(MacHostModel&)> task);

  // Posts `task` to the main thread; it runs only while the model exists. postTo may be
  // called from any thread.
  static void postTo(const QPointer<MacHostModel>& weak, std::function<void(MacHostModel&)> task);
  void onMain(std::function<void(MacHostModel&)> task);

  template <class T>
  void publish(T& field, T value, void (MacHostModel::*changed)()) {
    if (field == value) return;
    field = std::move(value);
    emit(this->*changed)();
  }

  Dependencies deps_;
  QtMainQueue mainQueue_;
  bool designPreview_ = false;

  std::optional<PairingPayload> pairingPayload_;
  std::string listenerStatus_ = "Starting";
  std::optional<std::string> pairedClientName_;
  bool isStreaming_ = false;
  std::optional<std::string> lastError_;
  bool screenPermissionGranted_ = false;
  std::optional<X11ScreenGrabber::Availability> screenCaptureProblem_;
  // Publishes the display check: granted when available, else the cause.
  void applyScreenCaptureAvailability(X11ScreenGrabber::Availability availability);
  bool accessibilityPermissionGranted_ = false;
  std::int64_t sentVideoPacketCount_ = 0;
  std::int64_t receivedInputEventCount_ = 0;
  std::string internetStatus_ = "Not configured";
  std::string internetDetail_;
  std::optional<WebRTCConnectionMetrics> internetMetrics_;
  std::string deviceDirectoryStatus_ = "Checking iCloud\u2026";
  bool automaticPairingReady_ = false;
  std::string agentNotificationStatus_ = "Ready to notify";
  std::string desktopRoadStatus_;
  DesktopRoad desktopRoad_ = DesktopRoad::x11;
  std::shared_ptr<bool> pipeWireMissingFlag_;
  bool portalAsked_ = false;  // the launch's consent was asked
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);  // reset first when the model goes
  const std::weak_ptr<int> lifetimeWatch_ = lifetime_;         // read from any thread  // the portal road's last run found no PipeWire

  ListenerReadiness listenerReadiness_ = ListenerReadiness::starting;
  std::optional<std::string> listenerProblem_;
  std::optional<std::string> advertiserProblem_;
  std::optional<KeychainProblem> keychainProblem_;
  QTimer listenerRetry_;
  std::chrono::milliseconds nextListenerRetry_ = firstListenerRetry;
  // The directory registration ran when the listener failed: it runs again once it listens.
  bool resumeRegistration_ = false;

  std::string macDisplayName_;
  std::shared_ptr<PortalRemoteDesktopSession> portalSession_;  // the portal road's one session
  std::shared_ptr<ScreenCaptureController> captureController_;
  std::unique_ptr<MacInputController> inputController_;
  std::unique_ptr<MacAvailabilityController> availabilityController_;
  std::unique_ptr<CodexAppServerController> codexController_;
  std::shared_ptr<KeychainStore> keychain_;
  UUID hostID_;
  PairingKeyMaterial hostKey_;
  std::shared_ptr<HostRuntime> runtime_;
  // The local phone asked for the stream: when it leaves, the capture stops unless an
  // Internet phone is connected.
  bool localStreamRequested_ = false;
  // The same for the Internet phone: when its session ends, the capture stops unless the
  // local phone streams.
  bool internetStreamRequested_ = false;
  Bytes pairingToken_;
  std::shared_ptr<CloudDeviceDirectory> cloudDeviceDirectory_;
  // Directory calls block (with their retries): they run here, off the main thread.
  std::shared_ptr<SerialQueue> cloudQueue_;
  // Attention records are saved here, off the main thread, one at a time.
  std::shared_ptr<SerialQueue> agentNoticeQueue_;
  std::unique_ptr<ExpiryTimer> registrationTimer_;
  std::unique_ptr<ExpiryTimer> pairingRenewalTimer_;
  bool registrationRunning_ = false;
  QTimer availabilityDebounce_;
  std::unique_ptr<WorkspaceObservation> legacyApplicationObserver_;
  std::vector<QMetaObject::Connection> connections_;

  // Internet road.
  std::shared_ptr<InternetPeerSession> internetSession_;
  std::shared_ptr<InternetBootstrap> internetBootstrapTask_;
  UUID internetGeneration_ = UUID::random();
  std::optional<Date> lastAccessibilityErrorSentAt_;
};

}  // namespace tessary
