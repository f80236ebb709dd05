#pragma once

#include <functional>

class QWidget;

namespace varnex::app {

// Builds the content of the four settings windows (account, trusted devices, availability, adaptive
// display). Main thread only. Each call returns a new widget; `done` closes the hosting window.
class SettingsScreens {
 public:
  virtual ~SettingsScreens() = default;
  [[nodiscard]] virtual QWidget* makeAccountView(std::function<void()> onSignOut) = 0;
  [[nodiscard]] virtual QWidget* makeTrustedDevicesView(std::function<void()> done) = 0;
  [[nodiscard]] virtual QWidget* makeAvailabilityView(std::function<void()> done) = 0;
  [[nodiscard]] virtual QWidget* makeAdaptiveDisplayView(std::function<void()> done) = 0;
};

}  // namespace varnex::app
