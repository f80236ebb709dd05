#pragma once

#include "app/varnex_theme.h"

#include <QString>
#include <QWidget>

class QLabel;

namespace varnex::app {

// The header of a branded screen: an eyebrow line, a two-line title whose second line (`accent`) is
// filled with the accent's gradient, and a detail line, on a rounded panel with rings in its top-right
// corner.
class VarnexHero final : public QWidget {
  Q_OBJECT

 public:
  VarnexHero(const QString& eyebrow, const QString& title, const QString& accent, const QString& detail,
             VarnexAccent palette = kDefaultAccent, QWidget* parent = nullptr);

  [[nodiscard]] QString eyebrow() const;
  [[nodiscard]] QString title() const;
  [[nodiscard]] QString accent() const;
  [[nodiscard]] QString detail() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  VarnexAccent palette_;
  QLabel* eyebrow_;
  QLabel* title_;
  QLabel* accent_;
  QLabel* detail_;
};

}  // namespace varnex::app
