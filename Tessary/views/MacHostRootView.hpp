#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMessageBox>
#include <QTimer>

#include "Tessary/app/ExpiryTimer.hpp"
#include "Tessary/views/MacSetupGuideView.hpp"
#include "Tessary/views/RootViewContent.hpp"
#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/SettingsStore.hpp"
#include "TessaryCore/localization/AppLanguage.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QActionGroup;

namespace tessary {

class CardButton;
class DisclosureGroup;
class MacHostModel;
class OutsideReadyCard;
class QRCodeView;
class SymbolLabel;

// The main window's content: the setup column (header, permission cards, Away Mode,
// diagnostics) and the pairing column with the QR code. It holds no host state: every
// refresh() recomputes what it shows from the model and "app-language".
class MacHostRootView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int pairingColumnWidth = 360;
  static constexpr std::chrono::seconds copiedCodeLifetime{60};
  static constexpr std::chrono::milliseconds countersInterval{1000};

  struct Options {
    // The process's arguments; none: QCoreApplication::arguments().
    std::optional<std::vector<std::string>> arguments;
    // The timer of each copied code's expiry; none: a boot-time timer.
    std::function<std::unique_ptr<ExpiryTimer>()> makeExpiryTimer;
    // Asks whether the screen may be captured; none: the model's request (the X display's
    // state, or the desktop portal's consent).
    std::function<bool()> requestScreenCaptureAccess;
    const Clock* clock = &Clock::system();
  };

  explicit MacHostRootView(MacHostModel& model, QWidget* parent = nullptr);
  MacHostRootView(MacHostModel& model, Options options, QWidget* parent = nullptr);
  ~MacHostRootView() override;

  void refresh();
  AppLanguage interfaceLanguage() const;
  std::string languageCode() const;

  // Opens the alerts of errors raised while the window was not up, parented to it.
  void presentAlerts();
  void showSetupGuide();
  MacSetupGuideView* setupGuide() const { return setupGuide_; }
  OutsideReadyCard* awayModeCard() const { return awayModeCard_; }

  // The card actions.
  void requestScreenRecording();
  void copyPairingCode();
  void refreshPairingCode();

 signals:
  void languageChanged();

 private:
  void buildSetupColumn(QWidget* column);
  void buildPairingColumn(QWidget* column);
  void refreshErrorAlert();
  void refreshSetupGuide();
  void refreshCounters();
  RootViewContent::Reachability reachability() const;

  MacHostModel& model_;
  Options options_;
  SettingsObservation languageObservation_;
  std::optional<PairingPayload> shownPayload_;
  bool pairingCodeCopied_ = false;
  std::vector<std::unique_ptr<ExpiryTimer>> expiryTimers_;
  std::vector<ExpiryTimer*> finishedTimers_;

  // Setup column.
  SymbolLabel* appTitle_;
  QToolButton* setupGuideButton_;
  QToolButton* languageMenuButton_;
  QActionGroup* languageActions_;
  QLabel* macName_;
  SymbolLabel* statusBadge_;
  QLabel* statusSentence_;
  // What keeps phones from this computer, and what the keychain lacks; hidden when nothing.
  SymbolLabel* listenerNotice_;
  SymbolLabel* advertiserNotice_;
  SymbolLabel* keychainNotice_;
  CardButton* setupGuideLink_;
  QLabel* setupGuideLinkTitle_;
  QLabel* setupGuideLinkCaption_;
  struct PermissionCardWidgets {
    CardButton* card;
    QLabel* symbol;
    QLabel* title;
    QLabel* caption;
    QLabel* problem;  // why the permission cannot be had, when known
    QLabel* trailing;
    QLabel* chevron;
  };
  PermissionCardWidgets screenCard_{};
  PermissionCardWidgets accessibilityCard_{};
  SymbolLabel* permissionHint_;
  SymbolLabel* desktopRoad_;
  OutsideReadyCard* awayModeCard_;
  DisclosureGroup* diagnostics_;
  SymbolLabel* listenerRow_;
  SymbolLabel* internetRow_;
  QLabel* internetDetail_;
  QLabel* metricsRow_;
  QLabel* countersRow_;
  QLabel* developerEndpoint_;
  QPushButton* testButton_;

  // Pairing column.
  SymbolLabel* connectTitle_;
  SymbolLabel* connectedPhone_;
  DisclosureGroup* qrDisclosure_;
  QWidget* qrCard_;
  QRCodeView* qrCode_;
  QPushButton* copyButton_;
  QWidget* preparing_;
  QLabel* preparingLabel_;
  QLabel* pairingInstructions_;
  QLabel* keepPrivate_;
  QPushButton* refreshButton_;
  QLabel* qrNote_;
  SymbolLabel* iCloudHeading_;
  QLabel* iCloudStatus_;
  QLabel* iCloudNote_;

  QTimer countersTimer_;
  QPointer<QMessageBox> errorAlert_;
  QPointer<MacSetupGuideView> setupGuide_;
};

}  // namespace tessary
