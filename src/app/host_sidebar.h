#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QAbstractButton;

namespace varnex::app {

// The main window's leading column: the brand mark, the current entry "This computer", four entries that
// open the other windows, and a closing note at the bottom. Keeps no state; the owner sets the four
// callbacks once, before the first click.
class HostSidebar final : public QWidget {
  Q_OBJECT

 public:
  explicit HostSidebar(QWidget* parent = nullptr);

  std::function<void()> openAccount;
  std::function<void()> openTrustedDevices;
  std::function<void()> openAvailability;
  std::function<void()> openExtendedDisplay;

  // The navigation entry with this text, or null.
  [[nodiscard]] QAbstractButton* entry(const QString& text) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace varnex::app
