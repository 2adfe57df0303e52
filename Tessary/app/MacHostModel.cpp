#include "Tessary/app/MacHostModel.hpp"

#include "Tessary/session/ScreenCaptureProblem.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <QGuiApplication>
#include <QWindow>

#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/foundation/SettingsKeys.hpp"
#include "TessaryCore/icloud/CloudDeviceDirectoryError.hpp"
#include "TessaryCore/icloud/CloudKitRuntimeAvailability.hpp"
#include "TessaryCore/localization/TextKeys.hpp"
#include "TessaryCore/internet/InternetPeerSession.hpp"
#include "TessaryCore/protocol/HostAvailabilityStatus.hpp"
#include "Tessary/session/PortalRoad.hpp"
#include "TessaryCore/localization/TextKeys.hpp"
#include "platform/capture/X11ScreenGrabber.hpp"
#include "platform/portal/PortalRemoteDesktopSession.hpp"
#include "platform/cloud/SqliteCloudStore.hpp"
#include "platform/dnssd/AvahiServiceAdvertiser.hpp"
#include "platform/keychain/KeychainStoreFactory.hpp"
#include "platform/settings/JsonFileSettingsStore.hpp"
#include "platform/webrtc/GstWebRTCStack.hpp"
#include "platform/workspace/DBusWorkspace.hpp"

namespace tessary {

namespace {

constexpr const char* kIdentityError = "The device identity could not be loaded from Keychain.";
constexpr const char* kTokenError = "Could not create a secure pairing token.";
constexpr const char* kPrimaryAccount = "primary-client-id";
constexpr const char* kUntypedTextPrefix = "These characters cannot be typed on this desktop's keyboard layout: ";

// The lowercase id is part of the stored account name, so changing the case here would make
// existing pairing records impossible to find.
std::string pairedAccount(const UUID& id) { return "paired-client-" + id.lowercasedString(); }

std::string systemComputerName() {
  // The buffer is zeroed and one byte is held back from gethostname, so the name stays terminated
  // even when it is cut off. A failed call and an empty name both give the fallback.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Mac";
  return name;
}

std::optional<UUID> uuidFromBytes(const std::optional<Bytes>& bytes) {
  // Absent bytes and bytes that are not a UUID give the same empty result, so callers treat a
  // malformed id like a missing one.
  if (!bytes) return std::nullopt;
  return UUID::parse(stringFromBytes(*bytes));
}

}  // namespace

MacHostModel::Dependencies MacHostModel::Dependencies::system(std::vector<std::string> arguments,
                                                              std::shared_ptr<SettingsStore> settings) {
  Dependencies deps;
  deps.arguments = std::move(arguments);
  deps.settings = settings;
  // The backend is chosen once, by setting or environment, never switched silently:
  // another backend is another identity.
  std::optional<std::string> backend = settings->stringValue("keychain-backend");
  deps.keychain = [backend](const std::string& service) { return makeKeychainStore(service, backend); };
  deps.diagnoseKeychain = [backend](std::optional<std::int64_t> status) -> std::optional<KeychainProblem> {
    auto fault = tessary::diagnoseKeychain(status, backend);
    if (!fault) return std::nullopt;
    switch (*fault) {
      case KeychainFault::noSessionBus: return KeychainProblem::noSessionBus;
      case KeychainFault::noSecretService: return KeychainProblem::noSecretService;
      case KeychainFault::locked: return KeychainProblem::locked;
      case KeychainFault::unavailable: return KeychainProblem::unavailable;
      case KeychainFault::fileStore: return KeychainProblem::fileStore;
    }
    return KeychainProblem::unavailable;
  };
  deps.advertiser = std::make_shared<AvahiServiceAdvertiser>();
  // No cloud backend exists on Linux: a store no phone reads must never report success.
  // Only the test services choose the local SQLite store, by folder.
  if (const char* folder = std::getenv(testCloudStoreVariable); folder && *folder)
    deps.cloudContainers = SqliteCloudStore::localFactory(folder);
  deps.availability = MacAvailabilityController::Dependencies::system(settings);
  deps.workspace = std::make_shared<DBusWorkspace>();
  // Made when the Internet road first needs it: the stack starts work of its own at once.
  deps.makeWebRTCStack = [] { return std::shared_ptr<WebRTCStack>(GstWebRTCStack::make()); };
  return deps;
}

MacHostModel::MacHostModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)) {
  designPreview_ =
      std::find(deps_.arguments.begin(), deps_.arguments.end(), "--design-preview") != deps_.arguments.end();

  // Components, in order. The road to the screen and input is chosen once.
  EnvironmentLookup environment = deps_.environment;
  if (!environment)
    environment = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
  desktopRoad_ = deps_.desktopRoad ? *deps_.desktopRoad : chooseDesktopRoad(environment);
  if (desktopRoad_ == DesktopRoad::portal && !designPreview_) {
    PortalRemoteDesktopSession::Options portal;
    portal.busAddress = deps_.portalBusAddress;
    portal.restoreToken = deps_.settings->stringValue(settings_keys::portalRestoreToken).value_or("");
    portalSession_ = PortalRemoteDesktopSession::make(portal);
    auto pipeWireMissing = std::make_shared<bool>(false);
    captureController_ = PortalRoad::captureController(mainQueue_, portalSession_, pipeWireMissing);
    inputController_ = PortalRoad::inputController(portalSession_);
    // Read after each failed start (main thread).
    pipeWireMissingFlag_ = pipeWireMissing;
  } else {
    captureController_ = ScreenCaptureController::make(mainQueue_, deps_.displayName);
    inputController_ = std::make_unique<MacInputController>(deps_.displayName);
  }
  availabilityController_ = std::make_unique<MacAvailabilityController>(std::move(deps_.availability));
  CodexAppServerController::Environment codexEnvironment;
  codexEnvironment.findExecutable = &CodexAppServerController::codexExecutableURL;
  std::weak_ptr<SettingsStore> projectSettings = deps_.settings;
  codexEnvironment.loadProjectPath = [projectSettings]() -> std::optional<std::string> {
    auto settings = projectSettings.lock();
    return settings ? settings->stringValue(settings_keys::codexAgentProjectPath) : std::nullopt;
  };
  codexEnvironment.storeProjectPath = [projectSettings](const std::string& path) {
    if (auto settings = projectSettings.lock()) settings->setString(settings_keys::codexAgentProjectPath, path);
  };
  codexController_ = std::make_unique<CodexAppServerController>(mainQueue_, std::move(codexEnvironment));
  if (portalSession_) {
    desktopRoadStatus_ = std::string(text::portalWaiting);
  } else {
    applyScreenCaptureAvailability(X11ScreenGrabber::availability(deps_.displayName));
    accessibilityPermissionGranted_ = inputController_->isTrusted();
    desktopRoadStatus_ = std::string(desktopRoad_ == DesktopRoad::x11 ? text::x11Road : text::portalRoad);
  }

  keychain_ = deps_.keychain(hostService);
  hostID_ = UUID::random();
  std::weak_ptr<SettingsStore> weakSettings = deps_.settings;
  // A container counts as configured only when a backend serves it and the setting lists it.
  const bool cloudBackend = static_cast<bool>(deps_.cloudContainers);
  CloudKitRuntimeAvailability::setSource([weakSettings, cloudBackend]() -> std::optional<std::vector<std::string>> {
    auto settings = weakSettings.lock();
    if (!settings || !cloudBackend) return std::nullopt;
    return settings->stringListValue(settings_keys::icloudContainerIdentifiers);
  });
  cloudDeviceDirectory_ = std::make_shared<CloudDeviceDirectory>(
      std::string(CloudKitRuntimeAvailability::containerIdentifier), deps_.cloudContainers, *deps_.clock);
  cloudQueue_ = std::make_shared<SerialQueue>("tessary.cloud-directory");
  registrationTimer_ = deps_.registrationTimer ? std::move(deps_.registrationTimer)
                                               : std::make_unique<BootTimeTimer>(this);
  pairingRenewalTimer_ = deps_.pairingRenewalTimer ? std::move(deps_.pairingRenewalTimer)
                                                   : std::make_unique<BootTimeTimer>(this);

  if (designPreview_) {
    applyDesignPreview();
    return;
  }

  macDisplayName_ = deps_.computerName.empty() ? systemComputerName() : deps_.computerName;
  migrateLegacyKeychain();
  loadIdentity();
  installAgentNotifications();
  // A settings file that could not be read was set aside: the user should know their
  // choices are back to the defaults.
  if (auto error = deps_.settings->lastError()) setLastError("Settings could not be read: " + std::string(error->what()));

  QPointer<MacHostModel> weak(this);
  if (portalSession_) {
    portalSession_->setObserver([this] { postFromAnyThread([](MacHostModel& m) { m.applyPortalStatus(); }); },
        [settings = deps_.settings](const std::string& token) {
          settings->setString(settings_keys::portalRestoreToken, token);
        });
  }
  // What the keyboard layout cannot type is told, not lost silently.
  inputController_->onUntypedText = [this](const std::string& untyped) {
    postFromAnyThread([untyped](MacHostModel& m) { m.setLastError(std::string(kUntypedTextPrefix) + untyped); });
  };
  captureController_->onStateChange = [weak] {
    if (weak) weak->publish(weak->isStreaming_, weak->captureController_->isStreaming(), &MacHostModel::isStreamingChanged);
  };

  // Away Mode changes reach the directory debounced: the latest of the two values, 250 ms after the last change.
  availabilityDebounce_.setSingleShot(true);
  availabilityDebounce_.setInterval(250);
  connect(&availabilityDebounce_, &QTimer::timeout, this, &MacHostModel::handleAvailabilityChange);
  connect(availabilityController_.get(), &MacAvailabilityController::stayAvailableEnabledChanged, &availabilityDebounce_,
          qOverload<>(&QTimer::start));
  connect(availabilityController_.get(), &MacAvailabilityController::awayModeEndsAtChanged, &availabilityDebounce_,
          qOverload<>(&QTimer::start));

  listenerRetry_.setSingleShot(true);
  connect(&listenerRetry_, &QTimer::timeout, this, [this] {
    if (runtime_) runtime_->listenAgain();
  });
  if (deps_.advertiser) {
    // Read again on the main thread: the latest problem wins whatever order reports arrive in.
    std::weak_ptr<ServiceAdvertiser> advertiser = deps_.advertiser;
    deps_.advertiser->onProblemChange = [weak, advertiser] {
      postTo(weak, [advertiser](MacHostModel& m) {
        if (auto a = advertiser.lock()) m.publish(m.advertiserProblem_, a->problem(), &MacHostModel::advertiserProblemChanged);
      });
    };
    advertiserProblem_ = deps_.advertiser->problem();
  }

  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive) refreshPermissions();
    });
  }

  installClientLaunchObserver();
  onMain([](MacHostModel& model) {
    QPointer<MacHostModel> weak(&model);
    model.terminateRunningClientApps([weak] {
      if (weak) weak->startHost();
    });
  });
}

MacHostModel::~MacHostModel() {
  if (deps_.advertiser) deps_.advertiser->onProblemChange = nullptr;
  lifetime_.reset();
  legacyApplicationObserver_.reset();
  registrationRunning_ = false;
  registrationTimer_->cancel();
  pairingRenewalTimer_->cancel();
  if (portalSession_) portalSession_->setObserver(nullptr);
  shutDownInternet();
  captureController_->onStateChange = nullptr;
  // The encoder's thread calls onPacket: it must be done (stop joins it) before the
  // callback, and what it captured, go.
  captureController_->stop();
  captureController_->onPacket = nullptr;
  CloudKitRuntimeAvailability::setSource({});
}

void MacHostModel::postTo(const QPointer<MacHostModel>& weak, std::function<void(MacHostModel&)> task) {
  // The call is queued even when made on the main thread, so the task does not run inside its
  // caller. The weak pointer is tested on the application's thread, where the model lives, and a
  // task for a destroyed model is dropped.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [weak, task = std::move(task)] {
        if (weak) task(*weak);
      },
      Qt::QueuedConnection);
}

void MacHostModel::postFromAnyThread(std::function<void(MacHostModel&)> task) {
  std::weak_ptr<int> alive = lifetimeWatch_;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [alive, self = this, task = std::move(task)] {
        if (alive.lock()) task(*self);
      },
      Qt::QueuedConnection);
}

void MacHostModel::onMain(std::function<void(MacHostModel&)> task) { postTo(QPointer<MacHostModel>(this), std::move(task)); }

void MacHostModel::applyDesignPreview() {
  macDisplayName_ = "Mac mini";
  applyScreenCaptureAvailability(X11ScreenGrabber::Availability::available);
  publish(accessibilityPermissionGranted_, true, &MacHostModel::accessibilityPermissionGrantedChanged);
  publish(automaticPairingReady_, true, &MacHostModel::automaticPairingReadyChanged);
  publish(deviceDirectoryStatus_, std::string("Mac mini is ready"), &MacHostModel::deviceDirectoryStatusChanged);
  publish(pairedClientName_, std::optional<std::string>("iPhone"), &MacHostModel::pairedClientNameChanged);
  publish(listenerStatus_, std::string("Ready for secure connections"), &MacHostModel::listenerStatusChanged);
  setListenerReadiness(ListenerReadiness::listening, std::nullopt);
  publish(internetStatus_, std::string("Ready"), &MacHostModel::internetStatusChanged);
  publish(agentNotificationStatus_, std::string("Codex attention monitoring is ready"),
          &MacHostModel::agentNotificationStatusChanged);
}

void MacHostModel::setLastError(std::optional<std::string> error) {
  publish(lastError_, std::move(error), &MacHostModel::lastErrorChanged);
}

// Copies the identity from the first older service that holds all of it. A copy that
// fails half-way is undone, so the new service never mixes two identities.
void MacHostModel::setScreenPermissionGranted(bool granted) {
  if (granted) {
    applyScreenCaptureAvailability(X11ScreenGrabber::Availability::available);
    return;
  }
  publish(screenPermissionGranted_, false, &MacHostModel::screenPermissionGrantedChanged);
  // The cause, when the display check can tell one.
  auto availability = designPreview_ ? X11ScreenGrabber::Availability::available
                                     : X11ScreenGrabber::availability(deps_.displayName);
  publish(screenCaptureProblem_,
          availability == X11ScreenGrabber::Availability::available
              ? std::nullopt
              : std::optional<X11ScreenGrabber::Availability>(availability),
          &MacHostModel::screenCaptureProblemChanged);
}

void MacHostModel::applyScreenCaptureAvailability(X11ScreenGrabber::Availability availability) {
  const bool available = availability == X11ScreenGrabber::Availability::available;
  // The cause first, so a view that follows the flag already finds it.
  publish(screenCaptureProblem_, available ? std::nullopt : std::optional<X11ScreenGrabber::Availability>(availability),
          &MacHostModel::screenCaptureProblemChanged);
  publish(screenPermissionGranted_, available, &MacHostModel::screenPermissionGrantedChanged);
}

void MacHostModel::setPermissionsForTesting(bool screen, bool accessibility) {
  publish(screenCaptureProblem_, std::optional<X11ScreenGrabber::Availability>(),
          &MacHostModel::screenCaptureProblemChanged);
  publish(screenPermissionGranted_, screen, &MacHostModel::screenPermissionGrantedChanged);
  publish(accessibilityPermissionGranted_, accessibility, &MacHostModel::accessibilityPermissionGrantedChanged);
}

void MacHostModel::migrateLegacyKeychain() {
  try {
    // The primary client entry marks a service that is already paired, and then nothing is copied
    // over it. If the new service cannot be read, migration stops as well, because its contents
    // are unknown.
    if (keychain_->load(kPrimaryAccount)) return;
  } catch (const std::exception&) {
    return;
  }
  for (const char* service : legacyServices) {
    try {
      auto legacy = deps_.keychain(service);
      auto hostID = legacy->load("host-id");
      auto hostKey = legacy->load("host-key");
      auto primary = legacy->load(kPrimaryAccount);
      // An identity is usable as a set: host id, host key, the primary client's id and that
      // client's pairing record. A service lacking one of them is passed over for the next.
      if (!hostID || !hostKey || !primary) continue;
      auto primaryID = uuidFromBytes(primary);
      if (!primaryID) continue;
      auto record = legacy->load(pairedAccount(*primaryID));
      if (!record) continue;
      std::vector<std::pair<std::string, Bytes>> items = {
          {"host-id", *hostID}, {"host-key", *hostKey}, {kPrimaryAccount, *primary}, {pairedAccount(*primaryID), *record}};
      // Records what was written, so a failure can be undone. If the fourth save fails, the list
      // names three accounts and those three are deleted before the next service is tried.
      std::vector<std::string> saved;
      bool complete = true;
      for (auto& [account, value] : items) {
        try {
          keychain_->save(value, account);
          saved.push_back(account);
        } catch (const std::exception&) {
          complete = false;
          break;
        }
      }
      if (complete) return;
      for (auto& account : saved) {
        // Deletion errors are swallowed one by one, so one item that cannot be removed does not
        // keep the others from being tried.
        try {
          keychain_->deleteItem(account);
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception&) {
      continue;
    }
  }
}

void MacHostModel::loadIdentity() {
  try {
    auto idBytes = keychain_->load("host-id");
    if (auto id = uuidFromBytes(idBytes)) {
      hostID_ = *id;
    } else {
      hostID_ = UUID::random();
      keychain_->save(bytesFromString(hostID_.uuidString()), "host-id");
    }
    auto keyBytes = keychain_->load("host-key");
    if (keyBytes) {
      hostKey_ = PairingKeyMaterial::fromRawRepresentation(*keyBytes);
      return;
    }
    hostKey_ = PairingKeyMaterial();
    keychain_->save(hostKey_.rawRepresentation(), "host-key");
  } catch (const std::exception& e) {
    // A stored but unreadable key is neither replaced nor deleted; this run uses what it holds.
    setLastError(std::string(kIdentityError));
    std::optional<std::int64_t> status;
    if (auto* keychainError = dynamic_cast<const Error<KeychainStoreError>*>(&e)) status = keychainError->status();
    if (deps_.diagnoseKeychain)
      publish(keychainProblem_, deps_.diagnoseKeychain(status), &MacHostModel::keychainProblemChanged);
  }
}

void MacHostModel::startHost() {
  // Consent once per launch: the session lives as long as the host, for every phone and
  // every capture run. Asked once the window is active (or after a moment without one),
  // so the dialog opens above the window instead of under it.
  if (portalSession_) {
    auto ask = [this] {
      if (portalAsked_) return;
      portalAsked_ = true;
      portalSession_->request();
    };
    if (QGuiApplication::applicationState() == Qt::ApplicationActive) {
      ask();
    } else {
      if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [ask](Qt::ApplicationState state) {
          if (state == Qt::ApplicationActive) ask();
        });
      QTimer::singleShot(portalConsentDelay, this, ask);
    }
  }
  refreshPairingPayload(false);
  if (!pairingPayload_) return;
  try {
    HostRuntime::Options options;
    options.advertiser = deps_.advertiser;
    options.port = deps_.port;
    options.clock = deps_.clock;
    runtime_ = HostRuntime::make(*pairingPayload_, hostKey_, deps_.keychain(hostService), options);
  } catch (const std::exception& e) {
    setLastError("LAN host could not start: " + std::string(e.what()));
    publish(listenerStatus_, std::string("Failed"), &MacHostModel::listenerStatusChanged);
    setListenerReadiness(ListenerReadiness::notListening, std::string(e.what()));
    return;
  }
  // The runtime and the capture call from their own threads: each callback only posts to
  // the main thread, where the model is looked up again.
  QPointer<MacHostModel> weak(this);
  runtime_->onStatus = [weak](const std::string& text) {
    postTo(weak, [text](MacHostModel& m) { m.applyListenerStatus(text); });
  };
  runtime_->onPaired = [weak](const std::string& name) {
    postTo(weak, [name](MacHostModel& m) { m.applyPairedClient(name); });
  };
  runtime_->onStartStream = [weak] { postTo(weak, [](MacHostModel& m) { m.handleStartStream(); }); };
  runtime_->onRefreshStream = [weak] { postTo(weak, [](MacHostModel& m) { m.handleRefreshStream(); }); };
  runtime_->onStopStream = [weak] { postTo(weak, [](MacHostModel& m) { m.handleStopStream(); }); };
  runtime_->onInput = [weak](const RemoteInputEvent& event) {
    postTo(weak, [event](MacHostModel& m) { m.handleLANInput(event); });
  };
  runtime_->onConnectionEnded = [weak](HostRuntime::ConnectionEnd end) {
    postTo(weak, [end](MacHostModel& m) { m.handleConnectionEnded(end); });
  };
  runtime_->onInternetCredential = [weak](const SignalingCredential& credential) {
    postTo(weak, [credential](MacHostModel& m) { m.prepareInternet(credential); });
  };
  // The local road's link sets only the local encoder's rate and asks it for key frames;
  // the Internet track is fed raw frames and keeps its own.
  std::weak_ptr<ScreenCaptureController> weakCapture = captureController_;
  runtime_->onVideoKeyFrameNeeded = [weakCapture] {
    if (auto capture = weakCapture.lock()) capture->requestKeyFrame();
  };
  runtime_->onVideoBitrate = [weakCapture](std::int64_t bitrate) {
    if (auto capture = weakCapture.lock()) capture->setEncoderBitrate(bitrate);
  };
  std::weak_ptr<HostRuntime> weakRuntime = runtime_;
  captureController_->onPacket = [weak, weakRuntime](const VideoPacket& packet) {
    if (auto runtime = weakRuntime.lock()) runtime->sendVideo(packet);
    postTo(weak, [](MacHostModel& m) {
      m.publish(m.sentVideoPacketCount_, m.sentVideoPacketCount_ + 1, &MacHostModel::sentVideoPacketCountChanged);
    });
  };
  runtime_->start();

  if (auto credential = runtime_->primarySignalingCredential()) {
    prepareInternet(*credential);
  } else {
    publish(internetStatus_, std::string("Pair your iPhone first"), &MacHostModel::internetStatusChanged);
  }

  if (CloudKitRuntimeAvailability::isConfigured()) {
    startCloudRegistration();
  } else {
    publish(deviceDirectoryStatus_, std::string("Optional iCloud discovery is unavailable. Use QR pairing."),
            &MacHostModel::deviceDirectoryStatusChanged);
  }
}

void MacHostModel::applyListenerStatus(const std::string& text) {
  // The listener binds when it starts: a port already in use fails the host's start, and
  // the user is told why, as for a runtime that cannot be created. It binds again by
  // itself until it listens.
  static constexpr std::string_view failedPrefix = "failed(";
  if (text.size() > failedPrefix.size() && text.compare(0, failedPrefix.size(), failedPrefix) == 0 &&
      text.back() == ')') {
    const std::string reason = text.substr(failedPrefix.size(), text.size() - failedPrefix.size() - 1);
    // Told once per outage, not at every attempt.
    if (listenerReadiness_ != ListenerReadiness::notListening) {
      setLastError("LAN host could not start: " + reason);
      std::fprintf(stderr, "tessary: not listening for phones (%s); trying again by itself\n", reason.c_str());
    }
    publish(listenerStatus_, std::string("Failed"), &MacHostModel::listenerStatusChanged);
    // A host nobody can reach publishes no directory entry and renews no code.
    resumeRegistration_ = resumeRegistration_ || registrationRunning_;
    registrationRunning_ = false;
    registrationTimer_->cancel();
    pairingRenewalTimer_->cancel();
    setListenerReadiness(ListenerReadiness::notListening, reason);
    scheduleListenerRetry();
    return;
  }
  if (text == "ready") {
    const bool recovered = listenerReadiness_ == ListenerReadiness::notListening;
    listenerRetry_.stop();
    nextListenerRetry_ = firstListenerRetry;
    setListenerReadiness(ListenerReadiness::listening, std::nullopt);
    if (recovered) {
      std::fprintf(stderr, "tessary: listening for phones again\n");
      // The alert about the outage is stale now; any other error stays.
      if (lastError_ && lastError_->rfind("LAN host could not start: ", 0) == 0) setLastError(std::nullopt);
      // The code kept through the outage may be near its end: show a fresh one.
      refreshPairingPayload(false);
      if (resumeRegistration_) {
        resumeRegistration_ = false;
        startCloudRegistration();
      }
    }
  }
  publish(listenerStatus_, text, &MacHostModel::listenerStatusChanged);
}

std::string_view MacHostModel::keychainProblemText(KeychainProblem problem) {
  switch (problem) {
    case KeychainProblem::noSessionBus: return text::keychainNoSessionBus;
    case KeychainProblem::noSecretService: return text::keychainNoSecretService;
    case KeychainProblem::locked: return text::keychainLocked;
    case KeychainProblem::unavailable: return text::keychainUnavailable;
    case KeychainProblem::fileStore: return text::keychainFileStore;
  }
  return text::keychainUnavailable;
}

void MacHostModel::setListenerReadiness(ListenerReadiness readiness, std::optional<std::string> problem) {
  if (listenerReadiness_ == readiness && listenerProblem_ == problem) return;
  listenerReadiness_ = readiness;
  listenerProblem_ = std::move(problem);
  emit listenerReadinessChanged();
}

void MacHostModel::scheduleListenerRetry() {
  if (!runtime_ || listenerRetry_.isActive()) return;
  listenerRetry_.start(nextListenerRetry_);
  nextListenerRetry_ = std::min(nextListenerRetry_ * 2, longestListenerRetry);
}

void MacHostModel::applyPairedClient(const std::string& name) {
  publish(pairedClientName_, std::optional<std::string>(name), &MacHostModel::pairedClientNameChanged);
  // The code just used is retired: the stored token is wiped, then a new payload goes to the
  // screen, to the runtime and, when the directory is in use, to the directory.
  secureWipe(pairingToken_);
  refreshPairingPayload(true);
}

MacInputController::PositionCallback MacHostModel::pointerPositionSender() const {
  // Runs on the input queue; the runtime sends from any thread.
  std::weak_ptr<HostRuntime> weakRuntime = runtime_;
  // The runtime is captured weakly because the callback runs later on another queue. If the
  // runtime is missing or already gone, the position is dropped.
  return [weakRuntime](std::optional<RemotePointerPosition> position) {
    if (!position) return;
    if (auto runtime = weakRuntime.lock()) runtime->sendPointerPosition(position->x, position->y);
  };
}

void MacHostModel::sendPointerPositionIfAny() { inputController_->enqueuePointerPosition(pointerPositionSender()); }

void MacHostModel::handleStartStream() {
  // Remembers that a phone on the local network wants the picture. handleConnectionEnded uses this
  // to decide whether the capture has lost its viewer.
  localStreamRequested_ = true;
  sendPointerPositionIfAny();
  startStreaming(localProfile(), false);
}

void MacHostModel::handleRefreshStream() {
  localStreamRequested_ = true;
  sendPointerPositionIfAny();
  startStreaming(localProfile(), true);
}

void MacHostModel::handleStopStream() {
  localStreamRequested_ = false;
  captureController_->stop();
}

void MacHostModel::handleLANInput(const RemoteInputEvent& event) {
  publish(receivedInputEventCount_, receivedInputEventCount_ + 1, &MacHostModel::receivedInputEventCountChanged);
  // Injection can take long (a long text): it runs on the input queue, never here.
  inputController_->enqueue(event, pointerPositionSender());
}

void MacHostModel::handleConnectionEnded(HostRuntime::ConnectionEnd end) {
  // What the phone queued goes with it, and what it held down must not stay pressed.
  inputController_->abandon(MacInputController::Source::local);
  // "Connected to …" follows the connection; a replacing phone names itself when accepted.
  if (end == HostRuntime::ConnectionEnd::closed)
    publish(pairedClientName_, std::optional<std::string>(), &MacHostModel::pairedClientNameChanged);
  // A capture nobody watches costs a core for nothing; the same phone coming back on a
  // new connection is still watching.
  if (end == HostRuntime::ConnectionEnd::replacedBySamePhone || !localStreamRequested_) return;
  localStreamRequested_ = false;
  auto internet = internetSession_ ? internetSession_->state() : InternetPeerSessionState::idle;
  if (internet != InternetPeerSessionState::connected && internet != InternetPeerSessionState::reconnecting)
    captureController_->stop();
}

void MacHostModel::startStreaming(const CaptureProfile& profile, bool restart) {
  if (restart && captureController_->isStreaming()) captureController_->stop();
  // A phone joining a running capture needs a picture now, not at the next key frame.
  bool running = captureController_->isStreaming() && captureController_->activeProfile() == profile;
  try {
    captureController_->start(profile);
    if (running) captureController_->requestKeyFrame();
  } catch (const std::exception& e) {
    setLastError("Screen capture failed: " + std::string(e.what()));
    if (runtime_) runtime_->sendError("Screen capture permission is required on the Mac.");
    if (portalSession_) applyPortalStatus();  // a run without PipeWire says so
    return;
  }
  hideApplicationSoon();
}

// The phone should see the desktop, not this window.
void MacHostModel::hideApplicationSoon() {
  // An application in the background is left as it is.
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) return;
  // Naming this object as the context cancels the pending call if the model is destroyed within
  // the 250 ms.
  QTimer::singleShot(250, this, [] {
    for (QWindow* window : QGuiApplication::topLevelWindows())
      if (window->isVisible()) window->showMinimized();
  });
}

void MacHostModel::toggleTestScreenSharing() {
  // The design preview is inert: a capture started here could never be stopped from it.
  if (designPreview_) return;
  if (isStreaming_) {
    captureController_->stop();
    return;
  }
  try {
    captureController_->start(testProfile());
  } catch (const Error<CaptureError>& e) {
    // The display check's own cause, in words the alert can translate.
    applyScreenCaptureAvailability(ScreenCaptureProblem::availability(e.value()));
    setLastError(std::string(ScreenCaptureProblem::text(e.value())));
    return;
  } catch (const std::exception& e) {
    setLastError("Screen capture failed: " + std::string(e.what()));
    if (portalSession_) applyPortalStatus();
    return;
  }
  applyScreenCaptureAvailability(X11ScreenGrabber::Availability::available);
}

void MacHostModel::refreshPairingPayload(bool republish) {
  // A failed token leaves the previous payload in place, and the retry is scheduled only if there
  // is one.
  Bytes token;
  try {
    token = SecureRandom::data(32);
  } catch (const std::exception&) {
    setLastError(std::string(kTokenError));
    // The code on screen still runs out: try again soon rather than at its end.
    if (pairingPayload_) schedulePairingRenewal(pairingRenewalRetry);
    return;
  }
  // A separate copy for the model, taken before the token is moved into the payload;
  // applyPairedClient wipes it after use.
  pairingToken_ = token;
  Date now = deps_.clock->now();
  PairingPayload payload;
  payload.protocolVersion = PairingPayload::currentProtocolVersion;
  payload.hostID = hostID_;
  payload.hostName = macDisplayName_;
  // The first eight characters of the id tell hosts apart: an id beginning 1A2B3C4D gives
  // "Tessary-1A2B3C4D".
  payload.serviceName = "Tessary-" + hostID_.uuidString().substr(0, 8);
  payload.token = std::move(token);
  payload.hostPublicKey = hostKey_.publicKeyData();
  payload.issuedAt = now;
  payload.expiresAt = now.adding(pairingPayloadLifetime);
  publish(pairingPayload_, std::optional<PairingPayload>(payload), &MacHostModel::pairingPayloadChanged);
  // The runtime must accept the same token that the screen now shows. On the first call it does
  // not exist yet and is later created from this payload.
  if (runtime_) runtime_->replacePairingPayload(payload, hostKey_);
  schedulePairingRenewal(pairingRenewalDelay);
  // Goes out at once only if the last publication succeeded; otherwise the periodic pass takes
  // care of it. Callers pass false when they publish themselves or have nothing published yet.
  if (republish && automaticPairingReady_) onMain([](MacHostModel& m) { m.publishCloudRegistration(); });
}

// Each new code restarts the wait; the renewal republishes, since the old code stops pairing.
void MacHostModel::schedulePairingRenewal(std::chrono::seconds delay) {
  QPointer<MacHostModel> weak(this);
  pairingRenewalTimer_->start(delay, [weak] {
    if (weak) weak->refreshPairingPayload(true);
  });
}

void MacHostModel::publishCloudRegistration() {
  if (!pairingPayload_) return;
  // The payload, time and availability are copied on the main thread, so the queued work does not
  // read the model's fields from another thread.
  CloudHostRegistration registration{
      *pairingPayload_, deps_.clock->now(),
      HostAvailabilityStatus{availabilityController_->stayAvailableEnabled(), availabilityController_->awayModeEndsAt()}};
  // Shared ownership keeps the directory alive until the queued publication has finished, even if
  // the model is destroyed meanwhile.
  auto directory = cloudDeviceDirectory_;
  QPointer<MacHostModel> weak(this);
  // The directory call may block, so it leaves the main thread. The queue is serial, which keeps
  // publications in order: a newer snapshot is written after an older one.
  cloudQueue_->async([directory, registration, weak] {
    std::optional<std::string> failure;
    try {
      directory->publish(registration);
    } catch (const Error<CloudDeviceDirectoryError>& e) {
      // A missing sign-in is something the user can act on and gets its own text. Other failures
      // are left to the next periodic pass.
      failure = e.value() == CloudDeviceDirectoryError::iCloudUnavailable
                    ? "Sign in to iCloud to find this Mac automatically"
                    : "iCloud device discovery will retry automatically";
    } catch (const std::exception&) {
      failure = "iCloud device discovery will retry automatically";
    }
    // A failure clears automaticPairingReady_, which holds back the immediate publications until a
    // later pass succeeds and sets it again.
    postTo(weak, [failure](MacHostModel& m) {
      m.publish(m.automaticPairingReady_, !failure, &MacHostModel::automaticPairingReadyChanged);
      m.publish(m.deviceDirectoryStatus_, failure ? *failure : std::string("Visible on your iPhone"),
                &MacHostModel::deviceDirectoryStatusChanged);
    });
  });
}

void MacHostModel::handleAvailabilityChange() {
  // While the directory is not ready the change is not lost: the next pass reads the availability
  // values afresh.
  if (automaticPairingReady_) publishCloudRegistration();
}

void MacHostModel::startCloudRegistration() {
  // Cancelling first means that a repeated call leaves one pending pass, not two.
  registrationTimer_->cancel();
  registrationRunning_ = true;
  registrationPass();
}

void MacHostModel::registrationPass() {
  // The flag stops a pass that still arrives after the host has failed or shutdown has begun.
  if (!registrationRunning_) return;
  // A remaining life equal to the margin is still accepted. Less than that, or an expiry already
  // past, which gives a negative interval, brings a new payload first. False is passed because the
  // next step publishes anyway.
  if (!pairingPayload_ || pairingPayload_->expiresAt.timeIntervalSince(deps_.clock->now()) < payloadRefreshMargin)
    refreshPairingPayload(false);
  publishCloudRegistration();
  QPointer<MacHostModel> weak(this);
  // Counted on the boot-time clock, so a suspended machine does not stretch the period.
  registrationTimer_->start(registrationPeriod, [weak] {
    if (weak) weak->registrationPass();
  });
}

void MacHostModel::applyPortalStatus() {
  if (!portalSession_) return;
  auto status = portalSession_->status();
  bool active = status.state == PortalRemoteDesktopSession::State::active;
  publish(screenPermissionGranted_, active && status.screenGranted, &MacHostModel::screenPermissionGrantedChanged);
  publish(accessibilityPermissionGranted_, active && status.pointerGranted && status.keyboardGranted,
          &MacHostModel::accessibilityPermissionGrantedChanged);
  std::string road;
  switch (status.state) {
    case PortalRemoteDesktopSession::State::idle:
    case PortalRemoteDesktopSession::State::requesting: road = std::string(text::portalWaiting); break;
    case PortalRemoteDesktopSession::State::active: road = std::string(text::portalRoad); break;
    default: road = status.reason; break;
  }
  if (active && pipeWireMissingFlag_ && *pipeWireMissingFlag_) road = std::string(text::noPipeWireReason);
  publish(desktopRoadStatus_, road, &MacHostModel::desktopRoadStatusChanged);
  // A session the desktop ended takes the running capture with it.
  if (!active && captureController_->isStreaming()) captureController_->stop();
}

bool MacHostModel::requestScreenCaptureAccess() {
  if (designPreview_) return screenPermissionGranted_;
  if (!portalSession_)
    return X11ScreenGrabber::availability(deps_.displayName) == X11ScreenGrabber::Availability::available;
  // The desktop's consent dialog stands for the settings pane; nothing asks twice at once.
  if (!screenPermissionGranted_) portalSession_->request();
  return screenPermissionGranted_;
}

void MacHostModel::refreshPermissions() {
  if (portalSession_) return applyPortalStatus();
  if (!designPreview_) applyScreenCaptureAvailability(X11ScreenGrabber::availability(deps_.displayName));
  publish(accessibilityPermissionGranted_, inputController_->isTrusted(),
          &MacHostModel::accessibilityPermissionGrantedChanged);
}

void MacHostModel::requestAccessibilityPermission() {
  if (portalSession_) {
    // Both permissions come from the one consent: ask it again when input is missing.
    if (!accessibilityPermissionGranted_) portalSession_->request();
    return;
  }
  // X11 has no trust prompt: injection works wherever XTest does. Read it again.
  if (!accessibilityPermissionGranted_)
    publish(accessibilityPermissionGranted_, inputController_->isTrusted(),
            &MacHostModel::accessibilityPermissionGrantedChanged);
  onMain([](MacHostModel& m) { m.openPrivacySettings(true); });
}

void MacHostModel::openPrivacySettings(bool accessibility) {
  auto workspace = deps_.workspace;
  // On the portal road the consent dialog is where the user decides: no pane to open.
  if (!workspace || portalSession_) return;
  QTimer::singleShot(250, this, [workspace, accessibility] {
    // The desktop has no such pane unless something handles the address: then open its settings.
    if (!workspace->openURL(accessibility ? accessibilitySettingsURL : screenCaptureSettingsURL))
      workspace->launchSystemSettings();
  });
}

void MacHostModel::installClientLaunchObserver() {
  if (!deps_.workspace) return;
  // The observation lasts as long as the stored handle, which the destructor resets. The callback
  // captures nothing of the model.
  legacyApplicationObserver_ = deps_.workspace->observeLaunches(
      companionBundleIdentifier, [](std::shared_ptr<RunningApplication> application) {
        if (application && application->bundleIdentifier() == std::string(companionBundleIdentifier))
          application->terminate();
      });
}

void MacHostModel::terminateRunningClientApps(std::function<void()> then) {
  std::vector<std::shared_ptr<RunningApplication>> running;
  if (deps_.workspace) running = deps_.workspace->runningApplications(companionBundleIdentifier);
  if (running.empty()) {
    // With nothing to wait for, the continuation runs directly, before this function returns.
    then();
    return;
  }
  for (auto& application : running) application->terminate();
  // Checked every 0.2 s, at most ten times, then forced; the host starts 0.3 s after that.
  struct Wait {
    std::vector<std::shared_ptr<RunningApplication>> running;
    std::function<void()> then;
    int waits = 0;
  };
  // The list, the continuation and the counter are shared between the timer callbacks, since this
  // function returns long before the wait is over.
  auto wait = std::make_shared<Wait>(Wait{std::move(running), std::move(then)});
  QPointer<MacHostModel> weak(this);
  auto check = std::make_shared<std::function<void(std::shared_ptr<Wait>)>>();
  // The function refers to itself weakly, because a strong reference inside its own closure would
  // keep it alive for good. The pending timer holds the strong reference instead, so it is freed
  // when no further check is planned.
  std::weak_ptr<std::function<void(std::shared_ptr<Wait>)>> weakCheck = check;
  *check = [weak, weakCheck](std::shared_ptr<Wait> wait) {
    if (!weak) return;
    bool allEnded = std::all_of(wait->running.begin(), wait->running.end(), [](auto& a) { return a->isTerminated(); });
    // Goes on at once when the last application has ended: if that is seen at the third check,
    // about 0.4 s have passed, and the later 0.3 s pause is not added.
    if (allEnded) return wait->then();
    // The first check is immediate and ten waits of 200 ms may follow, so applications still
    // running after about 2 s are forced to end and the continuation runs at about 2.3 s.
    if (wait->waits < 10) {
      ++wait->waits;
      auto next = weakCheck.lock();
      QTimer::singleShot(200, weak, [next, wait] { (*next)(wait); });
      return;
    }
    for (auto& application : wait->running)
      if (!application->isTerminated()) application->forceTerminate();
    // Runs without checking again, so a process that survives the forced end cannot hold up the
    // host for longer.
    QTimer::singleShot(300, weak, [wait] { wait->then(); });
  };
  (*check)(wait);
}

}  // namespace tessary
