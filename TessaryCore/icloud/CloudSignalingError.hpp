#pragma once

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

// Failures of the cloud signalling mailbox; they carry no text of their own.
enum class CloudSignalingError {
  iCloudUnavailable,     // the account status is anything but available
  malformedRecord,       // the peer's record has another type, the mailbox cannot fit one item, or a save gave no result
  authenticationFailed,  // an item is too short, fails its tag or does not decode as an envelope
};
TESSARY_ERROR_DOMAIN(CloudSignalingError, "TessaryCore.CloudSignalingError");

}  // namespace tessary
