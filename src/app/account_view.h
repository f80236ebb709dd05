#pragma once

#include "app/settings_screens.h"

#include <functional>
#include <memory>

class QWidget;

namespace varnex::account {
class ServiceAccountStore;
}

namespace varnex::app {

// The plain account screen: the signed-in user, e-mail code sign-in and sign-out, and the store's status
// line. `onSignOut` runs before the store signs out (the controller turns requests off and stops
// sharing). The widget follows the store until either goes away.
[[nodiscard]] QWidget* makePlainAccountView(account::ServiceAccountStore& store,
                                            std::function<void()> onSignOut);

// The settings screens of the program: the plain account screen over `store`, the others from `others`.
class AccountSettingsScreens final : public SettingsScreens {
 public:
  AccountSettingsScreens(std::unique_ptr<SettingsScreens> others,
                         std::function<account::ServiceAccountStore*()> store)
      : others_(std::move(others)), store_(std::move(store)) {}
  QWidget* makeAccountView(std::function<void()> onSignOut) override;
  QWidget* makeTrustedDevicesView(std::function<void()> done) override {
    return others_->makeTrustedDevicesView(std::move(done));
  }
  QWidget* makeAvailabilityView(std::function<void()> done) override {
    return others_->makeAvailabilityView(std::move(done));
  }
  QWidget* makeAdaptiveDisplayView(std::function<void()> done) override {
    return others_->makeAdaptiveDisplayView(std::move(done));
  }

 private:
  std::unique_ptr<SettingsScreens> others_;
  std::function<account::ServiceAccountStore*()> store_;
};

}  // namespace varnex::app
