#pragma once

#include <array>
#include <optional>

#include "TessaryCore/foundation/Date.hpp"
#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// How long Away Mode lasts once turned on.
enum class AwayModeDuration { eightHours, twelveHours, nextMorning, untilTurnedOff };
TESSARY_STRING_ENUM(AwayModeDuration, {AwayModeDuration::eightHours, "eightHours"},
                    {AwayModeDuration::twelveHours, "twelveHours"}, {AwayModeDuration::nextMorning, "nextMorning"},
                    {AwayModeDuration::untilTurnedOff, "untilTurnedOff"});

inline constexpr std::array<AwayModeDuration, 4> allAwayModeDurations{
    AwayModeDuration::eightHours, AwayModeDuration::twelveHours, AwayModeDuration::nextMorning,
    AwayModeDuration::untilTurnedOff};

inline constexpr AwayModeDuration kDefaultAwayModeDuration = AwayModeDuration::twelveHours;

// The end of a period of `duration` starting at `from`, in the process's local time
// zone (TZ): none for untilTurnedOff. nextMorning is 06:00 of the next calendar day
// (the earlier of two 06:00s when the clock is set back across it, the first time
// after a gap that skips it).
std::optional<Date> awayModeEndDate(AwayModeDuration duration, Date from);

}  // namespace tessary
