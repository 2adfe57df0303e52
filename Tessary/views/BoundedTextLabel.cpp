/*
 * Shows a bounded prefix of a text of any length, wrapped to the widget's width. setText()
 * shortens the text and marks the layout as outdated by setting layoutWidth_ to -1; relayout()
 * rebuilds layout_ when painting, hit testing or shownLines() next needs it. Resizes and font
 * changes mark it in the same way. The mouse moves a selection counted in characters of the shown
 * prefix, while selectAll() also sets a flag that makes copy() take the whole text.
 */
#include "Tessary/views/BoundedTextLabel.hpp"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTextLine>

#include <algorithm>

namespace tessary {
namespace {

constexpr int kMinimumWidthCharacters = 8;

// The longest prefix of `text` of at most `bytes` bytes that ends on a character boundary.
std::size_t utf8Prefix(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text.size();
  // UTF-8 continuation bytes have the form 10xxxxxx, so the loop steps back to a lead byte. With a
  // limit of 8000 and a three-byte character in bytes 7998 to 8000, end goes 8000, 7999, 7998 and
  // the whole character is left out.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

BoundedTextLabel::BoundedTextLabel(QWidget* parent, const char* objectName, int maximumLines, bool selectable)
    : QWidget(parent), maximumLines_(maximumLines), selectable_(selectable) {
  setObjectName(QString::fromLatin1(objectName));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  if (selectable_) {
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
  }
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout_.setTextOption(option);
}

void BoundedTextLabel::setText(const std::string& text) {
  if (text == full_ && !shown_.isEmpty()) return;
  full_ = text;
  // Four bytes at most per character: this many bytes never hold fewer characters than shown.
  const std::size_t prefix = utf8Prefix(text, 4 * static_cast<std::size_t>(maximumShownCharacters));
  QString shown = QString::fromUtf8(text.data(), qsizetype(prefix));
  cut_ = prefix < text.size();
  if (shown.size() > maximumShownCharacters) {
    shown.truncate(maximumShownCharacters);
    // A character outside the basic plane takes two QChars. If the cut at 2000 falls between them,
    // the lone first half goes too and 1999 remain.
    if (shown.back().isHighSurrogate()) shown.chop(1);
    cut_ = true;
  }
  // Line breaks and tabs of a command are shown as spaces, as one wrapped paragraph.
  for (QChar& c : shown)
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t')) c = QLatin1Char(' ');
  shown_ = shown;
  // The old positions counted characters of the previous text.
  anchor_ = cursor_ = -1;
  allSelected_ = false;
  layoutWidth_ = -1;
  updateGeometry();
  update();
}

int BoundedTextLabel::layOut(QTextLayout& layout, int width, int* lineCount, bool* moreLines) const {
  QString text = shown_;
  // The ellipsis is in the layout but not in shown_, so a layout position can lie one past the end
  // of shown_; positionAt() clamps for that.
  if (cut_) text += QChar(0x2026);
  layout.setText(text);
  layout.setFont(font());
  layout.beginLayout();
  const qreal leading = fontMetrics().leading();
  qreal y = 0;
  int lines = 0;
  bool more = false;
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // A limit of 0 or less means no limit. With a limit of 2 and text for five lines, a third line
    // is created only to learn that text remains. It is parked far above the widget, and its
    // negative y tells the other methods to skip it.
    if (maximumLines_ > 0 && lines == maximumLines_) {
      more = true;
      line.setLineWidth(0);
      line.setPosition(QPointF(0, -100000));  // laid out but never drawn
      break;
    }
    line.setLineWidth(std::max(1, width));
    line.setPosition(QPointF(0, y));
    y += line.height() + leading;
    ++lines;
  }
  layout.endLayout();
  if (lineCount) *lineCount = lines;
  if (moreLines) *moreLines = more;
  return static_cast<int>(std::ceil(y));
}

void BoundedTextLabel::relayout() {
  const int width = contentsRect().width();
  // Only the width is compared, so whatever changes the text or the font must reset layoutWidth_
  // to -1, or the old lines stay.
  if (width == layoutWidth_) return;
  layoutWidth_ = width;
  layOut(layout_, width, nullptr, &moreLines_);
}

int BoundedTextLabel::heightForWidth(int width) const {
  if (shown_.isEmpty()) return 0;
  // A separate layout, because the caller may ask about a width the widget does not have, and
  // layout_ must keep the lines of the current one.
  QTextLayout layout;
  layout.setTextOption(layout_.textOption());
  return layOut(layout, width) + contentsMargins().top() + contentsMargins().bottom();
}

QSize BoundedTextLabel::sizeHint() const {
  // Never wider than a line of about 60 characters: the column decides the width.
  const int width = std::min(fontMetrics().horizontalAdvance(shown_.left(200)) + 2,
                             fontMetrics().averageCharWidth() * 60);
  return QSize(width, heightForWidth(width));
}

QSize BoundedTextLabel::minimumSizeHint() const {
  const int width = fontMetrics().averageCharWidth() * kMinimumWidthCharacters;
  return QSize(width, shown_.isEmpty() ? 0 : fontMetrics().lineSpacing());
}

QStringList BoundedTextLabel::shownLines() const {
  const_cast<BoundedTextLabel*>(this)->relayout();
  QStringList lines;
  const QString text = layout_.text();
  for (int i = 0; i < layout_.lineCount(); ++i) {
    QTextLine line = layout_.lineAt(i);
    if (line.position().y() < 0) break;
    lines << text.mid(line.textStart(), line.textLength());
  }
  return lines;
}

void BoundedTextLabel::paintEvent(QPaintEvent*) {
  relayout();
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  const bool selected = anchor_ >= 0 && cursor_ != anchor_;
  const int selectionStart = std::min(anchor_, cursor_), selectionEnd = std::max(anchor_, cursor_);
  const QPoint origin = contentsRect().topLeft();
  const int shownLineCount = [&] {
    int n = 0;
    for (int i = 0; i < layout_.lineCount(); ++i)
      if (layout_.lineAt(i).position().y() >= 0) ++n;
    return n;
  }();
  for (int i = 0; i < shownLineCount; ++i) {
    QTextLine line = layout_.lineAt(i);
    const bool last = i == shownLineCount - 1;
    if (last && moreLines_) {
      // The last line kept ends in an ellipsis: the text goes on.
      const QString rest = layout_.text().mid(line.textStart());
      // The rest runs from this line's start on into the text that is not shown; at most 400
      // characters of it are measured.
      const QString elided = fontMetrics().elidedText(rest.left(400), Qt::ElideRight, contentsRect().width());
      painter.drawText(QPointF(origin) + QPointF(0, line.y() + line.ascent()), elided);
    } else {
      line.draw(&painter, QPointF(origin));
    }
  }
  // Painted over the text, hence the translucent fill. Each line gets the overlap of the selection
  // with its own range: for a selection from 5 to 30, a line that starts at 20 and holds 20
  // characters is filled from 20 to 30.
  if (selected) {
    for (int i = 0; i < shownLineCount; ++i) {
      QTextLine line = layout_.lineAt(i);
      const int start = std::max(selectionStart, line.textStart());
      const int end = std::min(selectionEnd, line.textStart() + line.textLength());
      if (start >= end) continue;
      const qreal x1 = line.cursorToX(start), x2 = line.cursorToX(end);
      QRectF box(origin.x() + x1, origin.y() + line.y(), x2 - x1, line.height());
      QColor highlight = palette().color(QPalette::Highlight);
      highlight.setAlphaF(0.45f);
      painter.fillRect(box, highlight);
    }
  }
  if (hasFocus() && selectable_) {
    QStyleOptionFocusRect option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
  }
}

void BoundedTextLabel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutWidth_ = -1;
}

void BoundedTextLabel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    layoutWidth_ = -1;
    updateGeometry();
  }
}

int BoundedTextLabel::positionAt(const QPoint& point) const {
  const_cast<BoundedTextLabel*>(this)->relayout();
  const QPointF p = QPointF(point - contentsRect().topLeft());
  int best = 0;
  for (int i = 0; i < layout_.lineCount(); ++i) {
    QTextLine line = layout_.lineAt(i);
    if (line.position().y() < 0) break;
    // Each line passed overwrites the answer, so a point below the last shown line still gives a
    // position in that line, and a point above the first gives one in the first.
    best = line.xToCursor(p.x());
    if (p.y() < line.y() + line.height()) break;
  }
  return std::clamp(best, 0, int(shown_.size()));
}

void BoundedTextLabel::mousePressEvent(QMouseEvent* event) {
  if (!selectable_ || event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  // Anchor and cursor at the same place are an empty selection, so a plain click clears the old
  // one.
  anchor_ = cursor_ = positionAt(event->position().toPoint());
  allSelected_ = false;
  update();
}

void BoundedTextLabel::mouseMoveEvent(QMouseEvent* event) {
  if (!selectable_ || !(event->buttons() & Qt::LeftButton) || anchor_ < 0) return QWidget::mouseMoveEvent(event);
  cursor_ = positionAt(event->position().toPoint());
  allSelected_ = false;
  update();
}

void BoundedTextLabel::keyPressEvent(QKeyEvent* event) {
  if (selectable_ && event->matches(QKeySequence::Copy)) return copy();
  if (selectable_ && event->matches(QKeySequence::SelectAll)) return selectAll();
  QWidget::keyPressEvent(event);
}

QString BoundedTextLabel::selectedText() const {
  if (allSelected_) return QString::fromStdString(full_);
  if (anchor_ < 0 || anchor_ == cursor_) return {};
  return shown_.mid(std::min(anchor_, cursor_), std::abs(cursor_ - anchor_));
}

void BoundedTextLabel::selectAll() {
  // The range only serves the highlight. selectedText() looks at the flag first, and a later press
  // or drag drops it.
  anchor_ = 0;
  cursor_ = int(shown_.size());
  allSelected_ = true;
  update();
}

void BoundedTextLabel::copy() const {
  const QString text = selectedText();
  // With nothing selected the clipboard keeps what it holds.
  if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

}  // namespace tessary
