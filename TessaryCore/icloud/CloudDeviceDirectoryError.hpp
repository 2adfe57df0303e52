/*
 * Separates an unusable account or container from directory data that cannot be accepted.
 */
#pragma once

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

enum class CloudDeviceDirectoryError { iCloudUnavailable, malformedDirectory };
TESSARY_ERROR_DOMAIN(CloudDeviceDirectoryError, "TessaryCore.CloudDeviceDirectoryError");

}  // namespace tessary
