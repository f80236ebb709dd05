#pragma once

#include <QLayout>
#include <QList>

class QLayoutItem;
class QWidget;

// A row that wraps its widgets onto further lines when the column is too narrow for them all, left
// aligned, so a narrow window shows every button instead of scrolling sideways.
namespace varnex::app {

class WrappingRow final : public QLayout {
 public:
  explicit WrappingRow(QWidget* parent, int spacing);
  ~WrappingRow() override;
  WrappingRow(const WrappingRow&) = delete;
  WrappingRow& operator=(const WrappingRow&) = delete;

  void addItem(QLayoutItem* item) override;
  [[nodiscard]] int count() const override { return static_cast<int>(items_.size()); }
  [[nodiscard]] QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override;
  [[nodiscard]] Qt::Orientations expandingDirections() const override { return {}; }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
  [[nodiscard]] QSize minimumSize() const override;
  [[nodiscard]] QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Lays the items out in `rect` (or only measures); the height used.
  int arrange(const QRect& rect, bool place) const;

  QList<QLayoutItem*> items_;
};

}  // namespace varnex::app
