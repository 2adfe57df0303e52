#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tessary {

// The screen sender's bitrate from the phone's congestion feedback, in the manner of
// Google's congestion control: a delay-based detector (the queueing delay the path added
// over the feedback window) and a loss-based one. Overuse or heavy loss cut the rate to
// what the path delivered; a clear path lets it climb, fast while far below the rate of
// the last congestion and gently near it. The result stays within [minimum, ceiling].
//
// A plain value: not thread-safe, no clock of its own (tests pass their own times).
class WebRTCBandwidthEstimator {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // One reading of the feedback over a short window.
  struct Feedback {
    std::int64_t sentBitrate = 0;      // bit/s the sender put on the path
    std::int64_t receivedBitrate = 0;  // bit/s the phone received
    double lossFraction = 0;           // 0...1 of the packets sent in the window
    double queueGrowthMs = 0;          // how much the path's queueing delay grew over the window
  };

  struct Settings {
    std::int64_t minimumBitrate = 150'000;
    std::int64_t startBitrate = 2'500'000;
    // Queueing delay growth over one window that counts as overuse.
    double overuseGrowthMs = 8;
    double heavyLoss = 0.10;
    double lightLoss = 0.02;
    // Minimum time between two decreases: a cut needs a round trip and the drained queue
    // to show in the feedback.
    std::chrono::milliseconds decreaseInterval{800};
    // Climb per second: multiplicative far from the last congestion, additive near it.
    double fastIncreasePerSecond = 0.2;
    std::int64_t slowIncreasePerSecond = 100'000;
  };

  explicit WebRTCBandwidthEstimator(std::int64_t ceiling) : WebRTCBandwidthEstimator(ceiling, Settings{}) {}
  WebRTCBandwidthEstimator(std::int64_t ceiling, Settings settings);

  // Returns the new estimate.
  std::int64_t update(const Feedback& feedback, TimePoint now);
  // The route's cap (or the profile's rate): the estimate never goes above it.
  void setCeiling(std::int64_t ceiling);

  std::int64_t estimate() const { return estimate_; }
  std::int64_t ceiling() const { return ceiling_; }

 private:
  std::int64_t clamp(double value) const;

  const Settings settings_;
  std::int64_t ceiling_;
  std::int64_t estimate_;
  std::optional<TimePoint> lastUpdate_;
  std::optional<TimePoint> lastDecrease_;
  // The rate at which the path last showed congestion.
  std::optional<std::int64_t> congestionBitrate_;
};

}  // namespace tessary

namespace tessary {

// The largest frame size worth sending at a bitrate, with hysteresis: a step down once
// the rate is well below what the size needs, a step up once it reaches what the larger
// size needs, and never two steps closer than `holdTime` (each costs a key frame and a
// jolt of the picture).
class WebRTCVideoSizeLadder {
 public:
  struct Bounds {
    int width = 0, height = 0;
    bool operator==(const Bounds&) const = default;
  };
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds holdTime{3};

  // Bounds for the bitrate now; none: the full size.
  std::optional<Bounds> update(std::int64_t bitrate, TimePoint now);

 private:
  int level_ = 0;  // 0: full size
  std::optional<TimePoint> lastChange_;
};

}  // namespace tessary
