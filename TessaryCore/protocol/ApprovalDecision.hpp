#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// The user's answer to an agent's approval request.
enum class ApprovalDecision { allowOnce, deny, alwaysAllow };
TESSARY_STRING_ENUM(ApprovalDecision, {ApprovalDecision::allowOnce, "allowOnce"}, {ApprovalDecision::deny, "deny"},
                    {ApprovalDecision::alwaysAllow, "alwaysAllow"});

}  // namespace tessary
