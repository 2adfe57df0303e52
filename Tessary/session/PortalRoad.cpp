/*
 * Builds the capture and input controllers that work on one shared portal session. Capture
 * receives a factory that combines the session's cast with the wanted size and frame interval into
 * a PipeWire stream, and input receives a pair of injectors.
 */
#include "Tessary/session/PortalRoad.hpp"

#include "platform/capture/PipeWireCaptureStream.hpp"
#include "platform/portal/PortalInputInjector.hpp"
#include "platform/portal/WaylandKeymap.hpp"

namespace tessary {

PortalScreenCaptureSource::StreamFactory PortalRoad::pipeWireStreams(std::shared_ptr<bool> pipeWireMissing) {
  return [pipeWireMissing](const PortalScreenCaptureSource::Cast& cast,
                           const ScreenCaptureSource::StreamConfiguration& configuration,
                           SerialQueue& queue) -> std::shared_ptr<ScreenCaptureStream> {
    std::shared_ptr<ScreenCaptureStream> stream;
    PipeWireCaptureStream::Configuration pipeWire;
    pipeWire.pipeWireFd = cast.pipeWireFd;
    pipeWire.nodeId = cast.nodeId;
    pipeWire.width = configuration.width;
    pipeWire.height = configuration.height;
    pipeWire.minimumFrameInterval = configuration.minimumFrameInterval;
    try {
      stream = PipeWireCaptureStream::make(pipeWire, queue);
    } catch (const std::exception&) {
      // An exception ends up as a null stream, the same result as make() returning null, so one
      // check covers both failures.
      stream = nullptr;
    }
    // Written on each call of the factory, so a later success clears what an earlier failure set.
    if (pipeWireMissing) *pipeWireMissing = !stream;
    return stream;
  };
}

std::shared_ptr<ScreenCaptureController> PortalRoad::captureController(
    MainQueue& main, const std::shared_ptr<PortalRemoteDesktopSession>& session, std::shared_ptr<bool> pipeWireMissing) {
  return ScreenCaptureController::make(
      main, std::make_shared<PortalScreenCaptureSource>(session, pipeWireStreams(std::move(pipeWireMissing))));
}

std::unique_ptr<MacInputController> PortalRoad::inputController(
    const std::shared_ptr<PortalRemoteDesktopSession>& session, const std::string& waylandDisplay) {
  // Read once and handed to both injectors, so they start from the same set of keysyms.
  auto typable = WaylandKeymap::typableKeysyms(waylandDisplay);
  return std::make_unique<MacInputController>(std::make_unique<PortalInputInjector>(session, typable),
                                              std::make_unique<PortalInputInjector>(session, typable));
}

}  // namespace tessary
