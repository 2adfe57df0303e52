#pragma once

#include <QWidget>

class QToolButton;
class QVBoxLayout;

namespace tessary {

// A title with a disclosure arrow that shows or hides its content.
class DisclosureGroup : public QWidget {
  Q_OBJECT
 public:
  DisclosureGroup(QWidget* parent, const char* objectName, bool expanded);

  void setTitle(const QString& title);
  QString title() const;
  bool isExpanded() const;
  void setExpanded(bool expanded);
  QWidget* content() const { return content_; }
  // The toggle, for clicks in tests and by keyboard.
  QToolButton* toggleButton() const { return toggle_; }

 signals:
  void expandedChanged(bool expanded);

 private:
  QToolButton* toggle_;
  QWidget* content_;
};

}  // namespace tessary
