#pragma once

#include <cstddef>

namespace tessary::test {

// Counts what operator new hands out in this test program, so a test can bound the
// memory one call costs. Replaces the global operator new and delete.
class AllocationMeter {
 public:
  AllocationMeter();  // starts measuring from what is live now
  // The most bytes live at once since construction, above the starting level.
  std::size_t peakBytes() const;

 private:
  std::size_t start_;
};

}  // namespace tessary::test
