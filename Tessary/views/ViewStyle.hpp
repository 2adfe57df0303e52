#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

class QLabel;
class QWidget;

namespace tessary {

// The named colours the views use, as drawn on the dark scheme.
enum class Tint { primary, secondary, blue, green, orange, gray, white, black, red };

// The text styles of the views, largest first.
enum class TextStyle { largeTitle, title2, title3, headline, body, callout, caption, caption2 };

// Colours, fonts and the dark scheme shared by every view.
class ViewStyle {
 public:
  static QColor color(Tint tint);
  // The quaternary fill at 35 % behind cards.
  static QColor cardFill();
  static QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);
  // The dark colour scheme the window prefers.
  static QPalette darkPalette();

  // A label for texts from code or from outside: always plain text, never rich text.
  static QLabel* label(QWidget* parent, const char* objectName, TextStyle style, Tint tint = Tint::primary,
                       bool wraps = false, QFont::Weight weight = QFont::Normal);
  static void setTint(QWidget* widget, Tint tint);
};

}  // namespace tessary
