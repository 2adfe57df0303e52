#pragma once

namespace tessary {

// Whether relayed (TURN) traffic is acceptable. The host runs with zeroOperatingCost.
enum class InternetCostPolicy { zeroOperatingCost, relayAllowed };

}  // namespace tessary
