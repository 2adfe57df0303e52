#pragma once

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

// creationFailed carries a status in Error::status(): 0 when the encoder library refused
// without a status, -EINVAL (-22) for settings outside what a stream can use.
enum class EncoderError { creationFailed };
TESSARY_ERROR_DOMAIN(EncoderError, "TessaryCore.EncoderError");

}  // namespace tessary
