/*
 * Keeps a list of rectangles that covers the reported damage, at times with unchanged pixels
 * between. Each new rectangle is clipped, then swallows whatever lies near it; while the list is
 * too long, the cheapest pair is merged and absorbed again. Between calls no two stored rectangles
 * are near each other, so area() can simply sum them.
 */
#include "platform/capture/DamagedRegion.hpp"

#include <algorithm>
#include <limits>

namespace tessary {
namespace {

ImageRect boundingBox(const ImageRect& a, const ImageRect& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

}  // namespace

DamagedRegion::DamagedRegion(int width, int height, std::size_t maximumRects, int mergeGap)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      maximumRects_(std::max<std::size_t>(maximumRects, 1)),
      mergeGap_(std::max(mergeGap, 0)) {}

bool DamagedRegion::near(const ImageRect& a, const ImageRect& b) const {
  // Both axes must pass. With a gap of 16, a right edge at 10 reaches a left edge at 25 but not at
  // 26.
  return a.left < b.right + mergeGap_ && b.left < a.right + mergeGap_ && a.top < b.bottom + mergeGap_ &&
         b.top < a.bottom + mergeGap_;
}

void DamagedRegion::absorb(ImageRect rect) {
  // A box that grew may reach others: join until nothing is near it. Each pass removes
  // a rectangle, so this ends after at most as many passes as there are rectangles.
  for (bool joined = true; joined;) {
    joined = false;
    for (auto it = rects_.begin(); it != rects_.end(); ++it) {
      if (!near(*it, rect)) continue;
      rect = boundingBox(rect, *it);
      rects_.erase(it);
      joined = true;
      // The erase invalidated the iterator, and the grown box may now reach rectangles already
      // passed.
      break;
    }
  }
  rects_.push_back(rect);
}

void DamagedRegion::add(ImageRect rect) {
  rect.left = std::clamp(rect.left, 0, width_);
  rect.right = std::clamp(rect.right, 0, width_);
  rect.top = std::clamp(rect.top, 0, height_);
  rect.bottom = std::clamp(rect.bottom, 0, height_);
  if (rect.empty()) return;
  absorb(rect);
  while (rects_.size() > maximumRects_) {
    std::size_t first = 0, second = 1;
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < rects_.size(); ++i)
      for (std::size_t j = i + 1; j < rects_.size(); ++j) {
        // Unchanged pixels the merge would add: two 10x10 squares 20 columns apart give 400 - 100
        // - 100 = 200.
        std::int64_t growth = boundingBox(rects_[i], rects_[j]).area() - rects_[i].area() - rects_[j].area();
        if (growth < least) {
          least = growth;
          first = i;
          second = j;
        }
      }
    ImageRect box = boundingBox(rects_[first], rects_[second]);
    // The later index goes first, so the earlier one stays valid.
    rects_.erase(rects_.begin() + static_cast<std::ptrdiff_t>(second));
    rects_.erase(rects_.begin() + static_cast<std::ptrdiff_t>(first));
    absorb(box);
  }
}

std::int64_t DamagedRegion::area() const {
  std::int64_t total = 0;
  for (const ImageRect& r : rects_) total += r.area();
  return total;
}

}  // namespace tessary
