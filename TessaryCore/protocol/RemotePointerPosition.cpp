/*
 * Builds pointer positions through a checked factory and writes and reads them as objects with the
 * keys x and y.
 */
#include "TessaryCore/protocol/RemotePointerPosition.hpp"

#include <cmath>

namespace tessary {

void checkNormalizedCoordinates(double x, double y) {
  // Must stay ahead of the range test: NaN compares false with everything, so that test would let
  // it through.
  if (!std::isfinite(x) || !std::isfinite(y)) throw Error(RemoteInputValidationError::nonFiniteValue);
  if (x < 0 || x > 1 || y < 0 || y > 1) throw Error(RemoteInputValidationError::normalizedCoordinateOutOfRange);
}

RemotePointerPosition RemotePointerPosition::make(double x, double y) {
  checkNormalizedCoordinates(x, y);
  return RemotePointerPosition{x, y};
}

void RemotePointerPosition::encode(coding::ObjectEncoder& out) const {
  out("x", x);
  out("y", y);
}

RemotePointerPosition RemotePointerPosition::decode(const coding::ObjectDecoder& in) {
  return RemotePointerPosition{in.required<double>("x"), in.required<double>("y")};
}

}  // namespace tessary
