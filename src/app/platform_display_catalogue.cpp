/*
 * Lists the desktop's displays for the controller. It reads the platform display server, converts
 * each record to a ListedDisplay and answers on a later event-loop turn. An optional change watch
 * is followed through a socket notifier on its descriptor. Each time the descriptor becomes
 * readable, the watch is drained, and a batch that holds changes raises `onScreensChanged` once.
 */
#include "app/platform_display_catalogue.h"

#include "app/app_log.h"

#include <QSocketNotifier>
#include <QTimer>

namespace varnex::app {

PlatformDisplayCatalogue::PlatformDisplayCatalogue(std::unique_ptr<platform::DisplayServer> server,
                                                   std::unique_ptr<platform::DisplayChangeWatch> watch)
    : server_(std::move(server)), watch_(std::move(watch)) {
  // With no watch there is no notifier, so `onScreensChanged` never fires.
  if (!watch_) return;
  notifier_ = std::make_unique<QSocketNotifier>(watch_->descriptor(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context_, [this] { watchReadable(); });
  // Events that arrived while the watch was being set up are already in Xlib's queue, where the
  // descriptor no longer shows them.
  QTimer::singleShot(0, &context_, [this] { watchReadable(); });
}

PlatformDisplayCatalogue::~PlatformDisplayCatalogue() = default;

ListedDisplay PlatformDisplayCatalogue::listed(const platform::DisplayInfo& info) {
  ListedDisplay d;
  d.displayID = info.number;
  if (!info.id.empty()) d.identifier = info.id;
  d.screenName = info.name;
  d.width = info.bounds.size.width;
  d.height = info.bounds.size.height;
  d.online = info.online;
  d.main = info.main;
  d.x = info.bounds.origin.x;
  d.y = info.bounds.origin.y;
  d.refreshRate = info.refreshRate;
  return d;
}

void PlatformDisplayCatalogue::listDisplays(std::function<void(Listing)> done) {
  // Starts as the failure, so only a successful read replaces it.
  Listing listing = std::unexpected(DisplayListingError::unavailable);
  if (auto displays = server_->displays()) {
    std::vector<ListedDisplay> list;
    for (const auto& info : *displays) list.push_back(listed(info));
    listing = std::move(list);
  } else {
    qCWarning(lcHost) << "cannot list displays:" << platform::describe(displays.error()).data();
  }
  // `done` runs after this call returns even though the read was synchronous. The timer is tied to
  // `context_`, so the answer is dropped if the catalogue is destroyed first.
  QTimer::singleShot(0, &context_, [done = std::move(done), listing = std::move(listing)]() mutable {
    done(std::move(listing));
  });
}

bool PlatformDisplayCatalogue::isOnline(std::uint32_t displayID) {
  const auto display = server_->displayNumbered(displayID);
  // A number the server doesn't know counts as offline, the same as a record marked offline.
  return display && display->online;
}

void PlatformDisplayCatalogue::watchReadable() {
  // Fires only when the drained batch held changes.
  if (watch_->takeChanges() && onScreensChanged) onScreensChanged();
}

}  // namespace varnex::app
