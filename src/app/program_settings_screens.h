#pragma once

#include "app/settings_screens.h"
#include "app/trust_lists.h"
#include "session/clock.h"

#include <functional>
#include <memory>

namespace varnex::account {
class ServiceAccountStore;
}

namespace varnex::app {

class AdaptiveDisplaySettings;

// The settings screens of the program: the account screen over the account store, the trusted-devices
// and availability screens, and the adaptive-display screen over the program's adaptive display model.
// Where the store, the availability model or the adaptive display model is not the program's own (a
// build or a test without them), the screen from `others` stands in.
class ProgramSettingsScreens final : public SettingsScreens {
 public:
  ProgramSettingsScreens(std::unique_ptr<SettingsScreens> others,
                         std::function<account::ServiceAccountStore*()> store,
                         std::shared_ptr<session::Clock> clock,
                         std::function<AdaptiveDisplaySettings*()> adaptiveDisplay = {})
      : others_(std::move(others)),
        store_(std::move(store)),
        clock_(std::move(clock)),
        adaptiveDisplay_(std::move(adaptiveDisplay)) {}
  QWidget* makeAccountView(std::function<void()> onSignOut) override;
  QWidget* makeTrustedDevicesView(TrustedDevicesInputs inputs) override;
  QWidget* makeAvailabilityView(HostAvailability& availability, std::function<void()> done) override;
  QWidget* makeAdaptiveDisplayView(std::function<void()> done) override;

 private:
  std::unique_ptr<SettingsScreens> others_;
  std::function<account::ServiceAccountStore*()> store_;
  std::shared_ptr<session::Clock> clock_;
  std::function<AdaptiveDisplaySettings*()> adaptiveDisplay_;
};

// The account store's trust lists, while the store exists.
class ServiceTrustLists final : public TrustLists {
 public:
  explicit ServiceTrustLists(std::function<account::ServiceAccountStore*()> store)
      : store_(std::move(store)) {}
  TrustResult<std::vector<session::TrustedDeviceGrant>> trustedDevices(std::string_view hostID) override;
  TrustResult<std::vector<session::USBTrustedDevice>> usbTrustedDevices(std::string_view hostID) override;
  TrustResult<void> removeUSBTrustedDevice(std::string_view deviceID, std::string_view hostID) override;

 private:
  std::function<account::ServiceAccountStore*()> store_;
};

}  // namespace varnex::app
