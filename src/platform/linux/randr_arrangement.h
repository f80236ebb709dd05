#pragma once

// RandR helpers shared by the virtual displays and the main-display switch.

#include "platform/pixel_geometry.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>

namespace varnex::platform::linux_x11 {

// The screen's size now.
[[nodiscard]] PixelSize screenSize(Display* display);

// The smallest rectangle from the screen's origin that holds every active monitor; empty without any.
[[nodiscard]] PixelRect displaysExtent(Display* display);

// A physical size in millimetres for `pixels`, at the screen's present density.
[[nodiscard]] int millimetres(std::int32_t pixels);

// Sets the screen's size when it differs; false when the server's range does not allow it or refused.
[[nodiscard]] bool growScreen(Display* display, PixelSize size);

// Shrinks the screen to the larger of `floor` and what the active monitors need.
void shrinkScreenToDisplays(Display* display, PixelSize floor);

// The number (name atom) of the active monitor that shows `output`; 0 when none does.
[[nodiscard]] std::uint32_t monitorOfOutput(Display* display, RROutput output);

// Whether a monitor named `name` is listed.
[[nodiscard]] bool monitorListed(Display* display, Atom name);

}  // namespace varnex::platform::linux_x11
