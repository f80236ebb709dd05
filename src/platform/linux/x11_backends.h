/*
 * Declares the X11 implementations behind the platform services, one factory per service. Every
 * factory takes an X display name and returns either the new service, owned by the caller, or the
 * PlatformError that kept it from being made.
 */
#pragma once

// The X11 backends behind the platform factories. Only the factories include this.

#include "platform/display_change_watch.h"
#include "platform/display_server.h"
#include "platform/display_sleep_watch.h"
#include "platform/input_events.h"
#include "platform/pointer_monitor.h"
#include "platform/primary_display.h"
#include "platform/screen_capture.h"
#include "platform/virtual_display.h"
#include "platform/window_list.h"

#include <expected>
#include <memory>
#include <string_view>

namespace varnex::platform::linux_x11 {

[[nodiscard]] std::expected<std::unique_ptr<DisplayServer>, PlatformError> createRandrDisplayServer(
    std::string_view x11Display);
[[nodiscard]] std::expected<std::unique_ptr<DisplayChangeWatch>, PlatformError> createRandrDisplayChangeWatch(
    std::string_view x11Display);
[[nodiscard]] std::expected<std::unique_ptr<DisplaySleepWatch>, PlatformError> createXssDisplaySleepWatch(
    std::string_view x11Display);
// Unlike the others, capture also takes a pacing and a clock whose ownership it shares with the
// caller, so the clock outlives the returned capture even if the caller drops its copy.
[[nodiscard]] std::expected<std::unique_ptr<ScreenCapture>, PlatformError> createShmScreenCapture(
    std::string_view x11Display, CapturePacing pacing, std::shared_ptr<session::Clock> clock);
[[nodiscard]] std::expected<std::unique_ptr<InputEvents>, PlatformError> createXTestInputEvents(
    std::string_view x11Display);
[[nodiscard]] std::expected<std::unique_ptr<PointerMonitor>, PlatformError> createXInput2PointerMonitor(
    std::string_view x11Display);
[[nodiscard]] std::expected<std::unique_ptr<WindowList>, PlatformError> createEwmhWindowList(
    std::string_view x11Display);

[[nodiscard]] std::expected<std::unique_ptr<VirtualDisplayFactory>, PlatformError>
createRandrVirtualDisplayFactory(std::string_view x11Display);
// The switcher hands out one PrimaryDisplaySwitch per makeMain call, and each switch puts the
// former arrangement back when restored or destroyed.
[[nodiscard]] std::expected<std::unique_ptr<MainDisplaySwitcher>, PlatformError>
createRandrMainDisplaySwitcher(std::string_view x11Display);

}  // namespace varnex::platform::linux_x11
