#pragma once

#include "account/account_store.h"
#include "account/host_account_link.h"
#include "app/adaptive_display_model.h"
#include "app/desktop_permissions.h"
#include "app/display_catalogue.h"
#include "app/file_actions.h"
#include "app/host_availability.h"
#include "app/microphone_devices.h"
#include "app/route_addresses.h"
#include "app/session_road.h"
#include "app/settings_screens.h"
#include "app/trust_lists.h"
#include "platform/primary_display.h"
#include "platform/screen_capture.h"
#include "platform/sleep_events.h"
#include "platform/usb_network.h"
#include "session/clock.h"
#include "usb/usb_interface_watcher.h"
#include "usb/wired_trust_store.h"

#include <QSettings>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varnex::app {

// What the controller drives but does not implement. The controller builds them in its own order
// (adaptive display, availability, account store; the account link at launch), so each comes as a
// factory; tests put fakes in any slot.
struct HostServices {
  std::function<std::unique_ptr<AdaptiveDisplayModel>()> makeAdaptiveDisplay;
  // Given the program's settings, where the availability choices and the resume record are kept.
  std::function<std::unique_ptr<HostAvailability>(std::shared_ptr<QSettings>)> makeAvailability;
  std::function<std::unique_ptr<account::AccountStore>()> makeAccountStore;
  // The account link of this computer (`hostID`, `name` as it registers itself) over the store.
  std::function<std::unique_ptr<account::HostAccountLink>(account::AccountStore&, const std::string& hostID,
                                                          const std::string& name)>
      makeAccountLink;
  std::unique_ptr<DisplayCatalogue> displays;
  std::unique_ptr<DesktopPermissions> permissions;
  std::unique_ptr<MicrophoneDevices> microphones;
  std::unique_ptr<SessionRoad> sessions;
  std::unique_ptr<HostFileActions> files;
  std::unique_ptr<SettingsScreens> screens;
  std::unique_ptr<TrustLists> trustLists;  // what the trusted-devices window lists
  std::unique_ptr<platform::SystemSleepEvents> sleep;
  std::unique_ptr<platform::MainDisplaySwitcher> mainDisplays;  // absent: the main display never moves
  std::shared_ptr<session::Clock> timers;  // the one clock of the controller's waits, the wired road's too
  // The wired display: the phones' interface watcher (none: no wired display), the kernel's interface
  // notifications and where wired approvals are kept (none: nothing is remembered).
  std::function<std::unique_ptr<usb::USBInterfaceWatcher>(std::string hostID)> makeUSBWatcher;
  std::function<std::unique_ptr<platform::NetworkChangeWatch>(std::function<void()> changed)> watchNetwork;
  std::function<std::shared_ptr<usb::WiredTrustStore>(account::AccountStore&)> makeWiredTrust;
  // This computer's tunnel and cable addresses, which the account link offers the viewer; none: neither.
  RouteAddresses routes;
};

// How the program's live sessions reach the network.
struct ServiceOptions {
  // The addresses the sessions' ICE agents gather on; empty lets them find the machine's interfaces.
  std::vector<std::string> localAddresses;
  // The user's settings, for the services that keep their own (the adaptive display's permissions).
  std::shared_ptr<QSettings> settings;
  // Makes each session's screen capture; none: the X server's own (see RuntimeRoadOptions).
  platform::ScreenCaptureFactory makeScreenCapture;
};

// The services of this build: the desktop's display list, live sessions over the display server and
// the login manager's sleep signal where they can be reached, stand-ins for the rest. Each later part of
// the program replaces one slot.
[[nodiscard]] HostServices makeDefaultServices(const ServiceOptions& options = {});

}  // namespace varnex::app
