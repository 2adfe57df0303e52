#pragma once

#include <cstdint>
#include <optional>

#include "TessaryCore/internet/WebRTCConnectionRoute.hpp"

namespace tessary {

// The screen video's bitrate cap per route.
struct WebRTCVideoRatePolicy {
  static constexpr std::int64_t constrainedBitrate = 1'200'000;

  // No cap on a direct route; every other route is capped.
  static std::optional<std::int64_t> maximumBitrate(WebRTCConnectionRoute route) {
    if (route == WebRTCConnectionRoute::direct) return std::nullopt;
    return constrainedBitrate;
  }
};

}  // namespace tessary
