/*
 * Lays out a square icon beside a text and redraws the icon only when its symbol or tint changes.
 * The constructor fixes the icon's side from the text font, and setContent relies on it for each
 * pixmap.
 */
#include "Tessary/views/SymbolLabel.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>

#include "Tessary/views/SymbolImage.hpp"

namespace tessary {

SymbolLabel::SymbolLabel(QWidget* parent, const char* objectName, TextStyle style, QFont::Weight weight)
    : QWidget(parent) {
  setObjectName(QString::fromLatin1(objectName));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  icon_ = new QLabel(this);
  text_ = ViewStyle::label(this, "", style, Tint::primary, false, weight);
  iconSide_ = QFontMetrics(text_->font()).height();
  icon_->setFixedSize(iconSide_, iconSide_);
  // Top alignment keeps the icon beside the first line when the text wraps.
  row->addWidget(icon_, 0, Qt::AlignTop);
  row->addWidget(text_, 1);
}

void SymbolLabel::setContent(const QString& text, std::string_view symbol, Tint tint) {
  if (text_->text() != text) text_->setText(text);
  // The starting state is an empty symbol in the primary tint, so content matching that draws no
  // icon.
  if (symbol_ != symbol || tint_ != tint) {
    symbol_ = std::string(symbol);
    tint_ = tint;
    icon_->setPixmap(SymbolImage::pixmap(symbol, ViewStyle::color(tint), iconSide_, devicePixelRatioF()));
    ViewStyle::setTint(text_, tint);
  }
}

QString SymbolLabel::text() const { return text_->text(); }

void SymbolLabel::setWordWrap(bool wraps) { text_->setWordWrap(wraps); }

}  // namespace tessary
