#include "account/service_account_link.h"
#include "account/service_account_store.h"
#include "account/wired_trust.h"
#include "app/adaptive_display_settings.h"
#include "app/app_log.h"
#include "app/desktop_file_actions.h"
#include "app/host_availability_model.h"
#include "app/host_services.h"
#include "app/platform_display_catalogue.h"
#include "app/program_settings_screens.h"
#include "app/runtime_session_road.h"
#include "app/unavailable_services.h"
#include "platform/audio_server.h"
#include "platform/display_server.h"
#include "platform/display_sleep_watch.h"
#include "platform/linux/availability_backends.h"
#include "platform/linux/logind_sleep_events.h"
#include "platform/primary_display.h"
#include "platform/service_advertiser.h"
#include "platform/system_clock.h"
#include "platform/usb_network.h"
#include "platform/virtual_display.h"
#include "usb/usb_interface_watcher.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QPointer>
#include <QSettings>

namespace varnex::app {
namespace {

// The outputs the viewer's microphone can be played on, as the sound server lists them.
class SoundServerMicrophoneDevices final : public MicrophoneDevices {
 public:
  explicit SoundServerMicrophoneDevices(std::shared_ptr<platform::AudioServer> server)
      : server_(std::move(server)) {}
  std::vector<AudioDeviceEntry> devices(bool forApplications) const override {
    std::vector<AudioDeviceEntry> entries;
    for (const platform::AudioOutputDevice& device : server_->outputDevices(forApplications)) {
      entries.push_back({device.name, device.uid});
    }
    return entries;
  }

 private:
  std::shared_ptr<platform::AudioServer> server_;
};

// The adaptive display: virtual displays from the X server's spare outputs, verified in a display
// list read afresh at each look. Returns where the model is found once the controller has made it.
std::shared_ptr<AdaptiveDisplaySettings*> installAdaptiveDisplay(HostServices& services,
                                                                 std::shared_ptr<QSettings> settings) {
  std::shared_ptr<platform::VirtualDisplayFactory> factory;
  if (auto made = platform::createVirtualDisplayFactory()) {
    factory = std::move(*made);
  } else {
    qCWarning(lcHost) << "no virtual displays:" << platform::describe(made.error()).data();
  }
  std::shared_ptr<platform::DisplayServer> server;
  if (auto made = platform::createDisplayServer()) server = std::move(*made);
  auto model = std::make_shared<AdaptiveDisplaySettings*>(nullptr);
  services.makeAdaptiveDisplay = [model, settings = std::move(settings), factory, server,
                                  timers = services.timers]() -> std::unique_ptr<AdaptiveDisplayModel> {
    // The lookup holds the factory and the server, so both live as long as the model.
    auto lookup = [factory, server](std::uint32_t displayID) -> std::optional<ListedDisplay> {
      if (!server) return std::nullopt;
      auto listed = server->displays();
      if (!listed) return std::nullopt;
      for (const platform::DisplayInfo& info : *listed) {
        if (info.number == displayID) return PlatformDisplayCatalogue::listed(info);
      }
      return std::nullopt;
    };
    auto made = std::make_unique<AdaptiveDisplaySettings>(settings, factory.get(), *timers, std::move(lookup));
    *model = made.get();
    return made;
  };
  return model;
}

}  // namespace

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
  // The sound server: first, what an earlier run that died while sharing audio left behind goes, so
  // that the desktop's programs play on their own outputs again.
  std::shared_ptr<platform::AudioServer> audio = platform::makeAudioServer();
  if (const std::size_t removed = audio->removeLeftoverTaps(); removed > 0) {
    qCInfo(lcHost) << "removed" << removed << "desktop audio output(s) left by an earlier run";
  }
  services.microphones = std::make_unique<SoundServerMicrophoneDevices>(audio);
  // The tunnel and the phones' cables, read afresh at each look; the device tree's root is a setting
  // for test rigs.
  const std::filesystem::path sysfsRoot = usbSysfsRoot(options.settings.get());
  services.routes = systemRouteAddresses(sysfsRoot);
  RuntimeRoadOptions road;
  road.localAddresses = options.localAddresses;
  road.tunnelAddresses = services.routes.tunnel;
  road.usbInterfaceAddresses = services.routes.usbPhones;
  road.makeScreenCapture = options.makeScreenCapture;
  road.audio = audio;
  road.recordsStreamQuality =
      QCoreApplication::arguments().contains(QStringLiteral("--check-stream-quality"));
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
  const auto storeNow = [accountStore] { return accountStore->data(); };
  // The one settings-screens object: the account screen on the store, trusted devices, availability and
  // the adaptive display's window over the controller's model (the stand-in screen until it exists).
  std::shared_ptr<AdaptiveDisplaySettings*> adaptive;
  if (options.settings) adaptive = installAdaptiveDisplay(services, options.settings);
  services.screens = std::make_unique<ProgramSettingsScreens>(
      std::move(services.screens), storeNow, platform::systemClock(),
      [adaptive]() -> AdaptiveDisplaySettings* { return adaptive ? *adaptive : nullptr; });
  services.trustLists = std::make_unique<ServiceTrustLists>(storeNow);
  // Availability on the login manager, UPower, the X server and the XDG autostart folder.
  services.makeAvailability = [tunnel = services.routes.tunnel](std::shared_ptr<QSettings> settings) {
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
    if (auto watch = platform::createDisplaySleepWatch()) {
      desktop.displaySleep = std::move(*watch);
    } else {
      qCWarning(lcHost) << "display sleep is not watched:" << platform::describe(watch.error()).data();
    }
    desktop.tunnelAddresses = tunnel;
    return std::make_unique<HostAvailabilityModel>(std::move(settings), platform::systemClock(),
                                                   std::move(desktop));
  };
  services.files = std::make_unique<DesktopFileActions>(std::function<std::filesystem::path()>{},
                                                        platform::makeFolderMounter());
  if (auto switcher = platform::createMainDisplaySwitcher()) {
    services.mainDisplays = std::move(*switcher);
  } else {
    qCWarning(lcHost) << "the main display cannot be switched:" << platform::describe(switcher.error()).data();
  }
  // The wired display: phones' interfaces from the device tree (its root a setting, for test rigs),
  // rtnetlink notifications, the listener advertised through Avahi, approvals in the account store.
  services.watchNetwork = [](std::function<void()> changed) {
    return platform::watchNetworkChanges(std::move(changed));
  };
  services.makeUSBWatcher = [root = sysfsRoot](std::string hostID) {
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
