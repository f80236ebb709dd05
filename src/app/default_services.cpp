#include "account/service_account_store.h"
#include "account/wired_trust.h"
#include "app/account_view.h"
#include "app/app_log.h"
#include "app/desktop_file_actions.h"
#include "app/host_services.h"
#include "app/platform_display_catalogue.h"
#include "app/runtime_session_road.h"
#include "app/unavailable_services.h"
#include "platform/linux/logind_sleep_events.h"

#include "platform/service_advertiser.h"
#include "platform/system_clock.h"
#include "platform/usb_network.h"
#include "usb/usb_interface_watcher.h"

#include <QDBusConnection>
#include <QPointer>
#include <QSettings>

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
  services.screens = std::make_unique<AccountSettingsScreens>(
      std::move(services.screens), [accountStore] { return accountStore->data(); });
  services.files = std::make_unique<DesktopFileActions>();
  // The wired display: phones' interfaces from the device tree (its root a setting, for test rigs),
  // rtnetlink notifications, the listener advertised through Avahi, approvals in the account store.
  services.clock = platform::systemClock();
  services.watchNetwork = [](std::function<void()> changed) {
    return platform::watchNetworkChanges(std::move(changed));
  };
  services.makeUSBWatcher = [](std::string hostID) {
    const std::filesystem::path root = QSettings()
                                           .value(QStringLiteral("varnex.host.usbSysfsRoot"),
                                                  QString::fromUtf8(platform::kDefaultSysfsRoot.data()))
                                           .toString()
                                           .toStdString();
    std::shared_ptr<platform::ServiceAdvertiser> advertiser = platform::createServiceAdvertiser();
    return std::make_unique<usb::USBInterfaceWatcher>(usb::USBInterfaceWatcher::Dependencies{
        [root] { return platform::usbPhoneLinkLocalEndpoints(root); },
        [root](const std::string& name) { return platform::isWiredEthernet(name, root); },
        std::move(advertiser), std::move(hostID)});
  };
  services.makeWiredTrust = [](account::AccountStore& store) -> std::shared_ptr<usb::WiredTrustStore> {
    if (auto* service = dynamic_cast<account::ServiceAccountStore*>(&store))
      return std::make_shared<account::ServiceWiredTrust>(*service);
    return nullptr;
  };
  return services;
}

}  // namespace varnex::app
