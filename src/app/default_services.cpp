#include "account/service_account_link.h"
#include "account/service_account_store.h"
#include "platform/system_clock.h"
#include "app/account_view.h"
#include "app/app_log.h"
#include "app/desktop_file_actions.h"
#include "app/host_services.h"
#include "platform/linux/logind_sleep_events.h"
#include "app/platform_display_catalogue.h"
#include "app/runtime_session_road.h"
#include "app/unavailable_services.h"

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
  // The account link over that store, on the system's clock.
  services.makeAccountLink = [accountStore](
                                 account::AccountStore& store, const std::string& hostID,
                                 const std::string& name) -> std::unique_ptr<account::HostAccountLink> {
    if (accountStore->isNull() || accountStore->data() != &store)
      return std::make_unique<UnavailableAccountLink>();
    static const std::shared_ptr<session::Clock> clock = platform::systemClock();
    return std::make_unique<account::ServiceAccountLink>(*accountStore->data(), hostID, name, *clock);
  };
  services.screens = std::make_unique<AccountSettingsScreens>(
      std::move(services.screens), [accountStore] { return accountStore->data(); });
  services.files = std::make_unique<DesktopFileActions>();
  return services;
}

}  // namespace varnex::app
