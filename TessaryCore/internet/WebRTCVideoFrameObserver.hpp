#pragma once

#include <functional>

namespace tessary {

// Attached to the remote video track as a renderer (client role): reports the size of
// each frame rendered.
class WebRTCVideoFrameObserver {
 public:
  explicit WebRTCVideoFrameObserver(std::function<void(double width, double height)> onFrame)
      : onFrame(std::move(onFrame)) {}

  // A frame without a size (none) is ignored.
  void renderFrame(int width, int height) const {
    if (width <= 0 || height <= 0 || !onFrame) return;
    onFrame(width, height);
  }
  void setSize(int, int) const {}

  const std::function<void(double width, double height)> onFrame;
};

}  // namespace tessary
