/*
 * Defines the six transport states and, through TESSARY_STRING_ENUM, pairs each with a lowercase
 * string; a state added to the enum needs its own pair in that list.
 */
#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

enum class WebRTCTransportState { idle, connecting, connected, disconnected, failed, closed };
TESSARY_STRING_ENUM(WebRTCTransportState, {WebRTCTransportState::idle, "idle"},
                    {WebRTCTransportState::connecting, "connecting"}, {WebRTCTransportState::connected, "connected"},
                    {WebRTCTransportState::disconnected, "disconnected"}, {WebRTCTransportState::failed, "failed"},
                    {WebRTCTransportState::closed, "closed"});

}  // namespace tessary
