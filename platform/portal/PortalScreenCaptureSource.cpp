/*
 * Hands out the monitor's size and capture streams only while the portal session is active with
 * the screen granted. A stream is built by opening a PipeWire descriptor and passing it with the
 * session's node to the factory.
 */
#include "platform/portal/PortalScreenCaptureSource.hpp"

#include <unistd.h>

namespace tessary {

std::optional<ScreenCaptureSource::Size> PortalScreenCaptureSource::displaySize() {
  auto status = session_->status();
  // An active session can still carry the default 0 by 0, which counts as no size.
  if (status.state != PortalRemoteDesktopSession::State::active || !status.screenGranted || status.width <= 0 ||
      status.height <= 0)
    return std::nullopt;
  return Size{status.width, status.height};
}

std::shared_ptr<ScreenCaptureStream> PortalScreenCaptureSource::makeStream(const StreamConfiguration& configuration,
                                                                           SerialQueue& queue) {
  auto status = session_->status();
  if (!factory_ || status.state != PortalRemoteDesktopSession::State::active || !status.screenGranted) return nullptr;
  int fd = session_->openPipeWireRemote();
  if (fd < 0) return nullptr;
  Cast cast{fd, status.nodeId, status.width, status.height};
  auto stream = factory_(cast, configuration, queue);
  ::close(fd);
  return stream;
}

}  // namespace tessary
