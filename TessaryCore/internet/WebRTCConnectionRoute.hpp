#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// relay: either end of the selected pair is a TURN relay candidate; direct: candidate
// statistics exist and neither is; unknown: the pair's candidates cannot be found.
enum class WebRTCConnectionRoute { unknown, direct, relay };
TESSARY_STRING_ENUM(WebRTCConnectionRoute, {WebRTCConnectionRoute::unknown, "unknown"},
                    {WebRTCConnectionRoute::direct, "direct"}, {WebRTCConnectionRoute::relay, "relay"});

}  // namespace tessary
