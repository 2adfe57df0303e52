#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Tessary/session/MacInputController.hpp"
#include "Tessary/session/ScreenCaptureController.hpp"
#include "TessaryCore/foundation/MainQueue.hpp"
#include "platform/portal/PortalRemoteDesktopSession.hpp"
#include "platform/portal/PortalScreenCaptureSource.hpp"

namespace tessary {

// The Wayland road's parts on one portal session: the capture controller casts its
// monitor through PipeWire, the input controller drives its devices.
struct PortalRoad {
  // PipeWire streams of the session's node; `pipeWireMissing` (if given) is set when
  // PipeWire could not be reached for a run.
  static PortalScreenCaptureSource::StreamFactory pipeWireStreams(std::shared_ptr<bool> pipeWireMissing = nullptr);
  static std::shared_ptr<ScreenCaptureController> captureController(
      MainQueue& main, const std::shared_ptr<PortalRemoteDesktopSession>& session,
      std::shared_ptr<bool> pipeWireMissing = nullptr);
  // Text goes in as keysyms the compositor's keymap has (read from `waylandDisplay`,
  // empty: $WAYLAND_DISPLAY); the rest is reported through onUntypedText.
  static std::unique_ptr<MacInputController> inputController(const std::shared_ptr<PortalRemoteDesktopSession>& session,
                                                             const std::string& waylandDisplay = {});
};

}  // namespace tessary
