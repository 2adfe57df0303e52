/*
 * Holds one string and turns it into pixels at paint time. setValue stores the text and schedules
 * a repaint; paintEvent then encodes it and draws the symbol or, failing that, the placeholder.
 */
#include "Tessary/views/QRCodeView.hpp"

#include <QPainter>
#include <QSvgRenderer>

#include "Tessary/views/AppResources.hpp"
#include "Tessary/views/QRCodeImage.hpp"

namespace tessary {

QRCodeView::QRCodeView(QWidget* parent) : QWidget(parent) { initializeAppResources(); }

void QRCodeView::setValue(std::string value) {
  // An equal text is dropped here because a repaint would encode it again.
  if (value == value_) return;
  value_ = std::move(value);
  update();
}

QSize QRCodeView::sizeHint() const { return {displaySide, displaySide}; }

void QRCodeView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  // The shorter edge sets the size: a 300 by 260 widget gets a 260 square at x 20, y 0.
  const int side = std::min(width(), height());
  if (side <= 0) return;
  // The largest centred square: the code keeps its proportions in any frame.
  const QRect square((width() - side) / 2, (height() - side) / 2, side, side);

  if (auto image = QRCodeImage::make(value_)) {
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.drawImage(square, *image);
    return;
  }
  QSvgRenderer placeholder(QString::fromLatin1(placeholderIconPath));
  placeholder.setAspectRatioMode(Qt::KeepAspectRatio);
  placeholder.render(&painter, QRectF(square));
}

}  // namespace tessary
