#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// The three data channels; the raw value is also the channel's label on the wire.
enum class WebRTCChannelKind { control, video, realtimeInput };
TESSARY_STRING_ENUM(WebRTCChannelKind, {WebRTCChannelKind::control, "control"}, {WebRTCChannelKind::video, "video"},
                    {WebRTCChannelKind::realtimeInput, "realtimeInput"});

}  // namespace tessary
