/*
 * Names the two pointer buttons and ties each to its protocol string.
 */
#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

enum class PointerButton { left, right };
TESSARY_STRING_ENUM(PointerButton, {PointerButton::left, "left"}, {PointerButton::right, "right"});

}  // namespace tessary
