/*
 * Each factory passes the X display name unchanged to one creator in linux_x11 and returns that
 * creator's result, error included, so callers of the platform interface get the X11 backend
 * without naming it. Only createScreenCapture does more than forward: it also hands on the
 * caller's pacing and a clock, taking systemClock() when the caller gives none. An empty name is
 * passed on as it is; the interface headers give it the meaning of $DISPLAY.
 */
#include "platform/display_change_watch.h"
#include "platform/display_server.h"
#include "platform/display_sleep_watch.h"
#include "platform/input_events.h"
#include "platform/linux/x11_backends.h"
#include "platform/pointer_monitor.h"
#include "platform/primary_display.h"
#include "platform/screen_capture.h"
#include "platform/system_clock.h"
#include "platform/virtual_display.h"
#include "platform/window_list.h"

// The factories choose the backend. X11 is the only one: a Wayland session reaches these through
// Xwayland, where capture and injection see only X clients.
namespace varnex::platform {

std::expected<std::unique_ptr<DisplayServer>, PlatformError> createDisplayServer(
    std::string_view x11Display) {
  return linux_x11::createRandrDisplayServer(x11Display);
}

std::expected<std::unique_ptr<DisplayChangeWatch>, PlatformError> createDisplayChangeWatch(
    std::string_view x11Display) {
  return linux_x11::createRandrDisplayChangeWatch(x11Display);
}

std::expected<std::unique_ptr<DisplaySleepWatch>, PlatformError> createDisplaySleepWatch(
    std::string_view x11Display) {
  return linux_x11::createXssDisplaySleepWatch(x11Display);
}

std::expected<std::unique_ptr<ScreenCapture>, PlatformError> createScreenCapture(
    std::string_view x11Display, CapturePacing pacing, std::shared_ptr<session::Clock> clock) {
  // A null clock is replaced by systemClock() before the call, and a given clock is moved on
  // rather than copied, so the caller's pointer is left empty afterwards.
  return linux_x11::createShmScreenCapture(x11Display, pacing, clock ? std::move(clock) : systemClock());
}

std::expected<std::unique_ptr<InputEvents>, PlatformError> createInputEvents(std::string_view x11Display) {
  return linux_x11::createXTestInputEvents(x11Display);
}

std::expected<std::unique_ptr<PointerMonitor>, PlatformError> createPointerMonitor(
    std::string_view x11Display) {
  return linux_x11::createXInput2PointerMonitor(x11Display);
}

std::expected<std::unique_ptr<WindowList>, PlatformError> createWindowList(std::string_view x11Display) {
  return linux_x11::createEwmhWindowList(x11Display);
}

std::expected<std::unique_ptr<VirtualDisplayFactory>, PlatformError> createVirtualDisplayFactory(
    std::string_view x11Display) {
  return linux_x11::createRandrVirtualDisplayFactory(x11Display);
}

std::expected<std::unique_ptr<MainDisplaySwitcher>, PlatformError> createMainDisplaySwitcher(
    std::string_view x11Display) {
  return linux_x11::createRandrMainDisplaySwitcher(x11Display);
}

}  // namespace varnex::platform
