/*
 * Paints a rounded, filled background and, for the button subclass, turns input into clicked(). A
 * mouse click takes two events: a left press sets pressed_, and a left release inside the
 * rectangle emits. Keys emit at once on press.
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

// QFrame's own painting is not called, so a frame style set on the panel does not show.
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
}

void CardButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) pressed_ = true;
  event->accept();
}

void CardButton::mouseReleaseEvent(QMouseEvent* event) {
  const bool wasPressed = pressed_;
  // Releasing whichever button ends the press, so left down followed by right up leaves nothing
  // pending.
  pressed_ = false;
  if (wasPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
  event->accept();
}

void CardButton::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    emit clicked();
    return;
  }
  // Other keys go to the base class, which lets them travel on to the parent.
  RoundedPanel::keyPressEvent(event);
}

}  // namespace tessary
