/*
 * Adds up relayed connection time for one UTC month from a series of route samples. Each sample
 * first passes the month check, which may clear the total and the remembered sample, and is only
 * then compared with that remembered sample. A gap that crosses a month boundary is therefore not
 * counted in either month.
 */
#include "TessaryCore/internet/MonthlyRelayUsage.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tessary {

namespace {

// Days since 1970-01-01 to the proleptic Gregorian year and month (H. Hinnant's
// civil_from_days).
void civilFromDays(std::int64_t z, std::int64_t& year, unsigned& month) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  // Months are counted from March here: mp 0 to 9 are March to December, 10 and 11 are January and
  // February, which belong to the next calendar year.
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string MonthlyRelayUsage::monthBucketFor(Date date) {
  std::int64_t year = 0;
  unsigned month = 0;
  // Rounding down keeps times before 1970 on the right day: -1 s gives day -1, not day 0.
  const double days = std::floor(date.secondsSince1970 / 86400.0);
  // About ±2.7 million years around 1970; outside it the components count as missing.
  if (std::isfinite(days) && std::abs(days) < 1e9) civilFromDays(static_cast<std::int64_t>(days), year, month);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u", static_cast<long long>(year), month);
  return text;
}

void MonthlyRelayUsage::rollOver(Date date) {
  std::string bucket = monthBucketFor(date);
  if (bucket == monthBucket) return;
  monthBucket = std::move(bucket);
  seconds = 0;
  lastSampleAt.reset();
  lastRoute.reset();
}

void MonthlyRelayUsage::record(WebRTCConnectionRoute route, Date at) {
  rollOver(at);
  if (route == WebRTCConnectionRoute::relay && lastRoute == WebRTCConnectionRoute::relay && lastSampleAt) {
    const double gap = at.timeIntervalSince(*lastSampleAt);
    // With relay samples at 0 s, 8 s and 20 s only the first gap counts, giving 8 s.
    if (gap > 0 && gap <= maximumSampleGap) seconds += gap;
  }
  lastSampleAt = at;
  lastRoute = route;
}

}  // namespace tessary
