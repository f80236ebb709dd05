#pragma once

#include "platform/platform_error.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

namespace varnex::platform {

// One switch of the desktop's main display (the primary output, which carries the panels) to another
// display. Made by `MainDisplaySwitcher::makeMain`; it remembers the arrangement from before. The
// arrangement comes back through `restore`, on destruction, and when the program ends on SIGTERM, SIGINT
// or SIGHUP. Main thread only.
class PrimaryDisplaySwitch {
 public:
  virtual ~PrimaryDisplaySwitch() = default;
  // The display (its `DisplayInfo::number`) that was made main.
  [[nodiscard]] virtual std::uint32_t displayID() const = 0;
  // Puts the former arrangement back: every display that is still there, with the same output, returns
  // to its former origin and the former main display is main again. True when that is done, when there
  // was nothing to undo, and when the former main display is gone: nothing is moved then, the fact is
  // logged and the stored arrangement is forgotten. False when the server refused; the stored
  // arrangement is then kept for another try.
  [[nodiscard]] virtual bool restore() = 0;
};

class MainDisplaySwitcher {
 public:
  virtual ~MainDisplaySwitcher() = default;
  // The number of the current main display, 0 when there is none.
  [[nodiscard]] virtual std::uint32_t mainDisplay() = 0;
  // Makes the display numbered `displayID` the main display: it becomes the primary output and every
  // display moves by the same offset so that it lands at the top-left, all in one server grab. X screen
  // coordinates cannot be negative, so the moved arrangement is then shifted as a whole back into the
  // screen: the displays keep their places relative to each other. None when the display is not an
  // active output of its own (not a clone of another) or the server refused; nothing is changed then.
  [[nodiscard]] virtual std::unique_ptr<PrimaryDisplaySwitch> makeMain(std::uint32_t displayID) = 0;
};

// The desktop's main-display switcher. `x11Display` names the X display; empty means $DISPLAY.
[[nodiscard]] std::expected<std::unique_ptr<MainDisplaySwitcher>, PlatformError> createMainDisplaySwitcher(
    std::string_view x11Display = {});

}  // namespace varnex::platform
