#include "platform/linux/availability_backends.h"
#include "platform/linux/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

namespace varnex::platform {
namespace {

class X11DisplayWake final : public DisplayWake {
 public:
  explicit X11DisplayWake(std::unique_ptr<linux_x11::X11Connection> x) : x_(std::move(x)) {
    int event = 0, error = 0;
    dpms_ = DPMSQueryExtension(x_->get(), &event, &error) && DPMSCapable(x_->get());
  }

  std::expected<void, PowerFailure> declareUserActivity() override {
    Display* display = x_->get();
    // As a key press would: the screen saver's idle count starts again and a blanked screen returns.
    XResetScreenSaver(display);
    if (dpms_) DPMSForceLevel(display, DPMSModeOn);
    if (x_->syncAndTakeError() != 0) return std::unexpected(PowerFailure::refused);
    return {};
  }

 private:
  std::unique_ptr<linux_x11::X11Connection> x_;
  bool dpms_ = false;
};

}  // namespace

std::expected<std::unique_ptr<DisplayWake>, PowerFailure> createX11DisplayWake(std::string_view x11Display) {
  auto x = linux_x11::X11Connection::open(x11Display);
  if (!x) return std::unexpected(PowerFailure::serviceUnreachable);
  return std::make_unique<X11DisplayWake>(std::move(*x));
}

}  // namespace varnex::platform
