#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace tessary {

// The encoder bitrate a connection can carry, from what actually leaves it. While video
// waits in the send queue (or is dropped there), the link is the bottleneck: the rate
// drops to a share of the media bytes it carried over the last second. While the queue
// stays short, the rate climbs back step by step, never above the maximum. Not
// thread-safe; times are monotonic and given by the caller.
class VideoRateController {
 public:
  using Duration = std::chrono::nanoseconds;

  struct Settings {
    std::int64_t maximumBitrate = 6'000'000;  // bit/s
    std::int64_t minimumBitrate = 100'000;
    // Queue wait of a packet above which the link counts as congested.
    Duration congestedWait = std::chrono::milliseconds(100);
    // How often the rate may change, and the span its throughput is measured over.
    Duration interval = std::chrono::milliseconds(500);
    Duration window = std::chrono::seconds(1);
    // The share of the measured media rate aimed at when congested.
    double backOff = 0.8;
    // The step up after an interval without congestion.
    double increase = 1.15;
  };

  explicit VideoRateController(Settings settings);

  // A send left the queue for the socket: its wire bytes, the access unit bytes it held
  // (0 for messages) and how long it waited.
  void noteSent(std::size_t wireBytes, std::size_t mediaBytes, Duration waited, Duration now);
  // Video was dropped from the queue.
  void noteDropped(Duration now);
  // The new bitrate when it should change at `now`.
  std::optional<std::int64_t> update(Duration now);

  std::int64_t bitrate() const { return bitrate_; }
  void setMaximumBitrate(std::int64_t maximum);

 private:
  struct Sample {
    Duration at;
    std::size_t mediaBytes;
  };
  Settings settings_;
  std::int64_t bitrate_;
  std::deque<Sample> samples_;
  std::optional<Duration> lastChange_;
  std::optional<Duration> firstSample_;
  bool congested_ = false;  // since the last change
};

}  // namespace tessary
