#pragma once

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/protocol/RemoteInputValidationError.hpp"

namespace tessary {

// The pointer's position on the main display, each coordinate normalised to 0...1.
// make() checks the limits; decoding does not (readers validate what they use).
struct RemotePointerPosition {
  double x = 0;
  double y = 0;

  // Throws Error<RemoteInputValidationError>: nonFiniteValue, normalizedCoordinateOutOfRange.
  static RemotePointerPosition make(double x, double y);

  bool operator==(const RemotePointerPosition&) const = default;

  void encode(coding::ObjectEncoder& out) const;
  static RemotePointerPosition decode(const coding::ObjectDecoder& in);
};

// Throws the error of the first limit (finiteness before range) that x or y breaks.
void checkNormalizedCoordinates(double x, double y);

}  // namespace tessary
