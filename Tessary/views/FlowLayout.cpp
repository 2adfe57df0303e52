/*
 * Lays out items left to right and wraps them onto further lines. One routine, arrange(), serves
 * both heightForWidth(), which only measures, and setGeometry(), which also places, so the height
 * promised for a width is the height used. Hidden widgets and empty items take no part in either.
 * The layout owns its items until takeAt() hands them back.
 */
#include "Tessary/views/FlowLayout.hpp"

#include <QWidget>
#include <algorithm>
#include <vector>

namespace tessary {

namespace {

// The marker of addStretch(): takes no room of its own.
class StretchItem final : public QSpacerItem {
 public:
  StretchItem() : QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum) {}
};

bool isStretch(QLayoutItem* item) { return dynamic_cast<StretchItem*>(item) != nullptr; }

// Stretches are tested first because a spacer reports itself as empty and would be dropped by the
// last line. isHidden() rather than isVisible() lets widgets count while their window is not yet
// shown.
bool takesPart(QLayoutItem* item) {
  if (isStretch(item)) return true;
  if (QWidget* widget = item->widget()) return !widget->isHidden();
  return !item->isEmpty();
}

}  // namespace

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), horizontalSpacing_(horizontalSpacing), verticalSpacing_(verticalSpacing) {
  setContentsMargins(0, 0, 0, 0);
}

// takeAt() unlinks each item before it is deleted, and its null for an empty list ends the loop.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

void FlowLayout::addStretch() {
  items_.append(new StretchItem);
  invalidate();
}

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const { return index >= 0 && index < items_.size() ? items_.at(index) : nullptr; }

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
  // As narrow as the widest single item: everything else wraps.
  QSize size;
  for (QLayoutItem* item : items_)
    if (takesPart(item) && !isStretch(item)) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
  // One line, when there is room for it.
  int width = 0;
  int height = 0;
  bool first = true;
  for (QLayoutItem* item : items_) {
    if (!takesPart(item) || isStretch(item)) continue;
    const QSize hint = item->sizeHint();
    // The gap precedes each item but the first: widths 50, 60 and 40 with spacing 8 give 50 + 68 +
    // 48 = 166.
    width += hint.width() + (first ? 0 : horizontalSpacing_);
    height = std::max(height, hint.height());
    first = false;
  }
  const QMargins m = contentsMargins();
  return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
  const int width = std::max(1, area.width());

  struct Placed {
    QLayoutItem* item;
    QSize size;
  };
  std::vector<std::vector<Placed>> lines(1);
  int used = 0;
  for (QLayoutItem* item : items_) {
    if (!takesPart(item)) continue;
    if (isStretch(item)) {
      lines.back().push_back({item, QSize(0, 0)});
      continue;
    }
    QSize size = item->sizeHint().expandedTo(item->minimumSize());
    size.setWidth(std::min(size.width(), width));
    // A word-wrapping item narrowed to the line grows in height.
    if (item->hasHeightForWidth()) size.setHeight(std::max(item->minimumSize().height(), item->heightForWidth(size.width())));
    const bool lineHasItems = std::any_of(lines.back().begin(), lines.back().end(), [](const Placed& p) { return !isStretch(p.item); });
    // The first item of a line is placed whatever its width, so no line is left empty by wrapping.
    // With width 200 and spacing 8, items of 90 and 100 need 198 and share a line; a further 40
    // starts the next.
    if (lineHasItems && used + horizontalSpacing_ + size.width() > width) {
      lines.emplace_back();
      used = 0;
    }
    used += (lines.back().empty() || !lineHasItems ? 0 : horizontalSpacing_) + size.width();
    lines.back().push_back({item, size});
  }

  int y = area.y();
  bool firstLine = true;
  for (const auto& line : lines) {
    int lineHeight = 0;
    int lineWidth = 0;
    int stretches = 0;
    int visible = 0;
    for (const Placed& p : line) {
      if (isStretch(p.item)) {
        ++stretches;
        continue;
      }
      lineHeight = std::max(lineHeight, p.size.height());
      lineWidth += p.size.width();
      ++visible;
    }
    // A line of stretches alone, or the one empty line left when nothing takes part, adds neither
    // height nor spacing.
    if (visible == 0) continue;
    lineWidth += horizontalSpacing_ * (visible - 1);
    if (!firstLine) y += verticalSpacing_;
    firstLine = false;
    // With 101 spare and two stretches, the first moves x by 50 and the last by 51, so what
    // follows ends exactly at the right edge.
    const int spare = std::max(0, width - lineWidth);
    int x = area.x();
    bool firstItem = true;
    int stretchIndex = 0;
    for (const Placed& p : line) {
      if (isStretch(p.item)) {
        // Spare width shared among the line's stretches, the remainder to the last.
        x += spare / stretches + (++stretchIndex == stretches ? spare % stretches : 0);
        continue;
      }
      if (!firstItem) x += horizontalSpacing_;
      firstItem = false;
      if (apply) p.item->setGeometry(QRect(QPoint(x, y + (lineHeight - p.size.height()) / 2), p.size));
      x += p.size.width();
    }
    y += lineHeight;
  }
  return y - area.y() + m.top() + m.bottom();
}

}  // namespace tessary
