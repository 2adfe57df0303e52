/*
 * Defines the two phases of a button and pairs each with its string.
 */
#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

enum class ButtonPhase { down, up };
TESSARY_STRING_ENUM(ButtonPhase, {ButtonPhase::down, "down"}, {ButtonPhase::up, "up"});

}  // namespace tessary
