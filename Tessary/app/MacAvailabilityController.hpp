#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "Tessary/app/AwayModeDuration.hpp"
#include "Tessary/app/ExpiryTimer.hpp"
#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/LoginItemService.hpp"
#include "TessaryCore/foundation/ProcessActivity.hpp"
#include "TessaryCore/foundation/SettingsStore.hpp"

namespace tessary {

// Away Mode: keeps this computer awake and reachable for a chosen time, persists its
// state in the settings, restores it at start and can register the login item.
// Main thread only. Each published value has a getter and a change signal emitted
// only when the value changes.
class MacAvailabilityController final : public QObject {
  Q_OBJECT
 public:
  enum class LoginItemState { enabled, requiresApproval, disabled, unavailable };

  struct RemainingTime {
    long long hours = 0;
    long long minutes = 0;
    bool operator==(const RemainingTime&) const = default;
  };

  struct Dependencies {
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<ProcessActivityProvider> activities;
    std::shared_ptr<LoginItemService> loginItem;
    const Clock* clock = &Clock::system();
    std::unique_ptr<ExpiryTimer> timer;  // none: a BootTimeTimer

    // logind and the screen saver over D-Bus, the XDG autostart entry.
    static Dependencies system(std::shared_ptr<SettingsStore> settings);
  };

  static constexpr const char* kActivityReason = "Keep Tessary reachable and prevent an idle lock while away";
  static constexpr const char* kLoginItemErrorPrefix = "Login item could not be updated: ";
  static constexpr const char* kSleepErrorPrefix = "Away Mode could not keep this computer awake: ";

  // Restores the stored state; may begin holding off idle sleep at once.
  explicit MacAvailabilityController(Dependencies dependencies, QObject* parent = nullptr);
  ~MacAvailabilityController() override;

  bool stayAvailableEnabled() const { return stayAvailableEnabled_; }
  LoginItemState loginItemState() const { return loginItemState_; }
  std::optional<Date> awayModeEndsAt() const { return awayModeEndsAt_; }
  AwayModeDuration selectedDuration() const { return selectedDuration_; }
  bool hasAcknowledgedSafetyNotice() const { return hasAcknowledgedSafetyNotice_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  bool isHoldingOffSleep() const { return sleepActivity_ != nullptr; }
  bool isReadyForAway() const { return stayAvailableEnabled_ && loginItemState_ == LoginItemState::enabled; }

  void turnOnAwayMode();
  void setStayAvailable(bool enabled);
  void selectDuration(AwayModeDuration duration);
  void setLoginItemEnabled(bool enabled);
  void refreshLoginItemState();
  std::optional<RemainingTime> remainingTime(Date at) const;

  // Records the safety-notice confirmation, also in the settings.
  void setHasAcknowledgedSafetyNotice(bool acknowledged);
  // The card clears the error once it has been shown.
  void setLastError(std::optional<std::string> error);

  // Compares the end with the wall clock: ends Away Mode when it is past, else waits
  // again for the rest. Runs whenever the expiry timer fires; call it after a resume or
  // a change of the system time.
  void recheckExpiration();

 signals:
  void stayAvailableEnabledChanged();
  void loginItemStateChanged();
  void awayModeEndsAtChanged();
  void selectedDurationChanged();
  void hasAcknowledgedSafetyNoticeChanged();
  void lastErrorChanged();
  void isHoldingOffSleepChanged();

 private:
  void setEnabledValue(bool value);
  void setEndsAtValue(std::optional<Date> value);
  void setLoginItemStateValue(LoginItemState value);
  void persistEndDate();
  void scheduleExpiration();
  void restartActivity(bool begin);

  Dependencies deps_;
  bool stayAvailableEnabled_ = false;
  LoginItemState loginItemState_ = LoginItemState::disabled;
  std::optional<Date> awayModeEndsAt_;
  AwayModeDuration selectedDuration_ = kDefaultAwayModeDuration;
  bool hasAcknowledgedSafetyNotice_ = false;
  std::optional<std::string> lastError_;
  std::unique_ptr<ProcessActivity> sleepActivity_;
  std::optional<Date> scheduledEnd_;  // the end the pending expiry watches
};

}  // namespace tessary
