#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/lan/LANConnection.hpp"

namespace tessary {

// A host address and port entered by hand.
struct PrivateRemoteEndpoint {
  std::string address;  // host name or IP address, trimmed
  std::uint16_t port = 0;

  // Trims white space and line breaks from both ends, then refuses an empty address, one
  // of 254 characters or more, one with white space inside, and port 0: each with
  // Error<LANTransportError>(connectionUnavailable). The address is not resolved.
  static PrivateRemoteEndpoint make(std::string_view address, std::uint16_t port);

  LANEndpoint endpoint() const { return {address, port}; }

  bool operator==(const PrivateRemoteEndpoint&) const = default;

  // Plain coding: both keys written, both read as they stand.
  void encode(coding::ObjectEncoder& out) const;
  static PrivateRemoteEndpoint decode(const coding::ObjectDecoder& in);
};

}  // namespace tessary
