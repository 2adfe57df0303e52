#pragma once

#include <concepts>

namespace tessary {

// Exponential back-off settings. A plain value: the reconnecting component counts
// its attempts and schedules the wait itself.
struct ReconnectionPolicy {
  double initialDelay = 0.5;
  double maximumDelay = 20;
  double multiplier = 1.8;
  double jitterFraction = 0.2;

  bool operator==(const ReconnectionPolicy&) const = default;

  // The wait in seconds before `attempt` (limited to 0...32). `randomUnit` in 0...1
  // spreads it by up to ±jitterFraction; 0.5 gives the plain capped exponential.
  // Never negative.
  double delay(long long attempt, double randomUnit) const;

  // The same with `randomUnit` drawn from `random` (any callable returning 0...1),
  // so callers that want jitter can inject their source and tests stay exact.
  template <std::invocable RandomUnit>
  double delay(long long attempt, RandomUnit&& random) const {
    return delay(attempt, static_cast<double>(random()));
  }
};

}  // namespace tessary
