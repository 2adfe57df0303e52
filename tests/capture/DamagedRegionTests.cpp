/*
 * Checks the collection of changed rectangles that a capture keeps for one image. Added rectangles
 * are clipped to the image, and those near each other are replaced by their common bounding box,
 * so the result may cover more than was added but never less. A table fixes the exact joining
 * rules, and a random flood checks the limits on count, spacing and coverage.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/capture/DamagedRegion.hpp"

namespace tessary {
namespace {

using Rects = std::vector<ImageRect>;

// The order of the parts is not part of the contract, so both sides are sorted by top and then
// left before they are compared.
Rects sorted(Rects rects) {
  std::sort(rects.begin(), rects.end(),
            [](const ImageRect& a, const ImageRect& b) { return a.top != b.top ? a.top < b.top : a.left < b.left; });
  return rects;
}

// Right and bottom are exclusive. Parts join when the gap is under 16 on both axes: 200 to 215 is
// 15 and joins, 200 to 216 is 16 and doesn't. Joining repeats until nothing is near: boxes ending
// at row 10 and starting at row 100 stay apart until one covering rows 20 to 90 links them into
// rows 0 to 110.
TEST(DamagedRegion, JoinsNearPartsClipsAndKeepsFarOnesApart) {
  struct Case {
    const char* name;
    Rects added;
    Rects expected;
  };
  // A 1920x1080 image, joining parts closer than 16 pixels.
  const Case cases[] = {
      {"one part", {{40, 40, 200, 200}}, {{40, 40, 200, 200}}},
      {"same rows, far apart", {{40, 40, 200, 200}, {1560, 40, 1720, 200}}, {{40, 40, 200, 200}, {1560, 40, 1720, 200}}},
      {"overlapping", {{100, 100, 200, 200}, {150, 150, 300, 300}}, {{100, 100, 300, 300}}},
      {"inside another", {{100, 100, 300, 300}, {150, 150, 160, 160}}, {{100, 100, 300, 300}}},
      {"within the gap", {{100, 100, 200, 200}, {215, 100, 300, 200}}, {{100, 100, 300, 200}}},
      {"just past the gap", {{100, 100, 200, 200}, {216, 100, 300, 200}}, {{100, 100, 200, 200}, {216, 100, 300, 200}}},
      {"diagonal neighbours", {{100, 100, 200, 200}, {210, 210, 220, 220}}, {{100, 100, 220, 220}}},
      {"a bridge joins a chain", {{0, 0, 10, 10}, {100, 0, 110, 10}, {5, 0, 105, 10}}, {{0, 0, 110, 10}}},
      {"a grown box reaches a third",
       {{0, 0, 10, 10}, {0, 100, 10, 110}, {0, 20, 10, 90}},
       {{0, 0, 10, 110}}},
      {"clipped at the top-left", {{-50, -50, 10, 10}}, {{0, 0, 10, 10}}},
      {"clipped at the bottom-right", {{1900, 1070, 2500, 1500}}, {{1900, 1070, 1920, 1080}}},
      {"wholly outside", {{-100, 0, -1, 10}, {1920, 0, 2000, 10}, {0, 1080, 10, 1200}}, {}},
      {"empty and reversed", {{500, 500, 500, 600}, {700, 600, 600, 700}}, {}},
      {"the last pixel", {{1919, 1079, 1920, 1080}}, {{1919, 1079, 1920, 1080}}},
  };
  for (const auto& c : cases) {
    DamagedRegion region(1920, 1080);
    for (const auto& r : c.added) region.add(r);
    EXPECT_EQ(sorted(region.rects()), sorted(c.expected)) << c.name;
    EXPECT_EQ(region.empty(), c.expected.empty()) << c.name;
  }
  DamagedRegion all(1920, 1080);
  all.add({5, 5, 6, 6});
  all.addAll();
  // The whole image replaces the small part added before; the two are not listed side by side.
  EXPECT_EQ(all.rects(), (Rects{{0, 0, 1920, 1080}}));
  EXPECT_EQ(all.area(), 1920 * 1080);
  all.clear();
  EXPECT_TRUE(all.empty());
}

// A flood of small changes keeps at most the limit of parts, apart from each other,
// and every changed pixel stays covered.
TEST(DamagedRegion, AFloodStaysBoundedAndCoversEveryChange) {
  constexpr int kWidth = 640, kHeight = 360;
  // A fixed seed makes a failure repeat with the same rectangles.
  std::mt19937 random(7);
  for (int round = 0; round < 10; ++round) {
    // Both the joining gap and the largest number of parts are 16 here.
    DamagedRegion region(kWidth, kHeight, 16, 16);
    std::vector<bool> changed(std::size_t(kWidth) * kHeight, false);
    for (int i = 0; i < 3000; ++i) {
      ImageRect r;
      // Left runs from -10 to 649 and the sizes from 0 to 4, so the flood includes empty parts and
      // parts partly or wholly outside the image.
      r.left = int(random() % (kWidth + 20)) - 10;
      r.top = int(random() % (kHeight + 20)) - 10;
      r.right = r.left + int(random() % 5);
      r.bottom = r.top + int(random() % 5);
      region.add(r);
      // Marks the pixels one by one, clipped here independently of the class, as the truth to
      // compare with.
      for (int y = std::max(r.top, 0); y < std::min(r.bottom, kHeight); ++y)
        for (int x = std::max(r.left, 0); x < std::min(r.right, kWidth); ++x) changed[std::size_t(y) * kWidth + x] = true;
      // Checked after each add, because the limit must hold at all times and not just at the end.
      ASSERT_LE(region.rects().size(), 16u);
    }
    const auto& rects = region.rects();
    for (std::size_t i = 0; i < rects.size(); ++i) {
      EXPECT_FALSE(rects[i].empty());
      EXPECT_GE(rects[i].left, 0);
      EXPECT_GE(rects[i].top, 0);
      EXPECT_LE(rects[i].right, kWidth);
      EXPECT_LE(rects[i].bottom, kHeight);
      for (std::size_t j = i + 1; j < rects.size(); ++j) {
        // A distance of 16 on one axis is enough to be apart. Two parts nearer than that on both
        // axes should have been joined.
        bool apart = rects[i].right + 16 <= rects[j].left || rects[j].right + 16 <= rects[i].left ||
                     rects[i].bottom + 16 <= rects[j].top || rects[j].bottom + 16 <= rects[i].top;
        EXPECT_TRUE(apart) << "parts closer than the gap stay apart";
      }
    }
    // Parts that are apart can't overlap, so their areas add up to at most the image.
    EXPECT_LE(region.area(), std::int64_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // Coverage is checked one way only: unchanged pixels inside a joined box are allowed, a
        // changed pixel outside the boxes is not.
        if (!changed[std::size_t(y) * kWidth + x]) continue;
        bool covered = std::any_of(rects.begin(), rects.end(), [&](const ImageRect& r) {
          return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
        });
        ASSERT_TRUE(covered) << x << "," << y << " round " << round;
      }
  }
}

}  // namespace
}  // namespace tessary
