#pragma once

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

// Why a capture could not start, one case per cause the display check can tell:
//   noDisplay          no X server reachable, or no monitor to read (also a stream that failed to start)
//   waylandSession     the X server is Xwayland, which cannot show native windows
//   unsupportedFormat  the root window is not 32-bit BGRX
//   noSharedMemory     no MIT-SHM, or no memory this process can share with the server
//   noDamage           no DAMAGE extension to report changes
//   waylandWithoutX    a Wayland session with no reachable X server
enum class CaptureError { noDisplay, waylandSession, unsupportedFormat, noSharedMemory, noDamage, waylandWithoutX };
TESSARY_ERROR_DOMAIN(CaptureError, "TessaryCore.CaptureError");

}  // namespace tessary
