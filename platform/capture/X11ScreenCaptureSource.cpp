/*
 * Answering the size question opens a grabber, which is kept so that the stream made next captures
 * over the same connection and monitor rectangle.
 */
#include "platform/capture/X11ScreenCaptureSource.hpp"

#include "platform/capture/X11CaptureStream.hpp"

namespace tessary {

std::optional<ScreenCaptureSource::Size> X11ScreenCaptureSource::displaySize() {
  // open() writes a reason only when it fails, so the one from an earlier call has to be cleared
  // first.
  lastAvailability_ = X11ScreenGrabber::Availability::available;
  grabber_ = X11ScreenGrabber::open(displayName_, &lastAvailability_);
  if (!grabber_) return std::nullopt;
  return Size{grabber_->monitor().width, grabber_->monitor().height};
}

std::shared_ptr<ScreenCaptureStream> X11ScreenCaptureSource::makeStream(const StreamConfiguration& configuration,
                                                                        SerialQueue& queue) {
  // The move leaves grabber_ empty: a second stream without a new displaySize() opens a connection
  // of its own.
  auto grabber = std::move(grabber_);
  if (!grabber) grabber = X11ScreenGrabber::open(displayName_);
  if (!grabber) return nullptr;
  X11CaptureStream::Configuration streamConfiguration;
  streamConfiguration.width = configuration.width;
  streamConfiguration.height = configuration.height;
  streamConfiguration.minimumFrameInterval = configuration.minimumFrameInterval;
  return X11CaptureStream::make(std::move(grabber), streamConfiguration, queue);
}

}  // namespace tessary
