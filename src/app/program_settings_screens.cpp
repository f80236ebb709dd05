/*
 * Builds the program's settings screens, using the program's own view when its backing object is
 * available and handing off to `others` otherwise. The store and the adaptive-display model are
 * fetched through callbacks each time a screen is made, so the answer reflects the moment of the
 * call. Scrolling screens are wrapped in a frameless scroll area. ServiceTrustLists reads and
 * edits trust lists through the same kind of store callback and turns account errors into their
 * user text.
 */
#include "app/program_settings_screens.h"

#include "account/service_account_store.h"
#include "app/account_view.h"
#include "app/adaptive_display_settings.h"
#include "app/adaptive_display_view.h"
#include "app/host_availability_model.h"
#include "app/host_availability_view.h"
#include "app/trusted_devices_view.h"

#include <QScrollArea>

namespace varnex::app {
namespace {

// Turns an account result into a trust result: a value passes through unchanged, and an error
// becomes its user text so a screen can show it as it is.
template <class T>
TrustResult<T> described(std::expected<T, account::AccountError> result) {
  if (result) return std::move(*result);
  return std::unexpected(std::string(result.error().userText()));
}

// The void form needs its own overload, because a value cannot be moved out of an expected<void>.
TrustResult<void> described(std::expected<void, account::AccountError> result) {
  if (result) return {};
  return std::unexpected(std::string(result.error().userText()));
}

// The windows keep their sizes; where this desktop's fonts make a screen taller, it scrolls rather than
// cutting off its last lines and buttons.
QWidget* scrolled(QWidget* screen, const QString& name) {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(name);
  scroll->setFrameShape(QFrame::NoFrame);
  // The screen follows the viewport's size, and scroll bars appear only when the viewport is
  // smaller than the screen's minimum size.
  scroll->setWidgetResizable(true);
  scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // Both backgrounds stay unfilled, so the window's background shows through the scroll area.
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setWidget(screen);
  screen->setAutoFillBackground(false);
  return scroll;
}

}  // namespace

QWidget* ProgramSettingsScreens::makeAccountView(std::function<void()> onSignOut) {
  if (auto* store = store_()) return new AccountView(*store, clock_, std::move(onSignOut));
  return others_->makeAccountView(std::move(onSignOut));
}

QWidget* ProgramSettingsScreens::makeTrustedDevicesView(TrustedDevicesInputs inputs) {
  return new TrustedDevicesView(std::move(inputs));
}

QWidget* ProgramSettingsScreens::makeAvailabilityView(HostAvailability& availability,
                                                      std::function<void()> done) {
  // Only the program's own availability model has a view here; any other implementation goes to
  // `others`.
  if (auto* model = dynamic_cast<HostAvailabilityModel*>(&availability)) {
    return scrolled(new HostAvailabilityView(*model, std::move(done)), QStringLiteral("availabilityScroll"));
  }
  return others_->makeAvailabilityView(availability, std::move(done));
}

QWidget* ProgramSettingsScreens::makeAdaptiveDisplayView(std::function<void()> done) {
  // The controller makes the model before any window; without it the stand-in screen shows.
  if (AdaptiveDisplaySettings* model = adaptiveDisplay_ ? adaptiveDisplay_() : nullptr) {
    return scrolled(new AdaptiveDisplayView(*model, std::move(done)), QStringLiteral("adaptiveScroll"));
  }
  return others_->makeAdaptiveDisplayView(std::move(done));
}

TrustResult<std::vector<session::TrustedDeviceGrant>> ServiceTrustLists::trustedDevices(
    std::string_view hostID) {
  auto* store = store_();
  // With no store there is nothing to list, and that reads as an empty list rather than an error.
  if (!store) return std::vector<session::TrustedDeviceGrant>{};
  return described(store->trustedDevices(hostID));
}

TrustResult<std::vector<session::USBTrustedDevice>> ServiceTrustLists::usbTrustedDevices(
    std::string_view hostID) {
  auto* store = store_();
  if (!store) return std::vector<session::USBTrustedDevice>{};
  return described(store->usbTrustedDevices(hostID));
}

TrustResult<void> ServiceTrustLists::removeUSBTrustedDevice(std::string_view deviceID,
                                                            std::string_view hostID) {
  auto* store = store_();
  // Removal, unlike listing, cannot succeed without a store, so the missing store is reported as
  // an error.
  if (!store) return std::unexpected(std::string("no account store"));
  return described(store->removeUSBTrustedDevice(deviceID, hostID));
}

}  // namespace varnex::app
