/*
 * Defines the session states, pairs each with its string and lists them in an array for code that
 * must go through them all. The three lists are written by hand, so a new state has to be added to
 * the enum, the string pairs and the array together.
 */
#pragma once

#include <array>

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// The state of a coding-agent session as the phone shows it.
enum class AgentState { running, thinking, waitingForApproval, waitingForInput, completed, failed, disconnected };
TESSARY_STRING_ENUM(AgentState, {AgentState::running, "running"}, {AgentState::thinking, "thinking"},
                    {AgentState::waitingForApproval, "waitingForApproval"},
                    {AgentState::waitingForInput, "waitingForInput"}, {AgentState::completed, "completed"},
                    {AgentState::failed, "failed"}, {AgentState::disconnected, "disconnected"});

// The size is explicit: an eighth element without raising it fails to compile, but raising it
// without adding an element would fill the gap with the zero value, `running`.
inline constexpr std::array<AgentState, 7> allAgentStates{
    AgentState::running,   AgentState::thinking, AgentState::waitingForApproval, AgentState::waitingForInput,
    AgentState::completed, AgentState::failed,   AgentState::disconnected};

}  // namespace tessary
