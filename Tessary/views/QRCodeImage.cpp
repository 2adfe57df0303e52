#include "Tessary/views/QRCodeImage.hpp"

#include <qrencode.h>

#include <memory>

namespace tessary {

std::optional<QImage> QRCodeImage::make(std::string_view text) {
  if (text.empty() || text.size() > maximumBytes) return std::nullopt;
  // Byte mode over the exact bytes: no terminator, no byte-order mark. A NULL result means the
  // data does not fit any version at this level (ERANGE) or memory ran out.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_L),
      &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;

  const int modules = code->width;
  const int side = (modules + 2 * quietZoneModules) * pixelsPerModule;
  QImage image(side, side, QImage::Format_Grayscale8);
  if (image.isNull()) return std::nullopt;
  image.fill(0xff);
  for (int row = 0; row < modules; ++row) {
    for (int column = 0; column < modules; ++column) {
      // Bit 0 of each module byte is set for a dark module.
      if ((code->data[row * modules + column] & 1) == 0) continue;
      const int top = (row + quietZoneModules) * pixelsPerModule;
      const int left = (column + quietZoneModules) * pixelsPerModule;
      for (int y = top; y < top + pixelsPerModule; ++y) {
        uchar* line = image.scanLine(y);
        std::fill(line + left, line + left + pixelsPerModule, uchar{0});
      }
    }
  }
  return image;
}

}  // namespace tessary
