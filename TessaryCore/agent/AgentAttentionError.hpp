/*
 * Gives attention events their own error codes, thrown wrapped in Error<AgentAttentionError>.
 */
#pragma once

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

enum class AgentAttentionError {
  iCloudUnavailable,
  malformedEvent,
  authenticationFailed,
};
TESSARY_ERROR_DOMAIN(AgentAttentionError, "TessaryCore.AgentAttentionError");

}  // namespace tessary
