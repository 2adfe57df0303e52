#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include <gst/gst.h>

#include "TessaryCore/internet/WebRTCStack.hpp"

namespace tessary {

// The screen source: NV12 frames go into the sender's appsrc wrapped (no copy), paced
// to the adapted frame rate; the branch scales them to fit the adapted size (or the
// smaller size the sender's bitrate allows).
//
// The newest frame always wins: one that comes too soon after the last is held and sent
// when its turn comes unless a newer one replaces it, and the appsrc keeps only the
// newest waiting frame when the encoder lags (it leaks the older one). Once the screen is
// still, the newest frame goes again every `repeatInterval` for `repeatFor`: the phone
// then learns of packets lost at the last change (and asks for them again) instead of
// keeping a wrong picture; after that nothing is sent until the screen changes (or the
// capture has stopped). A key frame request re-sends the newest frame at once, so the
// encoder can answer it even when nothing moves.
class GstScreenVideoSource final : public WebRTCStackVideoSource {
 public:
  static constexpr std::chrono::milliseconds repeatInterval{500};
  static constexpr std::chrono::milliseconds repeatFor{1000};

  GstScreenVideoSource();
  ~GstScreenVideoSource() override;
  void adaptOutputFormat(int width, int height, int framesPerSecond) override;
  void capturedFrame(PixelBufferRef frame, std::int64_t timestampNs) override;
  // Asks the encoder, as the RTP session does for the phone's PLI.
  void requestKeyFrame() override;
  void captureStopped() override;

  // The sender's branch: appsrc (max-buffers 1, leaking downstream), the capsfilter after
  // its scaler and the encoder, if any (references taken).
  void attach(GstElement* appsrc, GstElement* scaledCaps, GstElement* encoder = nullptr);
  void detach();

  // The encoder was asked for a key frame (it makes one of its next input).
  void keyFrameRequested();

  struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
  };
  // Fits a frame into the bounds, aspect kept, never enlarged, even sides.
  static Size fitted(Size frame, Size bounds);
  // Further bounds for the current bitrate (none: only the adapted format).
  void limitSize(std::optional<Size> bounds);
  // The size frames are sent at now (zero before the first frame).
  Size sentSize() const;

  std::uint64_t framesPushed() const { return pushed_.load(); }
  std::uint64_t framesDropped() const { return dropped_.load(); }
  std::uint64_t framesRepeated() const { return repeated_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  // With mutex_ held.
  void push(const PixelBufferRef& frame);
  std::chrono::nanoseconds interval() const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  GstElement* appsrc_ = nullptr;
  GstElement* scaledCaps_ = nullptr;
  GstElement* encoder_ = nullptr;
  Size bounds_{1920, 1080};
  std::optional<Size> rateBounds_;
  int framesPerSecond_ = 30;
  Size inputSize_{};
  Size sentSize_{};
  std::optional<std::int64_t> lastTimestamp_;
  // The newest frame sent, and one held for its turn (with when it is due).
  PixelBufferRef latest_;
  PixelBufferRef held_;
  std::int64_t heldTimestamp_ = 0;
  Clock::time_point heldDue_{};
  Clock::time_point lastPush_{};
  Clock::time_point lastCaptured_{};
  std::optional<Clock::time_point> keyFrameDue_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> pushed_{0}, dropped_{0}, repeated_{0};
  std::thread thread_;
};

}  // namespace tessary
