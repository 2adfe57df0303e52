#pragma once

#include <optional>
#include <vector>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/internet/ICETransportServer.hpp"
#include "TessaryCore/internet/InternetCostPolicy.hpp"

namespace tessary {

// The ICE server list as it travels and as the peer connection takes it. Decoding
// checks only the types: a list is used only after validated(now:policy:).
struct ICEConfigurationPayload {
  static constexpr std::size_t maximumServerCount = 8;
  // 48 hours and 5 minutes.
  static constexpr double maximumLifetime = 173'100;

  std::vector<ICETransportServer> servers;
  std::optional<Date> expiresAt;

  bool operator==(const ICEConfigurationPayload&) const = default;

  // Returns the list unchanged, or throws Error<SignalingError> invalidEnvelope,
  // expiredEnvelope or relayNotAllowed (the first failing check, in a fixed order).
  ICEConfigurationPayload validated(Date now, InternetCostPolicy policy) const;

  void encode(coding::ObjectEncoder& out) const;
  static ICEConfigurationPayload decode(const coding::ObjectDecoder& in);
};

}  // namespace tessary
