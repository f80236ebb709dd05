/*
 * A left-aligned flow layout: items go left to right and wrap to a new line when the next one
 * would pass the right edge. Both setGeometry and heightForWidth go through arrange, the first
 * placing items and the second only measuring, so the height Qt reserves for a given width is the
 * height the placed items take. The layout owns its items and deletes them when it is destroyed.
 */
#include "app/wrapping_row.h"

#include <QWidget>

#include <algorithm>

namespace varnex::app {

WrappingRow::WrappingRow(QWidget* parent, int spacing) : QLayout(parent) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(spacing);
}

WrappingRow::~WrappingRow() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrappingRow::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* WrappingRow::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

QSize WrappingRow::minimumSize() const {
  // As narrow as the widest item: everything else may wrap.
  QSize size;
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  return size;
}

QSize WrappingRow::sizeHint() const {
  // On one line when there is room.
  int width = 0;
  int height = 0;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    // Spacing goes only between visible items, so widths 40 and 60 with spacing 8 give 108.
    width += (width > 0 ? spacing() : 0) + item->sizeHint().width();
    height = std::max(height, item->sizeHint().height());
  }
  return {width, height};
}

void WrappingRow::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int WrappingRow::arrange(const QRect& rect, bool place) const {
  int x = rect.x();
  int y = rect.y();
  int lineHeight = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    // An item wider than the row is shrunk to the row's width instead of overflowing it.
    const QSize hint = item->sizeHint().boundedTo(QSize(rect.width(), QWIDGETSIZE_MAX));
    // A line breaks only after at least one item, so an item always lands on an empty line.
    // rect.right() + 1 is the exclusive edge: at x 0 and width 100, an item at x 60 that is 50
    // wide ends at 110 and wraps.
    if (x > rect.x() && x + hint.width() > rect.right() + 1) {
      x = rect.x();
      y += lineHeight + spacing();
      lineHeight = 0;
    }
    if (place) item->setGeometry(QRect(QPoint(x, y), hint));
    x += hint.width() + spacing();
    lineHeight = std::max(lineHeight, hint.height());
  }
  return y + lineHeight - rect.y();
}

}  // namespace varnex::app
