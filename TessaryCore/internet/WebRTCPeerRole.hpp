#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// host: this computer, answers the offer and sends the screen. client: the phone.
enum class WebRTCPeerRole { host, client };
TESSARY_STRING_ENUM(WebRTCPeerRole, {WebRTCPeerRole::host, "host"}, {WebRTCPeerRole::client, "client"});

}  // namespace tessary
