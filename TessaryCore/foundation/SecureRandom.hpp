#pragma once

#include <cstddef>

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

enum class SecureRandomError { generationFailed };
TESSARY_ERROR_DOMAIN(SecureRandomError, "TessaryCore.SecureRandomError");

// Random bytes from the kernel's generator (getrandom). Throws
// Error<SecureRandomError> carrying the errno as status; never returns unfilled bytes.
struct SecureRandom {
  static Bytes data(std::size_t count);
};

}  // namespace tessary
