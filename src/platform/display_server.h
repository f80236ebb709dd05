#pragma once

#include "platform/pixel_geometry.h"
#include "platform/platform_error.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::platform {

// One display of the desktop: on X11 a RandR monitor, a named rectangle of the X screen.
struct DisplayInfo {
  // Stable across restarts of the X server and of the program: a name-based UUID, lower case, of the
  // monitor's EDID, else of its output's name (of the monitor's own name for a monitor without an output).
  std::string id;
  // Small number that names the display while the X server runs (the monitor's name atom); what the
  // runtime passes where it needs a display number.
  std::uint32_t number = 0;
  std::string name;  // the EDID's product name, else the monitor's name ("DP-1")
  PixelRect bounds;  // on the X screen
  bool online = true;
  bool main = false;  // the primary monitor; exactly one display of a list is main
  // A laptop's own panel (an eDP, LVDS or DSI output): the display whose brightness the desktop's
  // brightness keys drive.
  bool builtIn = false;
  // Refresh rate in hertz of the mode the display shows; 0 when the server does not say (Xvfb, a
  // monitor without an output, a mode without timings).
  double refreshRate = 0;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// The list of displays. Not thread-safe: one owner thread (the main thread in the program).
class DisplayServer {
 public:
  virtual ~DisplayServer() = default;

  // The displays as the server reports them now, the main display first.
  [[nodiscard]] virtual std::expected<std::vector<DisplayInfo>, PlatformError> displays() = 0;

  // The display with that identifier, or none when it is gone.
  [[nodiscard]] std::optional<DisplayInfo> display(std::string_view id);
  // The display with that number, or none.
  [[nodiscard]] std::optional<DisplayInfo> displayNumbered(std::uint32_t number);
  // The same for callers that ask on every input event. A server that hears the display server's change
  // reports answers from its last reading until one arrives (a change is seen as soon as its report has
  // reached this process, not by a round trip); the others read afresh.
  [[nodiscard]] virtual std::optional<DisplayInfo> watchedDisplayNumbered(std::uint32_t number) {
    return displayNumbered(number);
  }
};

// The desktop's display server. `x11Display` names the X display (":1"); empty means $DISPLAY.
[[nodiscard]] std::expected<std::unique_ptr<DisplayServer>, PlatformError> createDisplayServer(
    std::string_view x11Display = {});

}  // namespace varnex::platform
