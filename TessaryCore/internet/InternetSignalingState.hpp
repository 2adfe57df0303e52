/*
 * Names the states a signalling route can report and ties each one to the lower-case text that
 * stands for it wherever the state is coded as a string.
 */
#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// The state of one signalling route.
enum class InternetSignalingState { idle, connecting, connected, reconnecting, stopped };
TESSARY_STRING_ENUM(InternetSignalingState, {InternetSignalingState::idle, "idle"},
                    {InternetSignalingState::connecting, "connecting"},
                    {InternetSignalingState::connected, "connected"},
                    {InternetSignalingState::reconnecting, "reconnecting"},
                    {InternetSignalingState::stopped, "stopped"});

}  // namespace tessary
