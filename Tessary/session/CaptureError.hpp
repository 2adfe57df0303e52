#pragma once

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

// noDisplay: there is no display this process may capture (no X server reachable, no
// monitor, or a Wayland session whose screen an X client cannot read).
enum class CaptureError { noDisplay };
TESSARY_ERROR_DOMAIN(CaptureError, "TessaryCore.CaptureError");

}  // namespace tessary
