#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessary {

// A rectangle of an image: columns [left, right), rows [top, bottom).
struct ImageRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const ImageRect&) const = default;
  bool empty() const { return left >= right || top >= bottom; }
  std::int64_t area() const { return empty() ? 0 : std::int64_t(right - left) * (bottom - top); }
};

// The parts of a monitor that changed since they were last read, as a few disjoint
// rectangles. Rectangles that overlap or lie closer than `mergeGap` pixels become their
// bounding box (one read instead of two); past `maximumRects` the two whose box grows
// least are joined, so a flood of damage costs a bounded list and never more than the
// whole image.
class DamagedRegion {
 public:
  DamagedRegion(int width, int height, std::size_t maximumRects = 16, int mergeGap = 16);

  // Clipped to the image; empty rectangles are ignored.
  void add(ImageRect rect);
  void addAll() { add({0, 0, width_, height_}); }
  void clear() { rects_.clear(); }
  bool empty() const { return rects_.empty(); }
  const std::vector<ImageRect>& rects() const { return rects_; }
  // Pixels covered.
  std::int64_t area() const;

 private:
  bool near(const ImageRect& a, const ImageRect& b) const;
  void absorb(ImageRect rect);
  int width_;
  int height_;
  std::size_t maximumRects_;
  int mergeGap_;
  std::vector<ImageRect> rects_;
};

}  // namespace tessary
