/*
 * Translates the named tints and text styles into Qt colours and fonts, and applies them to
 * widgets and palettes. label combines the pieces: it takes its font from font and its colour from
 * setTint, which asks color. No state is kept, so a widget must be tinted again when its tint
 * changes.
 */
#include "Tessary/views/ViewStyle.hpp"

#include <QApplication>
#include <QLabel>

namespace tessary {

QColor ViewStyle::color(Tint tint) {
  switch (tint) {
    case Tint::primary: return QColor(255, 255, 255, 230);
    case Tint::secondary: return QColor(235, 235, 245, 153);
    case Tint::blue: return QColor(10, 132, 255);
    case Tint::green: return QColor(48, 209, 88);
    case Tint::orange: return QColor(255, 159, 10);
    case Tint::gray: return QColor(142, 142, 147);
    case Tint::white: return QColor(255, 255, 255);
    case Tint::black: return QColor(0, 0, 0);
    case Tint::red: return QColor(255, 69, 58);
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return QColor(255, 255, 255);
}

// An alpha of 26 out of 255 is about 10 % white. RoundedPanel and CardButton repeat this value as
// their default fill, so change them together.
QColor ViewStyle::cardFill() { return QColor(255, 255, 255, 26); }

QFont ViewStyle::font(TextStyle style, QFont::Weight weight) {
  // Starting from the application font keeps its family; only size and weight are replaced.
  QFont font = QApplication::font();
  int pixels = 13;
  switch (style) {
    case TextStyle::largeTitle: pixels = 26; break;
    case TextStyle::title2: pixels = 17; break;
    case TextStyle::title3: pixels = 15; break;
    // Headline has the same size as body and stands out by weight. Normal is taken to mean "not
    // chosen" and becomes bold, while another weight, such as DemiBold, is kept.
    case TextStyle::headline: pixels = 13; if (weight == QFont::Normal) weight = QFont::Bold; break;
    case TextStyle::body: pixels = 13; break;
    case TextStyle::callout: pixels = 12; break;
    case TextStyle::caption: pixels = 11; break;
    case TextStyle::caption2: pixels = 10; break;
  }
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}

QPalette ViewStyle::darkPalette() {
  QPalette p;
  const QColor window(30, 30, 32), base(22, 22, 24), text(235, 235, 240), disabled(120, 120, 128);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, QColor(40, 40, 44));
  p.setColor(QPalette::ToolTipBase, QColor(50, 50, 54));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabled);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(58, 58, 62));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Light, QColor(80, 80, 86));
  p.setColor(QPalette::Midlight, QColor(66, 66, 70));
  p.setColor(QPalette::Mid, QColor(44, 44, 48));
  p.setColor(QPalette::Dark, QColor(16, 16, 18));
  p.setColor(QPalette::Shadow, Qt::black);
  p.setColor(QPalette::Highlight, color(Tint::blue));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, color(Tint::blue));
  // The calls above set a role for all colour groups at once, so the disabled colours must come
  // after them or they would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, disabled);
  return p;
}

QLabel* ViewStyle::label(QWidget* parent, const char* objectName, TextStyle style, Tint tint, bool wraps,
                         QFont::Weight weight) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(objectName));
  // By default QLabel guesses the format, and a text such as "<b>x</b>" would be shown as markup.
  label->setTextFormat(Qt::PlainText);
  label->setFont(font(style, weight));
  label->setWordWrap(wraps);
  setTint(label, tint);
  return label;
}

void ViewStyle::setTint(QWidget* widget, Tint tint) {
  // Working on the widget's current palette keeps its other roles. Both text roles are set so that
  // one function serves labels and buttons; they are set for all groups, so a tinted widget keeps
  // its colour when disabled.
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color(tint));
  palette.setColor(QPalette::ButtonText, color(tint));
  widget->setPalette(palette);
}

}  // namespace tessary
