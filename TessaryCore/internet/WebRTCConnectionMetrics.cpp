/*
 * Derives a byte total and a short route label from one set of connection metrics, and converts
 * the metrics to and from a keyed object.
 */
#include "TessaryCore/internet/WebRTCConnectionMetrics.hpp"

#include <limits>

namespace tessary {

std::uint64_t WebRTCConnectionMetrics::totalBytes() const {
  std::uint64_t sum = 0;
  // Saturates at the largest 64-bit value instead of wrapping, so an overflowing sum can't show up
  // as a small total.
  if (__builtin_add_overflow(bytesSent, bytesReceived, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

std::string WebRTCConnectionMetrics::routeLabel() const {
  std::string label;
  switch (route) {
    case WebRTCConnectionRoute::unknown: label = "ICE"; break;
    case WebRTCConnectionRoute::direct: label = "P2P"; break;
    case WebRTCConnectionRoute::relay: label = "TURN"; break;
  }
  if (transportProtocol) {
    label += '/';
    // Changes only ASCII a-z, whatever the locale: a relay route over "udp" gives "TURN/UDP".
    // Without a protocol the label is the route alone, with no slash.
    for (char c : *transportProtocol) label += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return label;
}

void WebRTCConnectionMetrics::encode(coding::ObjectEncoder& out) const {
  out("capturedAt", capturedAt);
  out("route", route);
  out("transportProtocol", transportProtocol);
  out("bytesSent", bytesSent);
  out("bytesReceived", bytesReceived);
  out("currentRoundTripTimeMilliseconds", currentRoundTripTimeMilliseconds);
}

// Keys must match those in encode. Protocol and round-trip time are read as optional, the other
// four as required.
WebRTCConnectionMetrics WebRTCConnectionMetrics::decode(const coding::ObjectDecoder& in) {
  WebRTCConnectionMetrics m;
  m.capturedAt = in.required<Date>("capturedAt");
  m.route = in.required<WebRTCConnectionRoute>("route");
  m.transportProtocol = in.optional<std::string>("transportProtocol");
  m.bytesSent = in.required<std::uint64_t>("bytesSent");
  m.bytesReceived = in.required<std::uint64_t>("bytesReceived");
  m.currentRoundTripTimeMilliseconds = in.optional<std::int64_t>("currentRoundTripTimeMilliseconds");
  return m;
}

}  // namespace tessary
