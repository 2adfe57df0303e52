#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "TessaryCore/lan/LANConnection.hpp"

namespace tessary {

// One advertised host found by browsing: its service name (also its identity) and the
// address to connect to.
struct DiscoveredHost {
  std::string name;
  LANEndpoint endpoint;

  const std::string& id() const { return name; }
  bool operator==(const DiscoveredHost&) const = default;
};

}  // namespace tessary

template <>
struct std::hash<tessary::DiscoveredHost> {
  std::size_t operator()(const tessary::DiscoveredHost& host) const noexcept {
    std::size_t h = std::hash<std::string>()(host.name);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>()(host.endpoint.host));
    mix(std::hash<std::uint16_t>()(host.endpoint.port));
    return h;
  }
};
