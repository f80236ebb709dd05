#pragma once

#include "platform/platform_error.h"

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

namespace varnex::platform {

// Tells its owner that the displays went to sleep or woke. Asleep means the screen saver is on or the
// displays are powered down (standby, suspend or off). The screen saver announces itself; the power level
// has no event, so the owner reads it again with `check` on a timer of its own. Main thread only; the
// callbacks are called on the main thread, from the event loop or from inside `check`, once per change.
class DisplaySleepWatch {
 public:
  virtual ~DisplaySleepWatch() = default;

  // Reads the screen saver's state and the displays' power level now and reports a change since the
  // last report.
  virtual void check() = 0;

  // Whether the displays were asleep at the last report (false before any).
  [[nodiscard]] virtual bool sleeping() const = 0;

  std::function<void()> displaysDidSleep;
  std::function<void()> displaysDidWake;
};

// The X server's screen saver and, where the server has it, its display power management. `x11Display`
// names the X display (":1"); empty means $DISPLAY. `extensionMissing` when the server has neither the
// screen saver extension nor display power management; with DPMS alone, `check` is what tells.
[[nodiscard]] std::expected<std::unique_ptr<DisplaySleepWatch>, PlatformError> createDisplaySleepWatch(
    std::string_view x11Display = {});

}  // namespace varnex::platform
