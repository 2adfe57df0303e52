#pragma once

#include <optional>
#include <string>

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// A phone's record of a host it knows. `platform` is free text, not HostPlatform.
struct HostDescriptor {
  UUID id;
  std::string name;
  std::string platform;
  std::optional<Date> lastConnectedAt;

  bool operator==(const HostDescriptor&) const = default;

  void encode(coding::ObjectEncoder& out) const {
    out("id", id);
    out("name", name);
    out("platform", platform);
    out("lastConnectedAt", lastConnectedAt);
  }
  static HostDescriptor decode(const coding::ObjectDecoder& in) {
    return HostDescriptor{in.required<UUID>("id"), in.required<std::string>("name"),
                          in.required<std::string>("platform"), in.optional<Date>("lastConnectedAt")};
  }
};

}  // namespace tessary
