#pragma once

#include <optional>
#include <string>

#include "TessaryCore/foundation/UUID.hpp"
#include "TessaryCore/protocol/RiskLevel.hpp"

namespace tessary {

// The agent's approval request that waits for the user's decision in the panel.
struct CodexPendingApproval {
  UUID id;  // new for each request
  std::string method;
  std::string summary;
  std::optional<std::string> command;
  RiskLevel risk = RiskLevel::low;

  bool operator==(const CodexPendingApproval&) const = default;
};

}  // namespace tessary
