#pragma once

#include <cstddef>
#include <vector>

namespace tessary {

// Rows [begin, end) of an image.
struct RowSpan {
  int begin = 0;
  int end = 0;
  bool operator==(const RowSpan&) const = default;
};

// The rows of a monitor that changed since they were last read, as a few sorted,
// disjoint bands. Bands closer than `mergeGap` rows are joined (one read instead of
// two); past `maximumBands` the two nearest are joined, so a flood of damage costs a
// bounded list and never more than the whole image.
class DamagedRows {
 public:
  explicit DamagedRows(int height, std::size_t maximumBands = 16, int mergeGap = 16);

  // Clipped to the image; empty spans are ignored.
  void add(int begin, int end);
  void addAll() { add(0, height_); }
  void clear() { bands_.clear(); }
  bool empty() const { return bands_.empty(); }
  const std::vector<RowSpan>& bands() const { return bands_; }
  // Rows covered by the bands.
  int rows() const;

 private:
  int height_;
  std::size_t maximumBands_;
  int mergeGap_;
  std::vector<RowSpan> bands_;
};

}  // namespace tessary
