#include "account/service_account_store.h"
#include "app/app_log.h"
#include "app/desktop_file_actions.h"
#include "app/host_availability_model.h"
#include "app/host_services.h"
#include "app/program_settings_screens.h"
#include "platform/linux/availability_backends.h"
#include "platform/linux/logind_sleep_events.h"
#include "platform/network_interfaces.h"
#include "platform/system_clock.h"
#include "app/platform_display_catalogue.h"
#include "app/runtime_session_road.h"
#include "app/unavailable_services.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QPointer>

namespace varnex::app {

HostServices makeDefaultServices(const ServiceOptions& options) {
  HostServices services = makeUnavailableServices();
  if (auto server = platform::createDisplayServer()) {
    auto watch = platform::createDisplayChangeWatch();
    if (!watch) {
      // Without the watch the list is still right after "Refresh displays" and at every activation.
      qCWarning(lcHost) << "display changes are not followed:" << platform::describe(watch.error()).data();
    }
    services.displays =
        std::make_unique<PlatformDisplayCatalogue>(std::move(*server), watch ? std::move(*watch) : nullptr);
  } else {
    qCWarning(lcHost) << "no display list:" << platform::describe(server.error()).data();
  }
  RuntimeRoadOptions road;
  road.localAddresses = options.localAddresses;
  if (auto sessions = RuntimeSessionRoad::create(std::move(road))) {
    services.sessions = std::move(*sessions);
  } else {
    qCWarning(lcHost) << "no live sessions:" << platform::describe(sessions.error()).data();
  }
  services.sleep = std::make_unique<platform::LogindSleepEvents>(QDBusConnection::systemBus());
  // The account store on the Secret Service; the account screen signs in and out through it.
  auto accountStore = std::make_shared<QPointer<account::ServiceAccountStore>>();
  services.makeAccountStore = [accountStore, timers = services.timers] {
    auto store = account::ServiceAccountStore::createForProgram(timers);
    *accountStore = store.get();
    return std::unique_ptr<account::AccountStore>(std::move(store));
  };
  const auto store = [accountStore] { return accountStore->data(); };
  services.screens =
      std::make_unique<ProgramSettingsScreens>(std::move(services.screens), store, platform::systemClock());
  services.trustLists = std::make_unique<ServiceTrustLists>(store);
  // Availability on the login manager, UPower, the X server and the XDG autostart folder.
  services.makeAvailability = [](std::shared_ptr<QSettings> settings) {
    AvailabilityServices desktop;
    const QDBusConnection system = QDBusConnection::systemBus();
    desktop.power = std::make_unique<platform::UPowerPowerSource>(system);
    desktop.inhibitor = std::make_unique<platform::LogindIdleSleepInhibitor>(system);
    desktop.lock =
        std::make_unique<platform::LogindSessionLock>(system, platform::LogindSessionLock::currentSessionID());
    desktop.loginItem = std::make_unique<platform::XdgAutostartLoginItem>(
        platform::XdgAutostartLoginItem::userAutostartFolder(),
        QCoreApplication::applicationFilePath().toStdString());
    if (auto wake = platform::createX11DisplayWake()) {
      desktop.displayWake = std::move(*wake);
    } else {
      qCWarning(lcHost) << "display wake is not available: no X server";
    }
    desktop.tunnelAddresses = [] {
      return session::TailscaleRoute::tunnelAddresses(platform::interfaceAddresses());
    };
    return std::make_unique<HostAvailabilityModel>(std::move(settings), platform::systemClock(),
                                                   std::move(desktop));
  };
  services.files = std::make_unique<DesktopFileActions>();
  return services;
}

}  // namespace varnex::app
