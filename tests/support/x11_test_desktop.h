#pragma once

#include "platform/pixel_geometry.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace varnex::testing_support {

// The test's own client of the private X server: it arranges monitors and paints windows, independent
// of the connections the code under test opens.
class TestDesktop {
 public:
  explicit TestDesktop(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~TestDesktop() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  TestDesktop(const TestDesktop&) = delete;
  TestDesktop& operator=(const TestDesktop&) = delete;

  [[nodiscard]] Display* display() const { return display_; }
  [[nodiscard]] Window root() const { return DefaultRootWindow(display_); }

  // The keycodes held down on the server, as every client sees them.
  [[nodiscard]] std::vector<int> keycodesDown() const {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    std::vector<int> down;
    for (int code = 0; code < 256; ++code) {
      if ((keys[code / 8] >> (code % 8)) & 1) down.push_back(code);
    }
    return down;
  }

  // The pointer's button and modifier mask; its position on the root window goes to `at` when given.
  [[nodiscard]] unsigned pointerState(platform::PixelPoint* at = nullptr) const {
    Window rootReturn = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned mask = 0;
    XQueryPointer(display_, root(), &rootReturn, &child, &rootX, &rootY, &windowX, &windowY, &mask);
    if (at != nullptr) *at = {rootX, rootY};
    return mask;
  }

  // The server's one output (Xvfb has a single output called "screen").
  [[nodiscard]] RROutput screenOutput() const {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root());
    const RROutput output = resources->noutput > 0 ? resources->outputs[0] : None;
    XRRFreeScreenResources(resources);
    return output;
  }

  // Defines a RandR monitor over `rect`, on the screen's output or on none.
  void defineMonitor(const char* name, platform::PixelRect rect, bool onScreenOutput, bool primary) {
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, onScreenOutput ? 1 : 0);
    monitor->name = XInternAtom(display_, name, False);
    monitor->primary = primary ? True : False;
    monitor->x = rect.origin.x;
    monitor->y = rect.origin.y;
    monitor->width = rect.size.width;
    monitor->height = rect.size.height;
    monitor->mwidth = rect.size.width / 4;
    monitor->mheight = rect.size.height / 4;
    if (onScreenOutput) monitor->outputs[0] = screenOutput();
    XRRSetMonitor(display_, root(), monitor);
    XRRFreeMonitors(monitor);
    XSync(display_, False);
  }

  void setScreenOutputEdid(const std::vector<std::uint8_t>& edid) {
    const Atom atom = XInternAtom(display_, RR_PROPERTY_RANDR_EDID, False);
    XRRChangeOutputProperty(display_, screenOutput(), atom, XA_INTEGER, 8, PropModeReplace, edid.data(),
                            static_cast<int>(edid.size()));
    XSync(display_, False);
  }

  // An undecorated window of one colour (0xRRGGBB) at `rect`, mapped and drawn.
  Window paint(platform::PixelRect rect, unsigned long rgb) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = rgb;  // TrueColor 24-bit: the pixel value is the colour
    const Window window =
        XCreateWindow(display_, root(), rect.origin.x, rect.origin.y, static_cast<unsigned>(rect.size.width),
                      static_cast<unsigned>(rect.size.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window);
    XClearWindow(display_, window);
    XSync(display_, False);
    return window;
  }

 private:
  Display* display_;
};

// An input event as an X client saw it.
struct SeenEvent {
  int type = 0;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
  KeySym symbol = NoSymbol;
  unsigned state = 0;
  unsigned button = 0;
  platform::PixelPoint at;  // root coordinates
};

// The keysyms of the key presses in `seen`, modifiers left out.
inline std::vector<KeySym> pressedSymbols(const std::vector<SeenEvent>& seen) {
  std::vector<KeySym> symbols;
  for (const auto& s : seen) {
    if (s.type == KeyPress && !IsModifierKey(s.symbol)) symbols.push_back(s.symbol);
  }
  return symbols;
}

// An independent X client's record of the input that reaches its windows, as any application would see
// it: by default one window over the whole screen that holds the keyboard focus; `watch` adds windows the
// test made itself.
class XEventRecorder {
 public:
  static constexpr long kInputEvents =
      KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;

  // Records on the given windows only.
  struct WindowsOnly {};
  XEventRecorder(const TestDesktop& desktop, WindowsOnly) : display_(desktop.display()) {}

  // Records on a new window over the whole screen, with the keyboard focus.
  explicit XEventRecorder(const TestDesktop& desktop) : display_(desktop.display()) {
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = kInputEvents;
    const Window window = XCreateWindow(
        display_, desktop.root(), 0, 0, static_cast<unsigned>(DisplayWidth(display_, screen)),
        static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent, InputOutput, CopyFromParent,
        CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window);
    XSync(display_, False);
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    take();
  }

  void watch(Window window) {
    XSelectInput(display_, window, kInputEvents);
    XSync(display_, False);
  }

  // Everything that arrived since the last call. Whoever sends input waits for the server after each
  // call, so one round trip here brings all of it.
  std::vector<SeenEvent> take() {
    XSync(display_, False);
    std::vector<SeenEvent> seen;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      switch (event.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&event.xmapping);
          break;
        case KeyPress:
        case KeyRelease: {
          SeenEvent s{event.type, NoSymbol, event.xkey.state, 0, {event.xkey.x_root, event.xkey.y_root}};
          char text[16];
          XLookupString(&event.xkey, text, sizeof text, &s.symbol, nullptr);
          seen.push_back(s);
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          seen.push_back({event.type,
                          NoSymbol,
                          event.xbutton.state,
                          event.xbutton.button,
                          {event.xbutton.x_root, event.xbutton.y_root}});
          break;
        case MotionNotify:
          seen.push_back(
              {event.type, NoSymbol, event.xmotion.state, 0, {event.xmotion.x_root, event.xmotion.y_root}});
          break;
        default:
          break;
      }
    }
    return seen;
  }

 private:
  Display* display_;
};

// Plays the real mouse: events sent through Xvfb's own mouse device rather than an XTest device, so
// they look like a person at the desktop to whoever tells injected input apart. Needs libXi and libXtst.
class RealMouse {
 public:
  explicit RealMouse(const TestDesktop& desktop) : display_(desktop.display()) {
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(display_, &count);
    for (int i = 0; devices != nullptr && i < count; ++i) {
      if (std::strcmp(devices[i].name, "Xvfb mouse") == 0) device_ = XOpenDevice(display_, devices[i].id);
    }
    if (devices != nullptr) XFreeDeviceList(devices);
  }
  ~RealMouse() {
    if (device_ != nullptr) XCloseDevice(display_, device_);
  }
  [[nodiscard]] bool available() const { return device_ != nullptr; }

  void moveTo(int x, int y) {
    int axes[2] = {x, y};
    XTestFakeDeviceMotionEvent(display_, device_, False, 0, axes, 2, CurrentTime);
    XSync(display_, False);
  }
  void press() {
    XTestFakeDeviceButtonEvent(display_, device_, 1, True, nullptr, 0, CurrentTime);
    XTestFakeDeviceButtonEvent(display_, device_, 1, False, nullptr, 0, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
  XDevice* device_ = nullptr;
};

}  // namespace varnex::testing_support
