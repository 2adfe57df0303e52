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

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_;
  qreal radius_;
};

// A card whose whole rectangle is one button: a click anywhere on it, or Space/Enter
// while it has focus, emits clicked().
class CardButton : public RoundedPanel {
  Q_OBJECT
 public:
  explicit CardButton(QWidget* parent = nullptr, QColor fill = QColor(255, 255, 255, 26));
  void click() { emit clicked(); }

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool pressed_ = false;
};

}  // namespace tessary
