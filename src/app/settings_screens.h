#pragma once

#include "session/trust_records.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSettings;
class QWidget;

namespace varnex::app {

class HostAvailability;

// A trust-list action's result; the error is a description for the log, never shown as is.
template <class T>
using TrustResult = std::expected<T, std::string>;

// What the controller gives the trusted-devices screen. Each callback holds the controller weakly and
// gives an empty list (or fails) once it is gone.
struct TrustedDevicesInputs {
  std::shared_ptr<QSettings> settings;  // where the follow-host-settings switch is kept
  std::function<TrustResult<std::vector<session::TrustedDeviceGrant>>()> load;
  std::function<TrustResult<void>(const session::TrustedDeviceGrant&)> revoke;
  std::function<TrustResult<std::vector<session::USBTrustedDevice>>()> loadUSB;
  std::function<TrustResult<void>(const session::USBTrustedDevice&)> revokeUSB;
  std::function<void()> onPolicyChange;  // after the switch changed
  std::function<void()> done;            // closes the window
};

// Builds the content of the four settings windows (account, trusted devices, availability, adaptive
// display). Main thread only. Each call returns a new widget; `done` closes the hosting window.
class SettingsScreens {
 public:
  virtual ~SettingsScreens() = default;
  [[nodiscard]] virtual QWidget* makeAccountView(std::function<void()> onSignOut) = 0;
  [[nodiscard]] virtual QWidget* makeTrustedDevicesView(TrustedDevicesInputs inputs) = 0;
  [[nodiscard]] virtual QWidget* makeAvailabilityView(HostAvailability& availability,
                                                      std::function<void()> done) = 0;
  [[nodiscard]] virtual QWidget* makeAdaptiveDisplayView(std::function<void()> done) = 0;
};

}  // namespace varnex::app
