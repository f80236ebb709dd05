#pragma once

#include "app/varnex_theme.h"

#include <QWidget>

namespace varnex::app {

// The brand mark: the word mark's first letter in a filled circle, then "varnex" with a "." in the
// accent's light tone. One accessible element named "Varnex".
class VarnexBrand final : public QWidget {
  Q_OBJECT

 public:
  explicit VarnexBrand(VarnexAccent accent = kDefaultAccent, QWidget* parent = nullptr);
};

}  // namespace varnex::app
