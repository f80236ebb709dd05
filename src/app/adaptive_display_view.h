#pragma once

#include "app/adaptive_display_settings.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace varnex::app {

// The adaptive display's settings window content: the permission toggles, the 120 Hz preview, and the
// window's own virtual display (a shape preset or a typed size, create or remove). It shows the model and
// calls only its setters, `create` and `remove`; the size fields and the shape are its only own state, so
// each new view starts at 1600 x 700, "laptop". Main thread only.
class AdaptiveDisplayView final : public QWidget {
 public:
  AdaptiveDisplayView(AdaptiveDisplaySettings& model, std::function<void()> done, QWidget* parent = nullptr);
  ~AdaptiveDisplayView() override;

  // Width and height each 320 to 1920 pixels and at most two million in all.
  [[nodiscard]] bool isValidSize() const;
  // "laptop", "landscape" and "portrait" set the size; anything else ("custom") leaves it.
  void applyShape(const QString& key);

  [[nodiscard]] std::int64_t width() const { return width_; }
  [[nodiscard]] std::int64_t height() const { return height_; }

 private:
  void refresh();

  AdaptiveDisplaySettings& model_;
  std::int64_t width_ = 1600;
  std::int64_t height_ = 700;
  QLabel* unsupported_;
  QCheckBox* deviceFit_;
  QCheckBox* extension_;
  QCheckBox* highRefresh_;
  QComboBox* shape_;
  QLineEdit* widthField_;
  QLineEdit* heightField_;
  QWidget* sizeRow_;
  QLabel* sizeWarning_;
  QPushButton* action_;
  QProgressBar* progress_;
  QLabel* status_;
};

}  // namespace varnex::app
