#include "account/service_account_store.h"
#include "app/account_view.h"
#include "app/app_log.h"
#include "app/desktop_file_actions.h"
#include "app/host_services.h"
#include "app/platform_display_catalogue.h"
#include "app/runtime_session_road.h"
#include "app/unavailable_services.h"
#include "platform/audio_server.h"
#include "platform/linux/logind_sleep_events.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QPointer>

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
  RuntimeRoadOptions road;
  road.localAddresses = options.localAddresses;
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
  services.screens = std::make_unique<AccountSettingsScreens>(
      std::move(services.screens), [accountStore] { return accountStore->data(); });
  services.files = std::make_unique<DesktopFileActions>();
  return services;
}

}  // namespace varnex::app
