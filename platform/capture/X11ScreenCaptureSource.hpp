#pragma once

#include <memory>
#include <string>

#include "platform/capture/ScreenCaptureSource.hpp"
#include "platform/capture/X11ScreenGrabber.hpp"

namespace tessary {

// The main monitor of an X display, captured through X11CaptureStream.
class X11ScreenCaptureSource : public ScreenCaptureSource {
 public:
  explicit X11ScreenCaptureSource(std::string displayName = {}) : displayName_(std::move(displayName)) {}

  // Opens the display; the grabber opened here serves the next stream.
  std::optional<Size> displaySize() override;
  std::shared_ptr<ScreenCaptureStream> makeStream(const StreamConfiguration& configuration,
                                                  SerialQueue& queue) override;
  // Why the last displaySize() found nothing to capture.
  X11ScreenGrabber::Availability lastAvailability() const { return lastAvailability_; }

 private:
  std::string displayName_;
  std::unique_ptr<X11ScreenGrabber> grabber_;
  X11ScreenGrabber::Availability lastAvailability_ = X11ScreenGrabber::Availability::available;
};

}  // namespace tessary
