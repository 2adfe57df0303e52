#pragma once

#include <optional>

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// Whether the host is in Away Mode, and until when (absent: until switched off).
struct HostAvailabilityStatus {
  bool awayModeActive = false;
  std::optional<Date> endsAt;

  bool operator==(const HostAvailabilityStatus&) const = default;

  // At the end date itself Away Mode counts as over.
  bool isActive(Date at) const { return awayModeActive && (!endsAt || *endsAt > at); }

  void encode(coding::ObjectEncoder& out) const {
    out("awayModeActive", awayModeActive);
    out("endsAt", endsAt);
  }
  static HostAvailabilityStatus decode(const coding::ObjectDecoder& in) {
    return HostAvailabilityStatus{in.required<bool>("awayModeActive"), in.optional<Date>("endsAt")};
  }
};

}  // namespace tessary
