#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <string_view>

namespace tessary {

// The system symbols the views show, drawn from our own SVGs in the resources
// (":/tessary/icons/<name>.svg"), in one colour.
class SymbolImage {
 public:
  static QString resourcePath(std::string_view name);
  // Whether the resources hold the symbol.
  static bool exists(std::string_view name);
  // The symbol tinted `color`, `side` device-independent pixels square, drawn at `devicePixelRatio`.
  static QPixmap pixmap(std::string_view name, const QColor& color, int side, qreal devicePixelRatio = 1.0);
  static QIcon icon(std::string_view name, const QColor& color);
  // The symbol in `color` inside an outline of `outline`, so it reads on any panel,
  // light or dark (a white symbol alone fades on a light one).
  static QPixmap outlinedPixmap(std::string_view name, const QColor& color, const QColor& outline, int side);
  static QIcon outlinedIcon(std::string_view name, const QColor& color, const QColor& outline);
};

}  // namespace tessary
