/*
 * Checks one host's directory entry against a clock and maps it to and from its coded form.
 */
#include "TessaryCore/icloud/CloudHostRegistration.hpp"

#include "TessaryCore/icloud/CloudDeviceDirectoryError.hpp"

namespace tessary {

namespace {
// Dates come back from milliseconds in JSON; a bound held to within a microsecond holds.
constexpr double kBoundTolerance = 1e-6;
}  // namespace

CloudHostRegistration CloudHostRegistration::validated(Date now) const {
  pairingPayload.validate(now);
  const double ahead = updatedAt.timeIntervalSince(now);
  // The comparisons are negated so that a NaN difference is rejected as well. An entry 30 seconds
  // ahead or 600 seconds old passes; 31 ahead or 601 old throws.
  if (!(ahead <= futureTolerance + kBoundTolerance) || !(-ahead <= maximumAge + kBoundTolerance))
    throw Error<CloudDeviceDirectoryError>(CloudDeviceDirectoryError::malformedDirectory);
  return *this;
}

void CloudHostRegistration::encode(coding::ObjectEncoder& out) const {
  out("pairingPayload", pairingPayload);
  out("updatedAt", updatedAt);
  out("availability", availability);
}

CloudHostRegistration CloudHostRegistration::decode(const coding::ObjectDecoder& in) {
  // The values are given by position and must follow the order in which the struct declares its
  // fields.
  return CloudHostRegistration{in.required<PairingPayload>("pairingPayload"), in.required<Date>("updatedAt"),
                               in.optional<HostAvailabilityStatus>("availability")};
}

}  // namespace tessary
