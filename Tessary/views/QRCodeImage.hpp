#pragma once

#include <QImage>
#include <optional>
#include <string_view>

namespace tessary {

// Turns a text into the bitmap of a QR symbol: error-correction level L over the text's UTF-8
// bytes, each module a hard-edged square of `pixelsPerModule` pixels, dark on white, with the
// standard light margin around it.
class QRCodeImage {
 public:
  static constexpr int pixelsPerModule = 10;
  static constexpr int quietZoneModules = 4;
  // The most bytes any QR symbol holds; longer texts are refused before encoding.
  static constexpr std::size_t maximumBytes = 7089;

  // Gives nothing when no symbol at level L can hold the bytes (or the text is empty).
  static std::optional<QImage> make(std::string_view text);
};

}  // namespace tessary
