/*
 * Turns reports about a send queue into an encoder bitrate. Sends and drops only record evidence:
 * a sliding window of media byte samples and one congestion flag. The periodic update reads that
 * evidence, picks a step down or a step up, clamps it to the configured range and clears the flag
 * for the next interval. The object has no clock or lock, so calls must come one at a time with
 * times that do not run backwards.
 */
#include "TessaryCore/lan/VideoRateController.hpp"

#include <algorithm>
#include <cmath>

namespace tessary {

// Starts at the maximum, so the first change can only be a step down after congestion. The minimum
// is lowered to the maximum when it exceeds it, because std::clamp in update() needs a low bound
// that is not above the high one.
VideoRateController::VideoRateController(Settings settings) : settings_(settings), bitrate_(settings.maximumBitrate) {
  settings_.minimumBitrate = std::min(settings_.minimumBitrate, settings_.maximumBitrate);
}

// A lower maximum takes effect on the stored bitrate at once, and update() does not report that
// change, so the caller reads bitrate() for it. A higher maximum leaves the bitrate where it is;
// later steps up climb towards it.
void VideoRateController::setMaximumBitrate(std::int64_t maximum) {
  settings_.maximumBitrate = maximum;
  settings_.minimumBitrate = std::min(settings_.minimumBitrate, maximum);
  bitrate_ = std::min(bitrate_, maximum);
}

// The wire byte count is left unnamed because only media bytes enter the measured rate. Messages
// add samples of 0 bytes, yet a message that waited too long still marks congestion.
void VideoRateController::noteSent(std::size_t, std::size_t mediaBytes, Duration waited, Duration now) {
  // Set once and kept, so that update() can tell a connection younger than the window from one
  // that was merely quiet.
  if (!firstSample_) firstSample_ = now;
  samples_.push_back({now, mediaBytes});
  while (!samples_.empty() && now - samples_.front().at >= settings_.window) samples_.pop_front();
  // The comparison is strict: with the default limit, a wait of exactly 100 ms does not count. The
  // flag stays set until update() gets past its interval check, so one late packet decides the
  // whole interval.
  if (waited > settings_.congestedWait) congested_ = true;
}

// A drop counts as congestion whatever the waits were, since dropped video never reaches
// noteSent() and would otherwise leave no trace.
void VideoRateController::noteDropped(Duration) { congested_ = true; }

std::optional<std::int64_t> VideoRateController::update(Duration now) {
  // The first call only starts the interval: the elapsed time is then zero, so with a positive
  // interval it returns nothing.
  if (!lastChange_) lastChange_ = now;
  // Returning here leaves the congestion flag alone, so evidence gathered between two decisions is
  // not lost by calling too often.
  if (now - *lastChange_ < settings_.interval) return std::nullopt;
  while (!samples_.empty() && now - samples_.front().at >= settings_.window) samples_.pop_front();
  std::int64_t next = bitrate_;
  if (congested_) {
    // What got through over the last window (or since the first send, when shorter).
    Duration span = settings_.window;
    // Dividing by the full window would understate a young connection. With the defaults, a first
    // send 600 ms ago gives a span of 600 ms, one 200 ms ago gives 500 ms, and one a minute ago
    // gives 1 s. If nothing was sent yet, the full window stands.
    if (firstSample_) span = std::clamp(now - *firstSample_, settings_.interval, settings_.window);
    double media = 0;
    for (const auto& sample : samples_)
      if (now - sample.at < span) media += static_cast<double>(sample.mediaBytes);
    // Bytes become bits per second over the span. For example, 500,000 media bytes in 1 s carry
    // 4,000,000 bit/s; at the default share of 0.8 the target is 3,200,000, which is below 85% of
    // a 6,000,000 bitrate (5,100,000) and so wins. With no media sent the result is 0, and the
    // clamp below raises it to the minimum.
    double carried = media * 8.0 / std::chrono::duration<double>(span).count();
    // Never a step up while congested: a sender that overshoots its target still backs off.
    double target = std::min(carried * settings_.backOff, static_cast<double>(bitrate_) * 0.85);
    next = static_cast<std::int64_t>(std::llround(target));
  } else {
    // The step is a factor, so it grows with the rate: at the default 1.15, 1,000,000 becomes
    // 1,150,000, and 6,000,000 becomes 6,900,000 before the clamp brings it back to the maximum.
    next = static_cast<std::int64_t>(std::llround(static_cast<double>(bitrate_) * settings_.increase));
  }
  next = std::clamp(next, settings_.minimumBitrate, settings_.maximumBitrate);
  // Flag and time are reset even when the rate ends up the same, so each interval is judged on its
  // own evidence and the next decision is a full interval away.
  congested_ = false;
  lastChange_ = now;
  // At either bound the clamped value often equals the current one; returning nothing then spares
  // the caller from setting the encoder to the rate it already has.
  if (next == bitrate_) return std::nullopt;
  bitrate_ = next;
  return bitrate_;
}

}  // namespace tessary
