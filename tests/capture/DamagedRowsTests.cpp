/*
 * Checks the record of changed rows of an image, kept as bands with an exclusive end. Added spans
 * are clipped to the image and merged with near bands, and the bands stay sorted from top to
 * bottom. A table fixes the merging rules, and a random flood checks the band limit, the spacing
 * and that no changed row is lost.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/capture/DamagedRows.hpp"

namespace tessary {
namespace {

using Bands = std::vector<RowSpan>;

// A gap of exactly 16 rows still joins, so 200 to 216 becomes one band, while 217 stays apart. A
// span may touch several bands at once: 190 to 310 joins 100 to 200 and 300 to 400 into 100 to
// 400.
TEST(DamagedRows, MergesClipsAndKeepsBandsSorted) {
  struct Case {
    const char* name;
    std::vector<RowSpan> added;
    Bands expected;
  };
  // Image of 1080 rows, joining bands closer than 16 rows.
  const Case cases[] = {
      {"one band", {{100, 260}}, {{100, 260}}},
      {"overlapping", {{100, 200}, {150, 300}}, {{100, 300}}},
      {"inside another", {{100, 300}, {150, 160}}, {{100, 300}}},
      {"within the gap", {{100, 200}, {216, 300}}, {{100, 300}}},
      {"just past the gap", {{100, 200}, {217, 300}}, {{100, 200}, {217, 300}}},
      {"added out of order", {{600, 700}, {100, 200}, {300, 400}}, {{100, 200}, {300, 400}, {600, 700}}},
      {"bridging two", {{100, 200}, {300, 400}, {190, 310}}, {{100, 400}}},
      {"clipped above", {{-50, 10}}, {{0, 10}}},
      {"clipped below", {{1075, 2000}}, {{1075, 1080}}},
      {"wholly outside", {{-100, -1}, {1080, 1200}}, {}},
      {"empty and reversed", {{500, 500}, {700, 600}}, {}},
      {"the last row", {{1079, 1080}}, {{1079, 1080}}},
  };
  for (const auto& c : cases) {
    DamagedRows rows(1080);
    for (const auto& span : c.added) rows.add(span.begin, span.end);
    // Compared without sorting, because the order of the bands is part of the contract.
    EXPECT_EQ(rows.bands(), c.expected) << c.name;
    EXPECT_EQ(rows.empty(), c.expected.empty()) << c.name;
  }
  DamagedRows all(1080);
  all.add(5, 6);
  all.addAll();
  EXPECT_EQ(all.bands(), (Bands{{0, 1080}}));
  EXPECT_EQ(all.rows(), 1080);
  all.clear();
  EXPECT_TRUE(all.empty());
}

// A flood of small changes keeps at most the band limit, in order and apart, and
// every row that changed stays covered.
TEST(DamagedRows, AFloodStaysBoundedAndCoversEveryChange) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    DamagedRows rows(1080, 16, 16);
    std::vector<bool> changed(1080, false);
    for (int i = 0; i < 5000; ++i) {
      // Begins run from -10 to 1089 and lengths from 0 to 3, so empty and outside spans occur as
      // well.
      int begin = int(random() % 1100) - 10;
      int end = begin + int(random() % 4);
      rows.add(begin, end);
      for (int y = std::max(begin, 0); y < std::min(end, 1080); ++y) changed[std::size_t(y)] = true;
      ASSERT_LE(rows.bands().size(), 16u);
    }
    const auto& bands = rows.bands();
    for (std::size_t i = 0; i < bands.size(); ++i) {
      EXPECT_LT(bands[i].begin, bands[i].end);
      EXPECT_GE(bands[i].begin, 0);
      EXPECT_LE(bands[i].end, 1080);
      if (i > 0) {
        // Strictly greater, since bands exactly 16 rows apart are joined. This also proves the
        // order.
        EXPECT_GT(bands[i].begin, bands[i - 1].end + 16) << "bands closer than the gap stay apart";
      }
    }
    for (int y = 0; y < 1080; ++y) {
      if (!changed[std::size_t(y)]) continue;
      // Rows between merged bands may be covered without having changed; only a changed row left
      // out is an error.
      bool covered = false;
      for (const auto& b : bands) covered = covered || (b.begin <= y && y < b.end);
      ASSERT_TRUE(covered) << "row " << y << " round " << round;
    }
    EXPECT_LE(rows.rows(), 1080);
  }
}

}  // namespace
}  // namespace tessary
