#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/capture/ScreenCaptureSource.hpp"
#include "platform/portal/PortalRemoteDesktopSession.hpp"

namespace tessary {

// The monitor the portal session casts: each run opens a new PipeWire connection to the
// session's stream node; the session itself outlives the runs.
class PortalScreenCaptureSource : public ScreenCaptureSource {
 public:
  struct Cast {
    int pipeWireFd = -1;  // the factory dup()s what it keeps; the source closes this one
    std::uint32_t nodeId = 0;
    int sourceWidth = 0;
    int sourceHeight = 0;
  };
  using StreamFactory =
      std::function<std::shared_ptr<ScreenCaptureStream>(const Cast&, const StreamConfiguration&, SerialQueue&)>;

  PortalScreenCaptureSource(std::shared_ptr<PortalRemoteDesktopSession> session, StreamFactory factory)
      : session_(std::move(session)), factory_(std::move(factory)) {}

  // The stream's size while the screen is granted.
  std::optional<Size> displaySize() override;
  std::shared_ptr<ScreenCaptureStream> makeStream(const StreamConfiguration& configuration,
                                                  SerialQueue& queue) override;

 private:
  std::shared_ptr<PortalRemoteDesktopSession> session_;
  StreamFactory factory_;
};

}  // namespace tessary
