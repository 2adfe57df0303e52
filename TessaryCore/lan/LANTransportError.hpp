/*
 * Declares the LAN transport failures and ties them to a named error domain.
 */
#pragma once

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

enum class LANTransportError { connectionUnavailable, incompleteFrame };
TESSARY_ERROR_DOMAIN(LANTransportError, "TessaryCore.LANTransportError");

}  // namespace tessary
