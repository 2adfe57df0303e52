#pragma once

#include <optional>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/protocol/HostAvailabilityStatus.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"

namespace tessary {

// One host's entry in the private device directory.
struct CloudHostRegistration {
  // An entry may be dated this far ahead of the reader's clock...
  static constexpr double futureTolerance = 30;
  // ...and is read for this long after it was written.
  static constexpr double maximumAge = 600;

  PairingPayload pairingPayload;
  Date updatedAt;
  std::optional<HostAvailabilityStatus> availability;

  bool operator==(const CloudHostRegistration&) const = default;

  UUID id() const { return pairingPayload.hostID; }

  // The entry unchanged when valid at `now`; else the payload's Error<PairingError>, or
  // Error<CloudDeviceDirectoryError>(malformedDirectory) for an update time outside the window.
  CloudHostRegistration validated(Date now) const;

  void encode(coding::ObjectEncoder& out) const;
  static CloudHostRegistration decode(const coding::ObjectDecoder& in);
};

}  // namespace tessary
