#pragma once

#include <chrono>
#include <compare>

namespace tessary {

// A point in time as seconds since 1970-01-01 00:00:00 UTC, fractions kept.
struct Date {
  double secondsSince1970 = 0;

  static Date fromMilliseconds(double ms) { return Date{ms / 1000.0}; }
  double millisecondsSince1970() const { return secondsSince1970 * 1000.0; }
  Date adding(double seconds) const { return Date{secondsSince1970 + seconds}; }
  double timeIntervalSince(const Date& other) const { return secondsSince1970 - other.secondsSince1970; }

  auto operator<=>(const Date&) const = default;
};

}  // namespace tessary
