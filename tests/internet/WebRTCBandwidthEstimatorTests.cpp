#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "TessaryCore/internet/WebRTCBandwidthEstimator.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Feedback = WebRTCBandwidthEstimator::Feedback;
using TimePoint = WebRTCBandwidthEstimator::TimePoint;

// A simulated bottleneck: the sender sends at the estimate, the path delivers at most
// `capacity`; above it the queue grows, and once the queue is full the excess is lost.
struct Path {
  double capacity;
  double queueMs = 0;
  double queueLimitMs = 200;

  Feedback carry(double sending, double seconds) {
    Feedback f;
    f.sentBitrate = static_cast<std::int64_t>(sending);
    const double excessMs = (sending - capacity) / capacity * seconds * 1000;
    const double before = queueMs;
    queueMs = std::clamp(queueMs + excessMs, 0.0, queueLimitMs);
    f.queueGrowthMs = queueMs - before;
    const double lostBits = std::max(0.0, before + excessMs - queueLimitMs) / 1000 * capacity;
    f.lossFraction = sending > 0 ? std::clamp(lostBits / (sending * seconds), 0.0, 1.0) : 0;
    f.receivedBitrate = static_cast<std::int64_t>(std::min(sending, capacity));
    return f;
  }
};

struct Simulation {
  WebRTCBandwidthEstimator estimator;
  TimePoint now{};
  explicit Simulation(std::int64_t ceiling) : estimator(ceiling) {}
  // Runs `seconds` of 200 ms readings through the path; returns the mean estimate over
  // the last quarter and the largest queue seen in it.
  std::pair<double, double> drive(Path& path, double seconds) {
    const int steps = static_cast<int>(seconds / 0.2);
    double sum = 0, worstQueue = 0;
    int counted = 0;
    for (int i = 0; i < steps; ++i) {
      now += 200ms;
      const auto f = path.carry(static_cast<double>(estimator.estimate()), 0.2);
      estimator.update(f, now);
      if (i >= steps * 3 / 4) {
        sum += static_cast<double>(estimator.estimate());
        worstQueue = std::max(worstQueue, path.queueMs);
        ++counted;
      }
    }
    return {sum / counted, worstQueue};
  }
};

TEST(WebRTCBandwidthEstimator, FollowsTheBottleneckAndClimbsBackWhenItClears) {
  struct Case {
    double capacity;
    std::int64_t ceiling;
  };
  for (const auto& c : {Case{2'000'000, 6'000'000}, Case{800'000, 6'000'000}, Case{4'000'000, 6'000'000},
                        Case{2'000'000, 1'200'000}}) {
    SCOPED_TRACE(c.capacity);
    Simulation run(c.ceiling);
    EXPECT_EQ(run.estimator.estimate(), std::min<std::int64_t>(2'500'000, c.ceiling));
    Path path{c.capacity};
    const auto [mean, queue] = run.drive(path, 30);
    const double expected = std::min(c.capacity, static_cast<double>(c.ceiling));
    // Close under the bottleneck (or at the cap) with the queue kept short.
    EXPECT_LE(mean, expected * 1.05);
    EXPECT_GE(mean, expected * 0.6);
    EXPECT_LT(queue, 150);
    EXPECT_LE(run.estimator.estimate(), c.ceiling);

    // The limit lifts: the estimate climbs to the cap within 20 s.
    Path open{100'000'000};
    run.drive(open, 20);
    EXPECT_EQ(run.estimator.estimate(), c.ceiling);
  }
}

TEST(WebRTCBandwidthEstimator, ReadingsAreBoundedAndSparse) {
  WebRTCBandwidthEstimator estimator(6'000'000);
  TimePoint now{};
  // Heavy loss cuts in proportion, but not twice within the decrease interval.
  now += 200ms;
  const auto first = estimator.update({2'500'000, 1'000'000, 0.5, 0}, now);
  EXPECT_EQ(first, 2'500'000 * 3 / 4);
  now += 100ms;
  EXPECT_EQ(estimator.update({2'500'000, 1'000'000, 0.5, 0}, now), first);
  // Overuse: a little under what got through.
  now += 800ms;
  EXPECT_EQ(estimator.update({1'800'000, 1'000'000, 0, 40}, now), 850'000);
  // Light loss holds the rate.
  now += 800ms;
  EXPECT_EQ(estimator.update({900'000, 850'000, 0.05, 0}, now), 850'000);
  // Never below the minimum, whatever the readings; nonsense values are ignored.
  for (int i = 0; i < 50; ++i) {
    now += 800ms;
    estimator.update({100, 0, 1.0, 1e9}, now);
  }
  EXPECT_EQ(estimator.estimate(), 150'000);
  // A burst lost at the queue: the cut stops near what the path delivered meanwhile.
  WebRTCBandwidthEstimator burst(6'000'000);
  now += 1s;
  EXPECT_EQ(burst.update({9'000'000, 1'900'000, 0.8, 0}, now), 1'500'000);
  for (int i = 0; i < 5; ++i) {
    now += 1s;
    EXPECT_EQ(burst.update({9'000'000, 1'900'000, 0.8, 0}, now), 1'425'000);
  }
  EXPECT_EQ(estimator.estimate(), 150'000);
  now += 500ms;
  estimator.update({100'000, 100'000, std::nan(""), std::nan("")}, now);
  EXPECT_GE(estimator.estimate(), 150'000);
  // A still screen (nothing sent) does not let the estimate run away.
  WebRTCBandwidthEstimator idle(6'000'000);
  TimePoint t{};
  for (int i = 0; i < 200; ++i) {
    t += 200ms;
    idle.update({20'000, 20'000, 0, 0}, t);
  }
  EXPECT_EQ(idle.estimate(), 2'500'000);
  // A lower ceiling applies at once.
  idle.setCeiling(1'200'000);
  EXPECT_EQ(idle.estimate(), 1'200'000);
}

TEST(WebRTCVideoSizeLadder, StepsWithHysteresisAndAHoldTime) {
  WebRTCVideoSizeLadder ladder;
  using B = WebRTCVideoSizeLadder::Bounds;
  TimePoint now{};
  EXPECT_EQ(ladder.update(6'000'000, now), std::nullopt);
  // 2 Mbit/s is still within the full size's band; well below it, 720p.
  EXPECT_EQ(ladder.update(2'000'000, now), std::nullopt);
  EXPECT_EQ(ladder.update(1'500'000, now), (B{1280, 720}));
  // Within the hold time nothing changes, down or up.
  EXPECT_EQ(ladder.update(300'000, now + 1s), (B{1280, 720}));
  EXPECT_EQ(ladder.update(300'000, now + 3s), (B{640, 360}));
  // Up one step at a time, each after the hold time, once the rate is what the size needs.
  EXPECT_EQ(ladder.update(600'000, now + 7s), (B{960, 540}));
  EXPECT_EQ(ladder.update(900'000, now + 11s), (B{960, 540}));
  EXPECT_EQ(ladder.update(1'100'000, now + 11s), (B{1280, 720}));
  EXPECT_EQ(ladder.update(6'000'000, now + 12s), (B{1280, 720}));
  EXPECT_EQ(ladder.update(2'400'000, now + 14s), std::nullopt);
  // The band: a dip to 2 Mbit/s keeps the size.
  EXPECT_EQ(ladder.update(2'000'000, now + 20s), std::nullopt);
}

}  // namespace
}  // namespace tessary
