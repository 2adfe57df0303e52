#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "TessaryCore/foundation/SerialQueue.hpp"
#include "platform/capture/ScreenCaptureStream.hpp"

namespace tessary {

// Where capture runs come from: the display to capture and streams of it. The X11 road
// grabs the X screen; the Wayland road casts the monitor the desktop portal granted.
class ScreenCaptureSource {
 public:
  struct Size {
    int width = 0;
    int height = 0;
  };
  struct StreamConfiguration {
    int width = 0;  // the stream's size
    int height = 0;
    std::chrono::nanoseconds minimumFrameInterval{0};
  };

  virtual ~ScreenCaptureSource() = default;

  // The size of the display a run would capture now; none when there is nothing to capture.
  virtual std::optional<Size> displaySize() = 0;
  // A stream of that display, not yet started; null when it cannot be made.
  virtual std::shared_ptr<ScreenCaptureStream> makeStream(const StreamConfiguration& configuration,
                                                          SerialQueue& queue) = 0;
};

}  // namespace tessary
