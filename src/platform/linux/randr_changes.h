#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace varnex::platform::linux_x11 {

// Asks the server for every report of a change of the arrangement of displays on this connection.
// RandR reports mode, output and screen-size changes with its own events; a monitor defined or deleted
// (RRSetMonitor, RRDeleteMonitor) raises none of those, only a ConfigureNotify on the root window, so
// both are selected.
inline void selectDisplayChanges(Display* display) {
  const Window root = DefaultRootWindow(display);
  XRRSelectInput(display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  XSelectInput(display, root, StructureNotifyMask);
  XFlush(display);
}

// Reads every event that reached the connection, without waiting (XPending reads what the socket holds;
// the loop ends with Xlib's queue empty); true when any reports a change of the arrangement of displays.
inline bool takeDisplayChanges(Display* display, int randrEventBase) {
  bool changed = false;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == ConfigureNotify || event.type == randrEventBase + RRScreenChangeNotify ||
        event.type == randrEventBase + RRNotify) {
      changed = true;
    }
    // The RandR library keeps its idea of the screen size current only when it sees these.
    XRRUpdateConfiguration(&event);
  }
  return changed;
}

}  // namespace varnex::platform::linux_x11
