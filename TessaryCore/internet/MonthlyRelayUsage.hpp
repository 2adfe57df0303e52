#pragma once

#include <optional>
#include <string>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/internet/WebRTCConnectionRoute.hpp"

namespace tessary {

// The phone's meter of relayed session time for one calendar month (UTC): only the
// gaps of at most 10 s between two consecutive relay samples of the month count. A
// plain value; every time comes from the caller. The host does not use it.
struct MonthlyRelayUsage {
  static constexpr double maximumSampleGap = 10;

  std::string monthBucket;
  double seconds = 0;
  std::optional<Date> lastSampleAt;
  std::optional<WebRTCConnectionRoute> lastRoute;

  MonthlyRelayUsage() = default;
  explicit MonthlyRelayUsage(Date now) : monthBucket(monthBucketFor(now)) {}

  bool operator==(const MonthlyRelayUsage&) const = default;

  // Rolls over when `at` lies in another month, counts the gap since a previous relay
  // sample when this one is on the relay too, then remembers this sample.
  void record(WebRTCConnectionRoute route, Date at);
  // Starts a new month when `date` lies in another month than monthBucket.
  void rollOver(Date date);

  // "%04d-%02d" of the date's Gregorian year and month in UTC; a date outside the
  // calendar (not finite, or too far out) counts as year 0, month 0.
  static std::string monthBucketFor(Date date);

  void encode(coding::ObjectEncoder& out) const {
    out("monthBucket", monthBucket);
    out("seconds", seconds);
    out("lastSampleAt", lastSampleAt);
    out("lastRoute", lastRoute);
  }
  static MonthlyRelayUsage decode(const coding::ObjectDecoder& in) {
    MonthlyRelayUsage usage;
    usage.monthBucket = in.required<std::string>("monthBucket");
    usage.seconds = in.required<double>("seconds");
    usage.lastSampleAt = in.optional<Date>("lastSampleAt");
    usage.lastRoute = in.optional<WebRTCConnectionRoute>("lastRoute");
    return usage;
  }
};

}  // namespace tessary
