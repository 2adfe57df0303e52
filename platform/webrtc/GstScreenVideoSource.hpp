#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include <gst/gst.h>

#include "TessaryCore/internet/WebRTCStack.hpp"

namespace tessary {

// The screen source: NV12 frames go into the sender's appsrc wrapped (no copy), paced
// to the adapted frame rate; the branch scales them to fit the adapted size. A frame
// that arrives while the encoder still has one waiting is dropped, never queued.
class GstScreenVideoSource final : public WebRTCStackVideoSource {
 public:
  ~GstScreenVideoSource() override;
  void adaptOutputFormat(int width, int height, int framesPerSecond) override;
  void capturedFrame(PixelBufferRef frame, std::int64_t timestampNs) override;

  // The sender's branch: appsrc and the capsfilter after its scaler (references taken).
  void attach(GstElement* appsrc, GstElement* scaledCaps);
  void detach();

  struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
  };
  // Fits a frame into the bounds, aspect kept, never enlarged, even sides.
  static Size fitted(Size frame, Size bounds);

  std::uint64_t framesPushed() const { return pushed_.load(); }
  std::uint64_t framesDropped() const { return dropped_.load(); }

 private:
  std::mutex mutex_;
  GstElement* appsrc_ = nullptr;
  GstElement* scaledCaps_ = nullptr;
  Size bounds_{1920, 1080};
  int framesPerSecond_ = 30;
  Size inputSize_{};
  std::optional<std::int64_t> lastTimestamp_;
  std::atomic<std::uint64_t> pushed_{0}, dropped_{0};
};

}  // namespace tessary
