#include "platform/display_change_watch.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/randr_changes.h"
#include "platform/linux/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace varnex::platform::linux_x11 {
namespace {

// A connection of its own that only listens for changes of the arrangement of displays.
class RandrDisplayChangeWatch final : public DisplayChangeWatch {
 public:
  RandrDisplayChangeWatch(std::unique_ptr<X11Connection> connection, int randrEventBase)
      : connection_(std::move(connection)), randrEventBase_(randrEventBase) {
    selectDisplayChanges(connection_->get());
  }

  int descriptor() const override { return ConnectionNumber(connection_->get()); }

  bool takeChanges() override { return takeDisplayChanges(connection_->get(), randrEventBase_); }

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
