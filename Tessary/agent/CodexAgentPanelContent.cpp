/*
 * Maps the controller's values to symbols, tints, text keys and yes-or-no decisions for the panel.
 * The functions keep no state and touch no widget, so each result depends on the arguments alone.
 * CodexAgentPanel calls them from refresh() and around a start.
 */
#include "Tessary/agent/CodexAgentPanelContent.hpp"

#include "TessaryCore/agent/WhitespaceTrimming.hpp"

namespace tessary {

// The switch has no default, so a compiler can warn when a new phase lacks a case. A value outside
// the enum falls through to the failed look.
CodexAgentPanelContent::PhasePresentation CodexAgentPanelContent::phase(CodexAgentPhase phase) {
  switch (phase) {
    case CodexAgentPhase::unavailable: return {"exclamationmark.triangle.fill", Tint::red, "Codex is not installed"};
    case CodexAgentPhase::idle: return {"checkmark.circle.fill", Tint::green, "Ready"};
    case CodexAgentPhase::starting: return {"sparkles", Tint::blue, "Starting Codex…"};
    case CodexAgentPhase::ready: return {"checkmark.circle.fill", Tint::green, "Codex is ready"};
    case CodexAgentPhase::running: return {"sparkles", Tint::blue, "Codex is working"};
    case CodexAgentPhase::waitingForApproval:
      return {"person.crop.circle.badge.exclamationmark", Tint::orange, "Waiting for approval"};
    case CodexAgentPhase::waitingForInput:
      return {"person.crop.circle.badge.exclamationmark", Tint::orange, "Waiting for your answer"};
    case CodexAgentPhase::completed: return {"checkmark.circle.fill", Tint::green, "Completed"};
    case CodexAgentPhase::failed: return {"exclamationmark.triangle.fill", Tint::red, "Failed"};
  }
  return {"exclamationmark.triangle.fill", Tint::red, "Failed"};
}

// A value outside the enum is presented as high, so an unknown risk is not played down.
CodexAgentPanelContent::RiskPresentation CodexAgentPanelContent::risk(RiskLevel risk) {
  switch (risk) {
    case RiskLevel::low: return {"Low", Tint::secondary};
    case RiskLevel::medium: return {"Medium", Tint::orange};
    case RiskLevel::high: return {"High", Tint::red};
  }
  return {"High", Tint::red};
}

bool CodexAgentPanelContent::startEnabled(bool canStart, const std::string& prompt) {
  return canStart && !trimmingWhitespaceAndNewlines(prompt).empty();
}

bool CodexAgentPanelContent::startBegan(CodexAgentPhase phaseAfterStart, bool processRunning) {
  // A start refused by its checks ends failed or unavailable; one that launched is starting.
  return phaseAfterStart == CodexAgentPhase::starting && processRunning;
}

bool CodexAgentPanelContent::showsCommand(const CodexPendingApproval& approval) {
  // A request whose summary is the command itself, say both "make test", would otherwise show the
  // same line twice.
  return approval.command && *approval.command != approval.summary;
}

std::string CodexAgentPanelContent::shortThreadID(const std::string& threadID) {
  // Whole characters: a multi-byte character is never cut in two.
  std::size_t bytes = 0;
  for (int characters = 0; bytes < threadID.size() && characters < 10; ++characters) {
    auto lead = static_cast<unsigned char>(threadID[bytes]);
    // The lead byte gives the length: 0xC3 shifted right by 5 is 0x6, so "é" takes 2 bytes, and
    // twelve of them are cut after 20 bytes. A byte that fits no pattern counts as one character.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // The limit matters when the text ends in the middle of a character.
    bytes = std::min(threadID.size(), bytes + length);
  }
  return threadID.substr(0, bytes);
}

}  // namespace tessary
