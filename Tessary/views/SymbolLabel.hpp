/*
 * Pairs two child labels with the symbol and tint last shown, which lets setContent skip needless
 * redraws.
 */
#pragma once

#include <QString>
#include <QWidget>
#include <string>
#include <string_view>

#include "Tessary/views/ViewStyle.hpp"

class QLabel;

namespace tessary {

// A symbol followed by a plain-text title, both in one tint.
class SymbolLabel : public QWidget {
  Q_OBJECT
 public:
  SymbolLabel(QWidget* parent, const char* objectName, TextStyle style, QFont::Weight weight = QFont::Normal);

  void setContent(const QString& text, std::string_view symbol, Tint tint);
  QString text() const;
  const std::string& symbol() const { return symbol_; }
  Tint tint() const { return tint_; }
  void setWordWrap(bool wraps);

 private:
  QLabel* icon_;
  QLabel* text_;
  std::string symbol_;
  Tint tint_ = Tint::primary;
  // Height of the text font in device-independent pixels, measured once at construction; a later
  // font change does not resize the icon.
  int iconSide_;
};

}  // namespace tessary
