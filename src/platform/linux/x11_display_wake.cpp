/*
 * Wakes an X server's displays when user activity is declared, over a connection it owns for its
 * whole lifetime. DPMS capability is queried once at construction and then passed along with every
 * wake.
 */
#include "platform/linux/availability_backends.h"
#include "platform/linux/display_power.h"
#include "platform/linux/x11_connection.h"

namespace varnex::platform {
namespace {

class X11DisplayWake final : public DisplayWake {
 public:
  // `x_` is declared before `dpmsCapable_`, so it is already set when the query reads it; swapping
  // the two fields would read a moved-from pointer.
  explicit X11DisplayWake(std::unique_ptr<linux_x11::X11Connection> x)
      : x_(std::move(x)), dpmsCapable_(linux_x11::queryDpmsCapable(x_->get())) {}

  std::expected<void, PowerFailure> declareUserActivity() override {
    return linux_x11::wakeDisplays(*x_, dpmsCapable_);
  }

 private:
  std::unique_ptr<linux_x11::X11Connection> x_;
  bool dpmsCapable_;  // a server's capability does not change; whether DPMS is enabled does
};

}  // namespace

std::expected<std::unique_ptr<DisplayWake>, PowerFailure> createX11DisplayWake(std::string_view x11Display) {
  auto x = linux_x11::X11Connection::open(x11Display);
  // Any failure to open, including a missing display, is reported as serviceUnreachable.
  if (!x) return std::unexpected(PowerFailure::serviceUnreachable);
  return std::make_unique<X11DisplayWake>(std::move(*x));
}

}  // namespace varnex::platform
