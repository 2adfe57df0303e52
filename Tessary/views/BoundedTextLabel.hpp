#pragma once

#include <QString>
#include <QTextLayout>
#include <QWidget>

namespace tessary {

// A label for texts from outside, which may be one long word or megabytes long: it shows
// a bounded prefix, wraps inside its width (at word boundaries, or anywhere in a word
// longer than the line), keeps to at most `maximumLines` lines with an ellipsis where it
// cuts, and never asks for more width than a few characters. Only what is shown is laid
// out, so its cost does not grow with the text.
//
// With `selectable`, the shown text can be selected with the mouse and copied (Ctrl+C);
// selecting all (Ctrl+A) copies the whole text, also the part that is not shown.
class BoundedTextLabel : public QWidget {
  Q_OBJECT
 public:
  // The most characters ever laid out.
  static constexpr qsizetype maximumShownCharacters = 2000;

  BoundedTextLabel(QWidget* parent, const char* objectName, int maximumLines, bool selectable);

  // Takes UTF-8 text; converts only the part that can be shown.
  void setText(const std::string& text);
  QString text() const { return shown_; }  // what is laid out (a prefix of the whole)
  const std::string& fullText() const { return full_; }
  bool isCut() const { return cut_; }
  // The text as laid out in the current width: the lines shown, joined by line feeds.
  QStringList shownLines() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  QString selectedText() const;
  void selectAll();
  void copy() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Lays the shown text out in `width`; returns the height of the lines kept.
  int layOut(QTextLayout& layout, int width, int* lineCount = nullptr, bool* moreLines = nullptr) const;
  void relayout();
  int positionAt(const QPoint& point) const;

  std::string full_;
  QString shown_;
  bool cut_ = false;
  int maximumLines_;
  bool selectable_;
  QTextLayout layout_;
  int layoutWidth_ = -1;
  bool moreLines_ = false;
  int anchor_ = -1, cursor_ = -1;  // the selection, in characters of shown_
  bool allSelected_ = false;
};

}  // namespace tessary
