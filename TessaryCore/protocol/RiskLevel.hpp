#pragma once

#include <array>
#include <compare>

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// Risk of an agent's command or request; the built-in ordering of the scoped enum
// ranks the cases in declaration order: low < medium < high.
enum class RiskLevel { low, medium, high };
TESSARY_STRING_ENUM(RiskLevel, {RiskLevel::low, "low"}, {RiskLevel::medium, "medium"}, {RiskLevel::high, "high"});

inline constexpr std::array<RiskLevel, 3> allRiskLevels{RiskLevel::low, RiskLevel::medium, RiskLevel::high};

}  // namespace tessary
