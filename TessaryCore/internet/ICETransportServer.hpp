#pragma once

#include <optional>
#include <string>
#include <vector>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/internet/SignalingError.hpp"

namespace tessary {

// One ICE server: "stun:", "turn:" or "turns:" URLs (prefixes compared exactly).
struct ICETransportServer {
  static constexpr std::size_t maximumURLCount = 16;
  static constexpr std::size_t maximumURLBytes = 512;
  static constexpr std::size_t maximumSecretBytes = 1'024;

  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  std::optional<Date> expiresAt;

  bool operator==(const ICETransportServer&) const = default;

  // Throws Error<SignalingError>(invalidEnvelope) when `urls` is empty or a URL has
  // another scheme. Lengths and TURN credentials are checked by the list's validation.
  static ICETransportServer make(std::vector<std::string> urls, std::optional<std::string> username = std::nullopt,
                                 std::optional<std::string> credential = std::nullopt,
                                 std::optional<Date> expiresAt = std::nullopt);

  static bool hasKnownScheme(const std::string& url);
  // At least one URL begins with "turn:" or "turns:".
  bool isTURN() const;

  void encode(coding::ObjectEncoder& out) const;
  static ICETransportServer decode(const coding::ObjectDecoder& in);
};

}  // namespace tessary
