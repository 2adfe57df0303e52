#include "platform/capture/DamagedRows.hpp"

#include <algorithm>

namespace tessary {

DamagedRows::DamagedRows(int height, std::size_t maximumBands, int mergeGap)
    : height_(std::max(height, 0)), maximumBands_(std::max<std::size_t>(maximumBands, 1)), mergeGap_(std::max(mergeGap, 0)) {}

void DamagedRows::add(int begin, int end) {
  begin = std::clamp(begin, 0, height_);
  end = std::clamp(end, 0, height_);
  if (begin >= end) return;
  // The first band that ends at or after the new one's start (less the gap), and the
  // first that starts beyond its end (plus the gap): everything between joins it.
  auto first = std::find_if(bands_.begin(), bands_.end(), [&](const RowSpan& b) { return b.end + mergeGap_ >= begin; });
  auto last = std::find_if(first, bands_.end(), [&](const RowSpan& b) { return b.begin > end + mergeGap_; });
  RowSpan joined{begin, end};
  if (first != last) {
    joined.begin = std::min(begin, first->begin);
    joined.end = std::max(end, (last - 1)->end);
  }
  auto at = bands_.erase(first, last);
  bands_.insert(at, joined);
  while (bands_.size() > maximumBands_) {
    std::size_t nearest = 0;
    for (std::size_t i = 1; i + 1 < bands_.size(); ++i)
      if (bands_[i + 1].begin - bands_[i].end < bands_[nearest + 1].begin - bands_[nearest].end) nearest = i;
    bands_[nearest].end = bands_[nearest + 1].end;
    bands_.erase(bands_.begin() + static_cast<std::ptrdiff_t>(nearest) + 1);
  }
}

int DamagedRows::rows() const {
  int total = 0;
  for (const RowSpan& b : bands_) total += b.end - b.begin;
  return total;
}

}  // namespace tessary
