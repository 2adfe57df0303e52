/*
 * Holds off sleep for a chosen period and manages the login item. The constructor restores the
 * stored flag, duration and end, then takes the steps a later change also takes: hold or drop the
 * sleep activity and schedule the expiry. The timer runs in short slices, and recheckExpiration
 * compares the end with the wall clock until it turns the mode off through setStayAvailable.
 * Signals are emitted only when a value changes, and the settings carry the state from one run to
 * the next.
 */
#include "Tessary/app/MacAvailabilityController.hpp"

#include <algorithm>
#include <cmath>

#include "TessaryCore/foundation/SettingsKeys.hpp"
#include "platform/power/DBusProcessActivityProvider.hpp"
#include "platform/settings/XdgAutostartLoginItem.hpp"

namespace tessary {

namespace keys = settings_keys;

namespace {
// The expiry re-reads the wall clock at least this often, so a changed system time
// moves the end no later than this.
constexpr double kLongestWait = 300;
}  // namespace

MacAvailabilityController::Dependencies MacAvailabilityController::Dependencies::system(
    std::shared_ptr<SettingsStore> settings) {
  // The timer and clock are not set here; the constructor supplies whichever is still empty.
  Dependencies deps;
  deps.settings = std::move(settings);
  deps.activities = std::make_shared<DBusProcessActivityProvider>();
  deps.loginItem = std::make_shared<XdgAutostartLoginItem>();
  return deps;
}

MacAvailabilityController::MacAvailabilityController(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)) {
  if (!deps_.timer) deps_.timer = std::make_unique<BootTimeTimer>(this);
  if (!deps_.clock) deps_.clock = &Clock::system();
  auto& settings = *deps_.settings;

  const auto storedDuration = settings.stringValue(keys::awayModeDuration);
  // A missing or unknown stored duration falls back to the default.
  selectedDuration_ =
      storedDuration ? enumFromRawValue<AwayModeDuration>(*storedDuration).value_or(kDefaultAwayModeDuration)
                     : kDefaultAwayModeDuration;
  std::optional<Date> storedEnd;
  if (auto seconds = settings.doubleValue(keys::awayModeEndsAt)) storedEnd = Date{*seconds};
  const bool storedEnabled = settings.boolValue(keys::stayAvailableEnabled).value_or(false);
  hasAcknowledgedSafetyNotice_ = settings.boolValue(keys::awayModeSafetyNoticeAcknowledged).value_or(false);

  const Date now = deps_.clock->now();
  if (!storedEnabled) {
    stayAvailableEnabled_ = false;
    awayModeEndsAt_.reset();
  } else if (storedEnd && *storedEnd <= now) {
    // Ended while the app was not running.
    stayAvailableEnabled_ = false;
    awayModeEndsAt_.reset();
    settings.setBool(keys::stayAvailableEnabled, false);
    settings.remove(keys::awayModeEndsAt);
  } else {
    stayAvailableEnabled_ = true;
    // Enabled with a timed duration but no stored end: a full period is counted from now and
    // stored, so the mode does not stay on without limit. Otherwise the stored end is kept, and
    // none means no expiry.
    if (!storedEnd && selectedDuration_ != AwayModeDuration::untilTurnedOff) {
      awayModeEndsAt_ = awayModeEndDate(selectedDuration_, now);
      persistEndDate();
    } else {
      awayModeEndsAt_ = storedEnd;
    }
  }

  refreshLoginItemState();
  restartActivity(stayAvailableEnabled_);
  scheduleExpiration();
}

MacAvailabilityController::~MacAvailabilityController() {
  // The timer's callback captures this, so it is cancelled before the members go away.
  deps_.timer->cancel();
  sleepActivity_.reset();
}

// Calling this while the mode is on starts the period again: with twelve hours, turning it on at
// 09:00 and again at 11:00 moves the end from 21:00 to 23:00. The end must be set before
// scheduleExpiration, which reads it.
void MacAvailabilityController::turnOnAwayMode() {
  setEnabledValue(true);
  deps_.settings->setBool(keys::stayAvailableEnabled, true);
  setEndsAtValue(awayModeEndDate(selectedDuration_, deps_.clock->now()));
  persistEndDate();
  restartActivity(true);
  scheduleExpiration();
}

void MacAvailabilityController::setStayAvailable(bool enabled) {
  if (enabled) {
    turnOnAwayMode();
    return;
  }
  // Already off with no end left, so neither the settings nor the timer need touching.
  if (!stayAvailableEnabled_ && !awayModeEndsAt_) return;
  setEnabledValue(false);
  deps_.settings->setBool(keys::stayAvailableEnabled, false);
  setEndsAtValue(std::nullopt);
  persistEndDate();
  deps_.timer->cancel();
  scheduledEnd_.reset();
  restartActivity(false);
}

// While the mode is on, the new period counts from now and not from when it was turned on:
// choosing eight hours at 15:00 gives 23:00. With untilTurnedOff there is no end, so the stored
// one is removed and the timer stays cancelled.
void MacAvailabilityController::selectDuration(AwayModeDuration duration) {
  if (selectedDuration_ != duration) {
    selectedDuration_ = duration;
    emit selectedDurationChanged();
  }
  deps_.settings->setString(keys::awayModeDuration, std::string(rawValue(duration)));
  if (stayAvailableEnabled_) {
    setEndsAtValue(awayModeEndDate(duration, deps_.clock->now()));
    persistEndDate();
    scheduleExpiration();
  }
}

void MacAvailabilityController::persistEndDate() {
  if (awayModeEndsAt_)
    deps_.settings->setDouble(keys::awayModeEndsAt, awayModeEndsAt_->secondsSince1970);
  else
    deps_.settings->remove(keys::awayModeEndsAt);
}

void MacAvailabilityController::scheduleExpiration() {
  deps_.timer->cancel();
  scheduledEnd_.reset();
  if (!stayAvailableEnabled_ || !awayModeEndsAt_) return;
  const Date end = *awayModeEndsAt_;
  scheduledEnd_ = end;
  // With twelve hours left the wait is 300 s, with 120 s left it is 120 s, and an end already past
  // gives 0. Rounding up to whole nanoseconds keeps the wait from being cut short.
  const double wait = std::clamp(end.timeIntervalSince(deps_.clock->now()), 0.0, kLongestWait);
  deps_.timer->start(std::chrono::nanoseconds(static_cast<long long>(std::ceil(wait * 1e9))), [this, end] {
    // A moved end has its own, newer expiry.
    if (scheduledEnd_ != end || awayModeEndsAt_ != end) return;
    recheckExpiration();
  });
}

// Turns the mode off once the end is reached, the exact moment included; before that it schedules
// the next slice from the current clock.
void MacAvailabilityController::recheckExpiration() {
  if (!stayAvailableEnabled_ || !awayModeEndsAt_) return;
  if (*awayModeEndsAt_ <= deps_.clock->now())
    setStayAvailable(false);
  else
    scheduleExpiration();
}

// Drops the old activity before asking for a new one, and signals only the net change, so swapping
// one held activity for another stays silent. A failed request is reported through the last error,
// while the mode and its end remain as they were.
void MacAvailabilityController::restartActivity(bool begin) {
  const bool wasHolding = isHoldingOffSleep();
  sleepActivity_.reset();
  std::optional<std::string> error;
  if (begin && deps_.activities) {
    auto grant = deps_.activities->beginActivity(kActivityReason);
    sleepActivity_ = std::move(grant.activity);
    if (grant.error) error = std::string(kSleepErrorPrefix) + grant.error->description();
  }
  if (isHoldingOffSleep() != wasHolding) emit isHoldingOffSleepChanged();
  if (error) setLastError(std::move(error));
}

std::optional<MacAvailabilityController::RemainingTime> MacAvailabilityController::remainingTime(Date at) const {
  if (!stayAvailableEnabled_ || !awayModeEndsAt_) return std::nullopt;
  // Whole seconds first, then whole minutes: 7379.8 s becomes 7379, shown as 2 hours and 2
  // minutes. A past end gives zero for both.
  const double interval = std::trunc(awayModeEndsAt_->timeIntervalSince(at));
  const long long seconds = interval > 0 ? static_cast<long long>(interval) : 0;
  return RemainingTime{seconds / 3600, (seconds % 3600) / 60};
}

// Registers only from notRegistered and unregisters only from enabled or requiresApproval; any
// other status just refreshes the state. The status is read again on every path, failures
// included, so the published state follows the login item and not the request.
void MacAvailabilityController::setLoginItemEnabled(bool enabled) {
  if (!deps_.loginItem) {
    refreshLoginItemState();
    return;
  }
  const LoginItemStatus status = deps_.loginItem->status();
  try {
    if (enabled) {
      if (status != LoginItemStatus::notRegistered) {
        refreshLoginItemState();
        return;
      }
      deps_.loginItem->registerItem();
    } else {
      if (status != LoginItemStatus::enabled && status != LoginItemStatus::requiresApproval) {
        refreshLoginItemState();
        return;
      }
      deps_.loginItem->unregisterItem();
    }
    refreshLoginItemState();
  } catch (const ErrorBase& error) {
    refreshLoginItemState();
    setLastError(std::string(kLoginItemErrorPrefix) + error.description());
  } catch (const std::exception& error) {
    refreshLoginItemState();
    setLastError(std::string(kLoginItemErrorPrefix) + error.what());
  }
}

void MacAvailabilityController::refreshLoginItemState() {
  LoginItemState state = LoginItemState::unavailable;
  if (deps_.loginItem) {
    switch (deps_.loginItem->status()) {
      case LoginItemStatus::notRegistered:
        state = LoginItemState::disabled;
        break;
      case LoginItemStatus::enabled:
        state = LoginItemState::enabled;
        break;
      case LoginItemStatus::requiresApproval:
        state = LoginItemState::requiresApproval;
        break;
      case LoginItemStatus::notFound:
        state = LoginItemState::unavailable;
        break;
    }
  }
  setLoginItemStateValue(state);
}

void MacAvailabilityController::setHasAcknowledgedSafetyNotice(bool acknowledged) {
  // Written even when the value is unchanged, so the setting exists after the first call.
  deps_.settings->setBool(keys::awayModeSafetyNoticeAcknowledged, acknowledged);
  if (hasAcknowledgedSafetyNotice_ == acknowledged) return;
  hasAcknowledgedSafetyNotice_ = acknowledged;
  emit hasAcknowledgedSafetyNoticeChanged();
}

void MacAvailabilityController::setLastError(std::optional<std::string> error) {
  if (lastError_ == error) return;
  lastError_ = std::move(error);
  emit lastErrorChanged();
}

// A directly connected slot runs inside the emit, before turnOnAwayMode or setStayAvailable has
// updated the end, so it may still see the previous one.
void MacAvailabilityController::setEnabledValue(bool value) {
  if (stayAvailableEnabled_ == value) return;
  stayAvailableEnabled_ = value;
  emit stayAvailableEnabledChanged();
}

void MacAvailabilityController::setEndsAtValue(std::optional<Date> value) {
  if (awayModeEndsAt_ == value) return;
  awayModeEndsAt_ = value;
  emit awayModeEndsAtChanged();
}

void MacAvailabilityController::setLoginItemStateValue(LoginItemState value) {
  if (loginItemState_ == value) return;
  loginItemState_ = value;
  emit loginItemStateChanged();
}

}  // namespace tessary
