#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// The platform of a host; raw values are the platforms' own names.
enum class HostPlatform { macOS, windows };
TESSARY_STRING_ENUM(HostPlatform, {HostPlatform::macOS, "macOS"}, {HostPlatform::windows, "Windows"});

}  // namespace tessary
