#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "TessaryCore/foundation/Bytes.hpp"

namespace tessary {

// Splits data-channel messages above 49,152 bytes into "kWXF" fragments:
//   magic "kWXF" (4) | message UUID, RFC 4122 byte order (16) | index u16 BE | count u16 BE | chunk
// A message of at most 49,152 bytes travels unchanged, without a header.
struct WebRTCMessageFragmenter {
  static constexpr std::array<std::uint8_t, 4> magic{'k', 'W', 'X', 'F'};
  static constexpr std::size_t headerSize = 24;
  static constexpr std::size_t chunkSize = 49'152;
  static constexpr std::size_t maximumFragmentCount = 65'535;

  // Hands each data-channel message of `message`, in index order, to `send`; the first
  // send that returns false ends the series. Returns false when the message needs more
  // than 65,535 fragments (nothing is handed on) or a send failed.
  static bool forEachFragment(std::span<const std::uint8_t> message, const std::function<bool(Bytes)>& send);
};

}  // namespace tessary
