/*
 * Paints rounded cards and turns one into a button. CardButton's event handlers record the pointer
 * state in pressed_ and hovered_ and call update(); its paintEvent() reads them, with the focus,
 * and draws over the base panel. A click is emitted on mouse release or on a key press.
 */
#include "Tessary/views/RoundedPanel.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace tessary {

RoundedPanel::RoundedPanel(QWidget* parent, QColor fill, qreal radius)
    : QFrame(parent), fill_(fill), radius_(radius) {}

void RoundedPanel::setFill(QColor fill) {
  if (fill == fill_) return;
  fill_ = fill;
  update();
}

// QFrame's own painting is not called, so a frame shape set on the panel would not show.
void RoundedPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), radius_, radius_);
  painter.fillPath(path, fill_);
}

CardButton::CardButton(QWidget* parent, QColor fill) : RoundedPanel(parent, fill) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void CardButton::paintEvent(QPaintEvent* event) {
  // The base's painter is gone when this returns; Qt allows only one active painter on a widget at
  // a time.
  RoundedPanel::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), radius(), radius());
  // Over any fill, also a transparent one: white under the pointer, black while pressed.
  if (pressed_)
    painter.fillPath(path, QColor(0, 0, 0, 56));
  else if (hovered_)
    painter.fillPath(path, QColor(255, 255, 255, 22));
  if (hasFocus()) {
    QPainterPath ring;
    // The 2 pixel pen is centred on the path, so an inset of 1.5 puts the ring 0.5 to 2.5 pixels
    // inside the edge, where it is not clipped. A radius of 16 becomes 14.5 to stay parallel.
    ring.addRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), radius() - 1.5, radius() - 1.5);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    painter.drawPath(ring);
  }
}

void CardButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  RoundedPanel::enterEvent(event);
}

void CardButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  pressed_ = false;
  update();
  RoundedPanel::leaveEvent(event);
}

void CardButton::focusInEvent(QFocusEvent* event) {
  update();
  RoundedPanel::focusInEvent(event);
}

void CardButton::focusOutEvent(QFocusEvent* event) {
  update();
  RoundedPanel::focusOutEvent(event);
}

void CardButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressed_ = true;
    update();
  }
  // Keeps the press from going on to the parent widget, for the other buttons too.
  event->accept();
}

// The pressed state is cleared before clicked() goes out, so a slot sees isPressed() false. A left
// press released outside the card emits nothing.
void CardButton::mouseReleaseEvent(QMouseEvent* event) {
  const bool wasPressed = pressed_;
  pressed_ = false;
  update();
  if (wasPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
  event->accept();
}

void CardButton::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    emit clicked();
    return;
  }
  RoundedPanel::keyPressEvent(event);
}

}  // namespace tessary
