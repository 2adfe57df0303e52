#pragma once

namespace tessary {

// The phase of the one Codex session the host runs.
enum class CodexAgentPhase {
  unavailable,
  idle,
  starting,
  ready,
  running,
  waitingForApproval,
  waitingForInput,
  completed,
  failed,
};

}  // namespace tessary
