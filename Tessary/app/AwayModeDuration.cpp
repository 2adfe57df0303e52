#include "Tessary/app/AwayModeDuration.hpp"

#include <cmath>
#include <ctime>

namespace tessary {

namespace {

constexpr double kEightHours = 28'800;
constexpr double kTwelveHours = 43'200;

std::optional<Date> nextMorning(Date from) {
  const auto start = static_cast<std::time_t>(std::floor(from.secondsSince1970));
  std::tm local{};
  if (!localtime_r(&start, &local)) return from.adding(kTwelveHours);

  // The wanted day, normalised once so month and year ends roll over.
  std::tm day = local;
  day.tm_mday += 1;
  day.tm_hour = 12;
  day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  if (std::mktime(&day) == static_cast<std::time_t>(-1)) return from.adding(kTwelveHours);
  const int year = day.tm_year, month = day.tm_mon, mday = day.tm_mday;

  // 06:00 read as standard and as daylight time; keep readings that come back as
  // 06:00 of that day, the earliest first (a repeated hour).
  std::optional<std::time_t> best;
  for (int isdst : {1, 0}) {
    std::tm morning{};
    morning.tm_year = year;
    morning.tm_mon = month;
    morning.tm_mday = mday;
    morning.tm_hour = 6;
    morning.tm_isdst = isdst;
    std::time_t t = std::mktime(&morning);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm check{};
    if (!localtime_r(&t, &check)) continue;
    if (check.tm_year == year && check.tm_mon == month && check.tm_mday == mday && check.tm_hour == 6 &&
        check.tm_min == 0 && check.tm_sec == 0 && (!best || t < *best))
      best = t;
  }
  if (!best) {
    // 06:00 falls in a gap: the first existing time after it, which mktime gives for
    // an unspecified daylight flag by reading it with the offset before the gap.
    std::tm morning{};
    morning.tm_year = year;
    morning.tm_mon = month;
    morning.tm_mday = mday;
    morning.tm_hour = 6;
    morning.tm_isdst = -1;
    std::time_t t = std::mktime(&morning);
    std::tm check{};
    if (t == static_cast<std::time_t>(-1) || !localtime_r(&t, &check)) return std::nullopt;
    if (check.tm_year != year || check.tm_mon != month || check.tm_mday != mday || check.tm_hour < 6)
      return std::nullopt;
    best = t;
  }
  return Date{static_cast<double>(*best)};
}

}  // namespace

std::optional<Date> awayModeEndDate(AwayModeDuration duration, Date from) {
  switch (duration) {
    case AwayModeDuration::eightHours:
      return from.adding(kEightHours);
    case AwayModeDuration::twelveHours:
      return from.adding(kTwelveHours);
    case AwayModeDuration::nextMorning:
      return nextMorning(from);
    case AwayModeDuration::untilTurnedOff:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tessary
