#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Tessary/agent/CodexAgentPhase.hpp"
#include "Tessary/agent/CodexPendingApproval.hpp"
#include "Tessary/views/ViewStyle.hpp"
#include "TessaryCore/protocol/RiskLevel.hpp"

namespace tessary {

// What the agent panel shows, decided from the controller's values without widgets.
class CodexAgentPanelContent {
 public:
  struct PhasePresentation {
    std::string_view symbol;
    Tint tint;
    std::string_view title;  // a key
    bool operator==(const PhasePresentation&) const = default;
  };
  struct RiskPresentation {
    std::string_view title;  // a key
    Tint tint;
    bool operator==(const RiskPresentation&) const = default;
  };

  static PhasePresentation phase(CodexAgentPhase phase);
  static RiskPresentation risk(RiskLevel risk);

  // "Start Codex" is enabled while the controller can start and the typed task holds
  // more than white space.
  static bool startEnabled(bool canStart, const std::string& prompt);
  // Whether the start that just ran really began, so the typed task may be emptied.
  static bool startBegan(CodexAgentPhase phaseAfterStart, bool processRunning);
  // Whether the command line shows under the summary: only when it adds something.
  static bool showsCommand(const CodexPendingApproval& approval);
  // The thread id as the session label shows it: its first 10 characters.
  static std::string shortThreadID(const std::string& threadID);
};

}  // namespace tessary
