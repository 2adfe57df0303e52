#include "TessaryCore/internet/WebRTCBandwidthEstimator.hpp"

#include <algorithm>
#include <cmath>

namespace tessary {

WebRTCBandwidthEstimator::WebRTCBandwidthEstimator(std::int64_t ceiling, Settings settings)
    : settings_(settings), ceiling_(std::max(ceiling, settings.minimumBitrate)), estimate_(0) {
  estimate_ = clamp(static_cast<double>(settings_.startBitrate));
}

std::int64_t WebRTCBandwidthEstimator::clamp(double value) const {
  if (!std::isfinite(value)) value = static_cast<double>(settings_.minimumBitrate);
  const double bounded = std::clamp(value, static_cast<double>(settings_.minimumBitrate), static_cast<double>(ceiling_));
  return static_cast<std::int64_t>(bounded);
}

void WebRTCBandwidthEstimator::setCeiling(std::int64_t ceiling) {
  ceiling_ = std::max(ceiling, settings_.minimumBitrate);
  estimate_ = clamp(static_cast<double>(estimate_));
}

std::int64_t WebRTCBandwidthEstimator::update(const Feedback& feedback, TimePoint now) {
  const double elapsed =
      lastUpdate_ ? std::clamp(std::chrono::duration<double>(now - *lastUpdate_).count(), 0.0, 1.0) : 0.0;
  lastUpdate_ = now;
  const double loss = std::clamp(std::isfinite(feedback.lossFraction) ? feedback.lossFraction : 0.0, 0.0, 1.0);
  const bool overuse = std::isfinite(feedback.queueGrowthMs) && feedback.queueGrowthMs > settings_.overuseGrowthMs;
  const bool mayDecrease = !lastDecrease_ || now - *lastDecrease_ >= settings_.decreaseInterval;

  if (overuse || loss > settings_.heavyLoss) {
    if (!mayDecrease) return estimate_;
    const double delivered = feedback.receivedBitrate > 0 ? static_cast<double>(feedback.receivedBitrate)
                                                          : static_cast<double>(estimate_);
    double next = static_cast<double>(estimate_);
    // Overuse: a little under what got through, so the queue drains.
    if (overuse) next = std::min(next, 0.85 * delivered);
    // Heavy loss: the loss-based rule (loss-proportional cut), yet not far below what the
    // path delivered meanwhile: one burst (a key frame) must not throw the rate away.
    if (loss > settings_.heavyLoss) {
      double cut = static_cast<double>(estimate_) * (1 - 0.5 * loss);
      if (feedback.receivedBitrate > 0) cut = std::max(cut, 0.75 * delivered);
      next = std::min(next, cut);
    }
    congestionBitrate_ = static_cast<std::int64_t>(std::max(delivered, next));
    lastDecrease_ = now;
    estimate_ = clamp(next);
    return estimate_;
  }
  if (loss >= settings_.lightLoss || elapsed <= 0) return estimate_;  // hold

  double next = static_cast<double>(estimate_);
  const bool nearCongestion = congestionBitrate_ && next > 0.85 * static_cast<double>(*congestionBitrate_) &&
                              next < 1.15 * static_cast<double>(*congestionBitrate_);
  if (nearCongestion)
    next += static_cast<double>(settings_.slowIncreasePerSecond) * elapsed;
  else
    next *= std::pow(1 + settings_.fastIncreasePerSecond, elapsed);
  // Never climb far past what the sender uses: a still screen must not leave a rate the
  // path never carried. It only stops the climb; it never lowers the estimate.
  if (feedback.sentBitrate > 0) {
    const double usable = 1.5 * static_cast<double>(feedback.sentBitrate) + 200'000;
    if (next > usable) next = std::max(static_cast<double>(estimate_), usable);
  } else {
    next = static_cast<double>(estimate_);
  }
  if (congestionBitrate_ && next > 1.5 * static_cast<double>(*congestionBitrate_)) congestionBitrate_.reset();
  estimate_ = clamp(next);
  return estimate_;
}

}  // namespace tessary

namespace tessary {

namespace {

struct Step {
  WebRTCVideoSizeLadder::Bounds bounds;
  std::int64_t needs;  // bit/s below which this size looks worse than the next smaller one
};
// About 0.04 bit per pixel at 30 frames a second.
constexpr Step kSteps[] = {{{1920, 1080}, 2'400'000}, {{1280, 720}, 1'000'000}, {{960, 540}, 500'000}, {{640, 360}, 0}};
constexpr int kLevels = static_cast<int>(sizeof kSteps / sizeof kSteps[0]);

}  // namespace

std::optional<WebRTCVideoSizeLadder::Bounds> WebRTCVideoSizeLadder::update(std::int64_t bitrate, TimePoint now) {
  // Down once the rate is well below what the size needs; up as soon as the rate is what
  // the larger size needs (the path's estimate only grows while the screen keeps it busy).
  int wanted = level_;
  while (wanted < kLevels - 1 && bitrate < kSteps[wanted].needs * 4 / 5) ++wanted;
  while (wanted == level_ && wanted > 0 && bitrate >= kSteps[wanted - 1].needs) --wanted;
  if (wanted != level_ && (!lastChange_ || now - *lastChange_ >= holdTime)) {
    // One step up at a time; down as far as needed.
    level_ = wanted < level_ ? level_ - 1 : wanted;
    lastChange_ = now;
  }
  if (level_ == 0) return std::nullopt;
  return kSteps[level_].bounds;
}

}  // namespace tessary
