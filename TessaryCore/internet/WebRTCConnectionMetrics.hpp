#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/internet/WebRTCConnectionRoute.hpp"

namespace tessary {

// One reading of the connection, made from a statistics report.
struct WebRTCConnectionMetrics {
  Date capturedAt;
  WebRTCConnectionRoute route = WebRTCConnectionRoute::unknown;
  // As the stack reports it ("udp", "tcp", "tls"), not normalised.
  std::optional<std::string> transportProtocol;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  std::optional<std::int64_t> currentRoundTripTimeMilliseconds;

  bool operator==(const WebRTCConnectionMetrics&) const = default;

  // bytesSent + bytesReceived, saturating instead of wrapping.
  std::uint64_t totalBytes() const;
  // "ICE", "P2P" or "TURN", then "/" and the protocol upper-cased when one is known.
  std::string routeLabel() const;

  void encode(coding::ObjectEncoder& out) const;
  static WebRTCConnectionMetrics decode(const coding::ObjectDecoder& in);
};

}  // namespace tessary
