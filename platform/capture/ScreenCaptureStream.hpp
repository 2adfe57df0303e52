#pragma once

#include <cstdint>
#include <functional>

#include "TessaryCore/foundation/PixelBuffer.hpp"

namespace tessary {

// A running capture of one display, whatever delivers its pixels (X11 damage and SHM
// grabs, or a PipeWire stream of the desktop portal). Every operation and callback runs
// on the queue the stream was made with; frames are NV12 at the configured stream size.
class ScreenCaptureStream {
 public:
  virtual ~ScreenCaptureStream() = default;

  // Each frame with its capture time (CLOCK_MONOTONIC, nanoseconds).
  std::function<void(PixelBufferRef, std::int64_t)> onFrame;
  // Once, when the display or the stream went away; the stream is stopped by then.
  std::function<void()> onStop;

  // start() delivers a first frame as soon as there is one; captureNow() sends the
  // whole screen at once, changed or not.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void captureNow() = 0;
};

}  // namespace tessary
