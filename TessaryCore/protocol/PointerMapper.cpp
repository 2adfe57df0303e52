/*
 * Scales a normalised position by the rectangle's size and adds its origin, once the coordinate
 * check returns.
 */
#include "TessaryCore/protocol/PointerMapper.hpp"

#include "TessaryCore/protocol/RemotePointerPosition.hpp"

namespace tessary {

PointerMapper::Point PointerMapper::displayPoint(double x, double y, const Rect& in) const {
  checkNormalizedCoordinates(x, y);
  // With x = 100 and width = 800, a position of 0.5 gives 500.
  return Point{in.x + x * in.width, in.y + y * in.height};
}

}  // namespace tessary
