/*
 * Maps the away mode state to what its card shows. The title, subtitle and duration functions
 * return text keys for the caller to look up, while countdownText() returns finished text in the
 * given language. Nothing is stored, so each result depends on the arguments and the string tables
 * alone.
 */
#include "Tessary/views/AwayModeCardContent.hpp"

#include "Tessary/views/MainBundle.hpp"
#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {

AwayModeCardContent::Symbol AwayModeCardContent::headerSymbol(bool permissionsReady, bool readyForAway,
                                                              bool holdingOffSleep) {
  // One missing condition is enough for the orange half shield.
  if (permissionsReady && readyForAway && holdingOffSleep) return {"checkmark.shield.fill", Tint::green};
  return {"shield.lefthalf.filled", Tint::orange};
}

std::string_view AwayModeCardContent::title(bool enabled) {
  return enabled ? text::awayModeActive : text::prepareForAwayAccess;
}

std::string_view AwayModeCardContent::subtitle(bool enabled, bool holdingOffSleep) {
  if (!enabled) return text::prepareForAwayAccessSubtitle;
  // Enabled without holding off sleep gets a text of its own, so the card does not claim more than
  // is true.
  return holdingOffSleep ? text::awayModeActiveSubtitle : text::awayModeNotHoldingSubtitle;
}

std::string_view AwayModeCardContent::durationLabel(AwayModeDuration duration) {
  switch (duration) {
    case AwayModeDuration::eightHours: return text::eightHours;
    case AwayModeDuration::twelveHours: return text::twelveHours;
    case AwayModeDuration::nextMorning: return text::tomorrowAtSix;
    case AwayModeDuration::untilTurnedOff: return text::untilTurnedOff;
  }
  // Reached only by a value outside the listed durations.
  return text::twelveHours;
}

AwayModeCardContent::Symbol AwayModeCardContent::readinessSymbol(bool holds) {
  if (holds) return {"checkmark.circle.fill", Tint::green};
  return {"circle", Tint::secondary};
}

std::optional<std::string> AwayModeCardContent::countdownText(
    AppLanguage language, AwayModeDuration selected,
    const std::optional<MacAvailabilityController::RemainingTime>& remaining) {
  // Checked first, so this choice shows its label even when a remaining time is passed in.
  if (selected == AwayModeDuration::untilTurnedOff)
    return language.localizedString(text::untilTurnedOff, MainBundle::shared());
  if (!remaining) return std::nullopt;
  // Below one hour the zero is left out: 0 h 45 min passes just "45", while 2 h 5 min passes "2"
  // and "5", without padding.
  if (remaining->hours < 1)
    return language.format(text::endsInMinutesFormat, {std::to_string(remaining->minutes)}, MainBundle::shared());
  return language.format(text::endsInHoursMinutesFormat,
                         {std::to_string(remaining->hours), std::to_string(remaining->minutes)}, MainBundle::shared());
}

}  // namespace tessary
