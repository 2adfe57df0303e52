#pragma once

#include <QTimer>
#include <array>
#include <functional>

#include "Tessary/app/MacAvailabilityController.hpp"
#include "Tessary/views/RoundedPanel.hpp"
#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/localization/AppLanguage.hpp"

class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;

namespace tessary {

class SymbolLabel;

// The Away Mode card: whether this computer is ready to be reached while the user is
// away, the switch with its one-time safety notice, the duration, the countdown
// (redrawn every minute) and three readiness rows.
class OutsideReadyCard : public RoundedPanel {
  Q_OBJECT
 public:
  static constexpr std::chrono::seconds countdownInterval{60};

  struct Options {
    const Clock* clock = &Clock::system();
    // Opens the page where a pending login item is approved.
    std::function<void()> openLoginItemsSettings;
  };

  OutsideReadyCard(MacAvailabilityController& controller, Options options, QWidget* parent = nullptr);

  void setPermissionsReady(bool ready);
  void setLanguage(AppLanguage language);
  // Recomputes every text and symbol from the controller.
  void refresh();
  // Recomputes the countdown for the current time (what each tick does).
  void refreshCountdown();

  // The "Enable" step: straight on once the notice was confirmed, else the notice.
  void enable();

  // Shows the controller's error, once the card's window is up; until then it waits.
  void showControllerError();

 private:
  void confirmSafetyNotice();

  MacAvailabilityController& controller_;
  Options options_;
  AppLanguage language_ = AppLanguage::english;
  bool permissionsReady_ = false;
  bool updatingDurations_ = false;

  QLabel* headerSymbol_;
  QLabel* title_;
  QLabel* subtitle_;
  QPushButton* turnOff_;
  QPushButton* enable_;
  QLabel* endsLabel_;
  QComboBox* duration_;
  QLabel* countdown_;
  std::array<SymbolLabel*, 3> readiness_{};
  QPushButton* approveLoginItem_;
  QLabel* footnote_;
  QMessageBox* safetyNotice_ = nullptr;
  QMessageBox* errorAlert_ = nullptr;
  QTimer countdownTimer_;
};

}  // namespace tessary
