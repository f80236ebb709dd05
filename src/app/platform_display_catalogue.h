#pragma once

#include "app/display_catalogue.h"
#include "platform/display_change_watch.h"
#include "platform/display_server.h"

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace varnex::app {

// The display list of the desktop's display server. Each listing reads the server when it is asked
// for and answers on the next turn of the event loop. With a change watch, the watch's descriptor is
// followed on the event loop and every batch of arrangement changes calls `onScreensChanged` once.
// Main thread only.
class PlatformDisplayCatalogue final : public DisplayCatalogue {
 public:
  explicit PlatformDisplayCatalogue(std::unique_ptr<platform::DisplayServer> server,
                                    std::unique_ptr<platform::DisplayChangeWatch> watch = nullptr);
  ~PlatformDisplayCatalogue() override;

  void listDisplays(std::function<void(Listing)> done) override;
  bool isOnline(std::uint32_t displayID) override;

  // The platform's record as the controller lists it.
  [[nodiscard]] static ListedDisplay listed(const platform::DisplayInfo& info);

 private:
  void watchReadable();

  std::unique_ptr<platform::DisplayServer> server_;
  std::unique_ptr<platform::DisplayChangeWatch> watch_;
  QObject context_;  // cancels pending answers when the catalogue goes away
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace varnex::app
