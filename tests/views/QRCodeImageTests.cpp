#include <gtest/gtest.h>

#include <string>

#include "Tessary/views/QRCodeImage.hpp"
#include "tests/views/PairingLinkSamples.hpp"

namespace tessary {
namespace {

constexpr int unit = QRCodeImage::pixelsPerModule;
constexpr int margin = QRCodeImage::quietZoneModules;

// The colour of one module, after checking that its whole square is a single pure colour.
bool moduleIsDark(const QImage& image, int row, int column) {
  const int top = row * unit, left = column * unit;
  const int first = qGray(image.pixel(left, top));
  for (int y = top; y < top + unit; ++y)
    for (int x = left; x < left + unit; ++x) {
      const int value = qGray(image.pixel(x, y));
      EXPECT_EQ(value, first) << "module " << row << "," << column << " is not one hard-edged block";
      EXPECT_TRUE(value == 0 || value == 255) << "grey pixel " << value;
      if (value != first) return first == 0;
    }
  return first == 0;
}

// A finder pattern: a dark 7 x 7 ring, a light ring, a dark 3 x 3 centre.
void expectFinderAt(const QImage& image, int row, int column) {
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 7; ++c) {
      const int ring = std::max(std::abs(r - 3), std::abs(c - 3));
      const bool dark = ring != 2;
      ASSERT_EQ(moduleIsDark(image, row + r, column + c), dark) << "finder at " << row << "," << column;
    }
}

TEST(QRCodeImage, PairingLinkBecomesAStandardSymbolAtTenPixelsPerModule) {
  const std::string link = test::realisticPairingLink();
  ASSERT_GE(link.size(), 240u);
  auto image = QRCodeImage::make(link);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width(), image->height());
  ASSERT_EQ(image->width() % unit, 0);
  const int total = image->width() / unit;
  const int modules = total - 2 * margin;
  // Byte mode at level L: about 250 bytes need version 9 or 10.
  EXPECT_TRUE(modules == 53 || modules == 57) << modules;

  for (int i = 0; i < total; ++i)
    for (int edge : {0, 1, 2, 3, total - 4, total - 3, total - 2, total - 1}) {
      EXPECT_FALSE(moduleIsDark(*image, edge, i)) << "quiet zone";
      EXPECT_FALSE(moduleIsDark(*image, i, edge)) << "quiet zone";
    }
  expectFinderAt(*image, margin, margin);
  expectFinderAt(*image, margin, margin + modules - 7);
  expectFinderAt(*image, margin + modules - 7, margin);
  // No finder in the fourth corner: the symbol is not mirrored.
  EXPECT_FALSE(moduleIsDark(*image, margin + modules - 6, margin + modules - 6) &&
               moduleIsDark(*image, margin + modules - 4, margin + modules - 4) &&
               !moduleIsDark(*image, margin + modules - 5, margin + modules - 4));

  // Every module is one block of pure colour.
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < total; ++c) moduleIsDark(*image, r, c);
}

TEST(QRCodeImage, SameTextSameImageOtherTextOtherImage) {
  const std::string link = test::realisticPairingLink();
  auto first = QRCodeImage::make(link);
  auto second = QRCodeImage::make(link);
  auto other = QRCodeImage::make(link.substr(0, link.size() - 1) + "Q");
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, *other);
}

TEST(QRCodeImage, RefusesTextsThatNoSymbolAtLevelLHolds) {
  struct Case {
    std::string text;
    bool fits;
  } cases[] = {
      {"", false},
      {"a", true},
      {"日本語のホスト名", true},
      {std::string(2953, 'x'), true},  // version 40-L byte-mode capacity
      {std::string(2954, 'x'), false},
      {std::string(QRCodeImage::maximumBytes + 1, 'x'), false},
      {std::string(1 << 20, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(QRCodeImage::make(c.text).has_value(), c.fits) << c.text.size() << " bytes";
}

}  // namespace
}  // namespace tessary
