#pragma once

#include <array>

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// Why the coding agent needs the user. The host produces only approval and input.
enum class AgentAttentionKind { approval, input, login, completed, failed };
TESSARY_STRING_ENUM(AgentAttentionKind, {AgentAttentionKind::approval, "approval"},
                    {AgentAttentionKind::input, "input"}, {AgentAttentionKind::login, "login"},
                    {AgentAttentionKind::completed, "completed"}, {AgentAttentionKind::failed, "failed"});

inline constexpr std::array<AgentAttentionKind, 5> allAgentAttentionKinds{
    AgentAttentionKind::approval, AgentAttentionKind::input, AgentAttentionKind::login,
    AgentAttentionKind::completed, AgentAttentionKind::failed};

}  // namespace tessary
