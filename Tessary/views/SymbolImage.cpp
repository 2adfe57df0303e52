/*
 * Renders named SVG icons from the application resources into tinted pixmaps and multi-size icons.
 * A name becomes a resource path, the drawing is rasterised at the requested size, and its colour
 * is then replaced while its transparency stays. The outlined variants stack several of these
 * tinted renders. Nothing is cached here, so each call renders again.
 */
#include "Tessary/views/SymbolImage.hpp"

#include <algorithm>

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include "Tessary/views/AppResources.hpp"

namespace tessary {

QString SymbolImage::resourcePath(std::string_view name) {
  return QStringLiteral(":/tessary/icons/") + QString::fromUtf8(name.data(), qsizetype(name.size())) +
         QStringLiteral(".svg");
}

bool SymbolImage::exists(std::string_view name) {
  initializeAppResources();
  return QFile::exists(resourcePath(name));
}

QPixmap SymbolImage::pixmap(std::string_view name, const QColor& color, int side, qreal devicePixelRatio) {
  initializeAppResources();
  // Rounds to the nearest whole pixel: side 22 at ratio 1.25 gives 27.5 and so 28. The minimum of
  // 1 keeps a zero side from making a null image, which cannot be painted on.
  const int pixels = std::max(1, int(side * devicePixelRatio + 0.5));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QSvgRenderer renderer(resourcePath(name));
    renderer.setAspectRatioMode(Qt::KeepAspectRatio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    // The SVGs are drawn in black: keep their shape, take the tint.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn scales the fill by the alpha already there, so antialiased edges stay soft.
    painter.fillRect(image.rect(), color);
  }
  QPixmap result = QPixmap::fromImage(image);
  result.setDevicePixelRatio(devicePixelRatio);
  return result;
}

QIcon SymbolImage::icon(std::string_view name, const QColor& color) {
  QIcon icon;
  for (int side : {16, 22, 32, 64}) icon.addPixmap(pixmap(name, color, side));
  return icon;
}

QPixmap SymbolImage::outlinedPixmap(std::string_view name, const QColor& color, const QColor& outline, int side) {
  // The symbol shrinks a little to leave room for an outline one pixel in every direction
  // (two from 32 pixels up), drawn as the outline-coloured symbol shifted around it.
  const int width = side >= 32 ? 2 : 1;
  // Side 32 leaves 28 pixels for the symbol and side 16 leaves 14; the shifted copies then reach
  // exactly to the edges of the square.
  const int inner = std::max(1, side - 2 * width);
  const QImage shape = pixmap(name, outline, inner).toImage();
  const QImage body = pixmap(name, color, inner).toImage();
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    for (int dx = -width; dx <= width; ++dx)
      for (int dy = -width; dy <= width; ++dy)
        if (dx != 0 || dy != 0) painter.drawImage(QPoint(width + dx, width + dy), shape);
    painter.drawImage(QPoint(width, width), body);
  }
  return QPixmap::fromImage(image);
}

QIcon SymbolImage::outlinedIcon(std::string_view name, const QColor& color, const QColor& outline) {
  QIcon icon;
  for (int side : {16, 22, 24, 32, 48, 64}) icon.addPixmap(outlinedPixmap(name, color, outline, side));
  return icon;
}

}  // namespace tessary
