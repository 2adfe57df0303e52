#pragma once

namespace tessary {

// Maps a normalised position onto a rectangle in that rectangle's own coordinates.
struct PointerMapper {
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
  };
  struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
  };

  // Throws Error<RemoteInputValidationError> as RemotePointerPosition::make does; not clamped.
  Point displayPoint(double x, double y, const Rect& in) const;
};

}  // namespace tessary
