#include "platform/display_change_watch.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace varnex::platform::linux_x11 {
namespace {

// A connection of its own that only listens. RandR reports mode, output and screen-size changes with
// its own events; a monitor defined or deleted (RRSetMonitor, RRDeleteMonitor) raises none of those,
// only a ConfigureNotify on the root window, so both are selected.
class RandrDisplayChangeWatch final : public DisplayChangeWatch {
 public:
  RandrDisplayChangeWatch(std::unique_ptr<X11Connection> connection, int randrEventBase)
      : connection_(std::move(connection)), randrEventBase_(randrEventBase) {
    Display* display = connection_->get();
    const Window root = DefaultRootWindow(display);
    XRRSelectInput(display, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    XSelectInput(display, root, StructureNotifyMask);
    XFlush(display);
  }

  int descriptor() const override { return ConnectionNumber(connection_->get()); }

  bool takeChanges() override {
    Display* display = connection_->get();
    bool changed = false;
    // XPending reads what the socket holds without blocking; the loop ends with Xlib's queue empty.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ConfigureNotify || event.type == randrEventBase_ + RRScreenChangeNotify ||
          event.type == randrEventBase_ + RRNotify) {
        changed = true;
      }
      // The RandR library keeps its idea of the screen size current only when it sees these.
      XRRUpdateConfiguration(&event);
    }
    return changed;
  }

 private:
  std::unique_ptr<X11Connection> connection_;
  int randrEventBase_;
};

}  // namespace

std::expected<std::unique_ptr<DisplayChangeWatch>, PlatformError> createRandrDisplayChangeWatch(
    std::string_view name) {
  auto connection = X11Connection::open(name);
  if (!connection) return std::unexpected(connection.error());
  int eventBase = 0;
  int errorBase = 0;
  if (!XRRQueryExtension((*connection)->get(), &eventBase, &errorBase)) {
    return std::unexpected(PlatformError::extensionMissing);
  }
  return std::make_unique<RandrDisplayChangeWatch>(std::move(*connection), eventBase);
}

}  // namespace varnex::platform::linux_x11
