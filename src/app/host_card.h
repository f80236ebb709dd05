#pragma once

#include <QFrame>
#include <QString>

#include <vector>

class QLabel;

namespace varnex::app {

// A card of the main window's column: a rounded panel with an icon-and-title header above the given
// views, laid out top-down. Labels, text areas and containers (rows, stacks) span the card's inner
// width (the card less 22 on each side); buttons, pop-ups and images keep their own width. Owned by
// the window that holds it; main thread only.
class HostCard final : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kInset = 22;
  static constexpr int kSpacing = 13;
  static constexpr int kHeaderSpacing = 19;
  static constexpr int kIconSide = 22;

  // An unknown symbol name gives an empty 22 × 22 icon.
  HostCard(const QString& title, const QString& symbol, const std::vector<QWidget*>& views,
           QWidget* parent = nullptr);

  [[nodiscard]] QString title() const;
  [[nodiscard]] QWidget* header() const { return header_; }
  [[nodiscard]] QLabel* iconLabel() const { return icon_; }

  // True for the views a card stretches to its inner width.
  [[nodiscard]] static bool spansWidth(const QWidget* view);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* header_ = nullptr;
  QLabel* icon_ = nullptr;
  QLabel* title_ = nullptr;
};

}  // namespace varnex::app
