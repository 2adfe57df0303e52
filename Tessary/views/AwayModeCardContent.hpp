#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Tessary/app/AwayModeDuration.hpp"
#include "Tessary/app/MacAvailabilityController.hpp"
#include "Tessary/views/ViewStyle.hpp"
#include "TessaryCore/localization/AppLanguage.hpp"

namespace tessary {

// The Away Mode card's texts and symbols, decided without widgets.
class AwayModeCardContent {
 public:
  struct Symbol {
    std::string_view name;
    Tint tint;
    bool operator==(const Symbol&) const = default;
  };

  // Green only while sleep is really held off: a setting that is on is not enough.
  static Symbol headerSymbol(bool permissionsReady, bool readyForAway, bool holdingOffSleep);
  static std::string_view title(bool stayAvailableEnabled);     // a key
  static std::string_view subtitle(bool stayAvailableEnabled, bool holdingOffSleep);  // a key
  static std::string_view durationLabel(AwayModeDuration duration);  // a key
  static Symbol readinessSymbol(bool holds);
  static bool showsApproveLoginItem(MacAvailabilityController::LoginItemState state) {
    return state == MacAvailabilityController::LoginItemState::requiresApproval;
  }
  // The countdown for the remaining time; none when there is nothing to show.
  static std::optional<std::string> countdownText(AppLanguage language, AwayModeDuration selected,
                                                  const std::optional<MacAvailabilityController::RemainingTime>& remaining);
};

}  // namespace tessary
