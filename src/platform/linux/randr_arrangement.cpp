#include "platform/linux/randr_arrangement.h"

#include <algorithm>
#include <cmath>

namespace varnex::platform::linux_x11 {
namespace {

template <typename Visit>
void forEachMonitor(Display* display, Visit visit) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  for (int i = 0; monitors != nullptr && i < count; ++i) visit(monitors[i]);
  if (monitors != nullptr) XRRFreeMonitors(monitors);
}

}  // namespace

PixelSize screenSize(Display* display) {
  // The root window's geometry as the server has it now; Xlib's own record of the screen size follows
  // only once the client has handled the change event.
  Window root = None;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &width, &height, &border, &depth))
    return {};
  return {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

PixelRect displaysExtent(Display* display) {
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  forEachMonitor(display, [&](const XRRMonitorInfo& m) {
    right = std::max(right, m.x + m.width);
    bottom = std::max(bottom, m.y + m.height);
  });
  return {{0, 0}, {right, bottom}};
}

int millimetres(std::int32_t pixels) {
  // 96 pixels to the inch, the density X servers assume without a monitor's own figure.
  return static_cast<int>(std::lround(pixels * 25.4 / 96.0));
}

bool growScreen(Display* display, PixelSize size) {
  if (screenSize(display) == size) return true;
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  if (!XRRGetScreenSizeRange(display, DefaultRootWindow(display), &minW, &minH, &maxW, &maxH)) return false;
  if (size.width < minW || size.height < minH || size.width > maxW || size.height > maxH) return false;
  XRRSetScreenSize(display, DefaultRootWindow(display), size.width, size.height, millimetres(size.width),
                   millimetres(size.height));
  XSync(display, False);
  return screenSize(display) == size;
}

void shrinkScreenToDisplays(Display* display, PixelSize floor) {
  const PixelRect used = displaysExtent(display);
  const PixelSize size{std::max(floor.width, used.size.width), std::max(floor.height, used.size.height)};
  const PixelSize now = screenSize(display);
  if (size.width >= now.width && size.height >= now.height) return;
  if (!growScreen(display, size)) {
    // A refused shrink leaves unused room on the screen and nothing worse.
  }
}

std::uint32_t monitorOfOutput(Display* display, RROutput output) {
  std::uint32_t found = 0;
  forEachMonitor(display, [&](const XRRMonitorInfo& m) {
    for (int i = 0; i < m.noutput; ++i) {
      if (m.outputs[i] == output) found = static_cast<std::uint32_t>(m.name);
    }
  });
  return found;
}

bool monitorListed(Display* display, Atom name) {
  bool listed = false;
  forEachMonitor(display, [&](const XRRMonitorInfo& m) { listed = listed || m.name == name; });
  return listed;
}

}  // namespace varnex::platform::linux_x11
