#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "TessaryCore/protocol/ReconnectionPolicy.hpp"

namespace tessary {
namespace {

const ReconnectionPolicy kHost{0.5, 20, 1.8, 0.2};

struct DelayCase {
  ReconnectionPolicy policy;
  long long attempt;
  double randomUnit;
  double expected;
};

TEST(ReconnectionPolicy, DelaysByAttemptAndRandomUnit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<DelayCase> cases = {
      // The host's values without jitter.
      {kHost, -5, 0.5, 0.5},
      {kHost, 0, 0.5, 0.5},
      {kHost, 1, 0.5, 0.9},
      {kHost, 2, 0.5, 1.62},
      {kHost, 3, 0.5, 2.916},
      {kHost, 4, 0.5, 5.2488},
      {kHost, 5, 0.5, 9.44784},
      {kHost, 6, 0.5, 17.006112},
      {kHost, 7, 0.5, 20},
      {kHost, 1000, 0.5, 20},
      // Jitter at the ends of the range and beyond it.
      {kHost, 0, 0, 0.4},
      {kHost, 0, 1, 0.6},
      {kHost, 0, 7, 0.6},
      {kHost, 0, -3, 0.4},
      {kHost, 0, 0.75, 0.55},
      {kHost, 7, 1, 24},
      {kHost, 7, 0, 16},
      {kHost, 0, nan, 0.6},
      // Jitter larger than the wait never makes it negative.
      {{0.5, 20, 1.8, 1.5}, 3, 0, 0},
      // A multiplier of 1 keeps the initial delay, still capped.
      {{2, 20, 1, 0.2}, 0, 0.5, 2},
      {{2, 20, 1, 0.2}, 30, 0.5, 2},
      {{30, 20, 1, 0.2}, 4, 0.5, 20},
      // A power that is not a number falls back to the maximum.
      {{0, 20, std::numeric_limits<double>::infinity(), 0}, 0, 0.5, 0},
      {{0, 20, std::numeric_limits<double>::infinity(), 0}, 1, 0.5, 20},
      // Growth overflowing to infinity is capped.
      {{1, 60, 1e300, 0}, 32, 0.5, 60},
  };
  for (const auto& c : cases) {
    const double got = c.policy.delay(c.attempt, c.randomUnit);
    EXPECT_NEAR(got, c.expected, 1e-9) << "attempt " << c.attempt << " r " << c.randomUnit << " initial "
                                       << c.policy.initialDelay;
  }
}

TEST(ReconnectionPolicy, AttemptIsLimitedToThirtyTwo) {
  const ReconnectionPolicy slow{1e-12, 1e9, 2, 0.2};
  EXPECT_EQ(slow.delay(-5, 0.5), slow.delay(0, 0.5));
  EXPECT_EQ(slow.delay(33, 0.5), slow.delay(32, 0.5));
  EXPECT_EQ(slow.delay(1000, 0.5), slow.delay(32, 0.5));
  EXPECT_LT(slow.delay(31, 0.5), slow.delay(32, 0.5));
  EXPECT_DOUBLE_EQ(slow.delay(32, 0.5), 1e-12 * std::pow(2.0, 32));
}

TEST(ReconnectionPolicy, InjectedRandomSourceIsUsed) {
  int calls = 0;
  auto source = [&calls] {
    ++calls;
    return 1.0;
  };
  EXPECT_NEAR(kHost.delay(2, source), 1.62 * 1.2, 1e-12);
  EXPECT_EQ(calls, 1);
}

TEST(ReconnectionPolicy, EqualityComparesAllFields) {
  EXPECT_EQ(kHost, (ReconnectionPolicy{0.5, 20, 1.8, 0.2}));
  EXPECT_NE(kHost, (ReconnectionPolicy{0.5, 20, 1.8, 0.25}));
  EXPECT_NE(kHost, (ReconnectionPolicy{0.5, 21, 1.8, 0.2}));
}

}  // namespace
}  // namespace tessary
