#pragma once

#include <string_view>

#include "TessaryCore/protocol/RiskLevel.hpp"

namespace tessary {

// Rates a command or request text by fixed substrings, case-insensitively. The same
// rating is shown in the host's panel and sent to the phone.
struct CommandRiskClassifier {
  CommandRiskClassifier() = delete;
  static RiskLevel classify(std::string_view text);
};

}  // namespace tessary
