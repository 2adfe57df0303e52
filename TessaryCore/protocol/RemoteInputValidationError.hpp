#pragma once

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

// Why an input event or a pointer position breaks the limits the host injects within.
enum class RemoteInputValidationError {
  nonFiniteValue,
  normalizedCoordinateOutOfRange,
  invalidClickCount,
  textTooLarge,
};
TESSARY_ERROR_DOMAIN(RemoteInputValidationError, "TessaryCore.RemoteInputValidationError");

}  // namespace tessary
