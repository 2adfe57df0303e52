#pragma once

#include <QColor>
#include <QFrame>

namespace tessary {

// A panel drawn as a filled rectangle with rounded corners behind its children.
class RoundedPanel : public QFrame {
  Q_OBJECT
 public:
  explicit RoundedPanel(QWidget* parent = nullptr, QColor fill = QColor(255, 255, 255, 26), qreal radius = 16);
  void setFill(QColor fill);
  QColor fill() const { return fill_; }
  qreal radius() const { return radius_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_;
  qreal radius_;
};

// A card whose whole rectangle is one button: a click anywhere on it, or Space/Enter
// while it has focus, emits clicked(). It lightens under the pointer, darkens while
// pressed and shows a focus ring while it has the keyboard focus, like any button.
class CardButton : public RoundedPanel {
  Q_OBJECT
 public:
  explicit CardButton(QWidget* parent = nullptr, QColor fill = QColor(255, 255, 255, 26));
  void click() { emit clicked(); }
  bool isHovered() const { return hovered_; }
  bool isPressed() const { return pressed_; }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool pressed_ = false;
  bool hovered_ = false;
};

}  // namespace tessary
