/*
 * Lists and activates desktop windows through Extended Window Manager Hints properties and
 * messages on its own X connection. windows reads the window manager's client list from the root
 * window and describes each window, top first; activeWindow, activate and workArea each read or
 * send one root-window value. cardinals and text wrap XGetWindowProperty for 32-bit and 8-bit
 * values, and each call takes pending X errors, so an error from a vanished window is not left for
 * a later call.
 */
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_connection.h"
#include "platform/window_list.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>
#include <vector>

namespace varnex::platform::linux_x11 {
namespace {

// A desktop has hundreds of windows at most; the cap only keeps a broken window manager's list finite.
constexpr long kMaxListedWindows = 1 << 14;
// Cap on values read from one property, in 32-bit units: 1024 longs, or 4096 bytes of an 8-bit
// text property.
constexpr long kMaxPropertyLongs = 1024;

class EwmhWindowList final : public WindowList {
 public:
  explicit EwmhWindowList(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}

  std::expected<std::vector<DesktopWindow>, PlatformError> windows() override {
    const Window root = DefaultRootWindow(display());
    // The stacking list runs from the bottom to the top; the plain list in the order windows were
    // managed, which is the best guess at stacking when no other order is published.
    auto order = cardinals(root, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, kMaxListedWindows);
    if (order.empty()) order = cardinals(root, atom("_NET_CLIENT_LIST"), XA_WINDOW, kMaxListedWindows);
    (void)connection_->syncAndTakeError();
    std::vector<DesktopWindow> list;
    // Reversed so that the list starts at the topmost window; a window that fails to describe is
    // left out.
    for (auto id = order.rbegin(); id != order.rend(); ++id) {
      if (auto window = describe(static_cast<Window>(*id))) list.push_back(std::move(*window));
    }
    return list;
  }

  std::expected<std::uint64_t, PlatformError> activeWindow() override {
    const auto active = cardinals(DefaultRootWindow(display()), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 1);
    // Any X error or an absent property reads as 0, not as a failure.
    if (connection_->syncAndTakeError() != 0 || active.empty()) return std::uint64_t{0};
    return std::uint64_t{active.front()};
  }

  std::expected<void, PlatformError> activate(std::uint64_t id) override {
    const auto window = static_cast<Window>(id);
    XWindowAttributes attributes{};
    const Status found = XGetWindowAttributes(display(), window, &attributes);
    // A window that no longer exists makes XGetWindowAttributes fail, and the request is refused
    // before any message is sent.
    if (connection_->syncAndTakeError() != 0 || found == 0)
      return std::unexpected(PlatformError::eventRefused);
    XEvent event{};
    // The message goes to the root window, where the window manager receives it through the
    // substructure redirect mask.
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // the request stands for a direct user action, as a pager's would
    // No timestamp is given, and the zero third value names no window of the requester's as
    // currently active.
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = 0;
    XSendEvent(display(), DefaultRootWindow(display()), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    if (connection_->syncAndTakeError() != 0) return std::unexpected(PlatformError::eventRefused);
    return {};
  }

  std::expected<std::optional<PixelRect>, PlatformError> workArea() override {
    const Window root = DefaultRootWindow(display());
    const auto areas = cardinals(root, atom("_NET_WORKAREA"), XA_CARDINAL, kMaxPropertyLongs);
    const auto current = cardinals(root, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL, 1);
    (void)connection_->syncAndTakeError();
    // _NET_WORKAREA holds x, y, width and height for each desktop in turn, so desktop 1 needs at
    // least eight values and reads indices 4 to 7. Without a current desktop, desktop 0 is used;
    // too short a list gives no area.
    const std::size_t desktop = current.empty() ? 0 : static_cast<std::size_t>(current.front());
    if (areas.size() < 4 * (desktop + 1)) return std::optional<PixelRect>{};
    const auto value = [&](std::size_t k) { return static_cast<std::int32_t>(areas[4 * desktop + k]); };
    return std::optional<PixelRect>{PixelRect{{value(0), value(1)}, {value(2), value(3)}}};
  }

 private:
  [[nodiscard]] Display* display() const { return connection_->get(); }

  Atom atom(const char* name) { return XInternAtom(display(), name, False); }

  // A 32-bit property's values (Xlib hands them over as longs); empty when absent or of another type.
  std::vector<unsigned long> cardinals(Window window, Atom property, Atom type, long maxLongs) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    // Only the first maxLongs values are read, so a longer list is cut there.
    if (XGetWindowProperty(display(), window, property, 0, maxLongs, False, type, &actualType, &format,
                           &count, &remaining, &data) == Success &&
        data != nullptr && actualType == type && format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    if (data != nullptr) XFree(data);
    return values;
  }

  std::string text(Window window, Atom property) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::string value;
    // Any 8-bit property is taken whatever its type and kept as raw bytes, cut at the
    // kMaxPropertyLongs limit.
    if (XGetWindowProperty(display(), window, property, 0, kMaxPropertyLongs, False, AnyPropertyType,
                           &actualType, &format, &count, &remaining, &data) == Success &&
        data != nullptr && format == 8) {
      value.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return value;
  }

  // The window's description; none when it went away while it was read.
  std::optional<DesktopWindow> describe(Window id) {
    XWindowAttributes attributes{};
    // A window destroyed since the list was read fails here; its error is taken so that it does
    // not fail the next call.
    if (XGetWindowAttributes(display(), id, &attributes) == 0) {
      (void)connection_->syncAndTakeError();
      return std::nullopt;
    }
    DesktopWindow window;
    window.id = id;
    int x = 0;
    int y = 0;
    Window child = 0;
    // Bounds are the window's origin in root coordinates with its own size, which leaves out any
    // frame drawn around it.
    XTranslateCoordinates(display(), id, DefaultRootWindow(display()), 0, 0, &x, &y, &child);
    window.bounds = {{x, y}, {attributes.width, attributes.height}};
    const auto pid = cardinals(id, atom("_NET_WM_PID"), XA_CARDINAL, 1);
    if (!pid.empty()) window.processID = static_cast<std::int64_t>(pid.front());
    XClassHint hint{};
    if (XGetClassHint(display(), id, &hint) != 0) {
      if (hint.res_name != nullptr) window.instanceName = hint.res_name;
      if (hint.res_class != nullptr) window.className = hint.res_class;
      // Xlib allocates both class strings, so they are copied first and then freed.
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    window.applicationID = text(id, atom("_GTK_APPLICATION_ID"));
    const auto states = cardinals(id, atom("_NET_WM_STATE"), XA_ATOM, kMaxPropertyLongs);
    const auto has = [&](const char* name) { return std::ranges::count(states, atom(name)) > 0; };
    // A window marked hidden is not viewable even while it is mapped.
    window.viewable = attributes.map_state == IsViewable && !has("_NET_WM_STATE_HIDDEN");
    const auto types = cardinals(id, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, kMaxPropertyLongs);
    // The first type the window names decides; a window without one is a normal window.
    const bool normalType = types.empty() || types.front() == atom("_NET_WM_WINDOW_TYPE_NORMAL") ||
                            types.front() == atom("_NET_WM_WINDOW_TYPE_DIALOG");
    // A regular window is normal, dialog or untyped, and does not ask to be left off the taskbar.
    window.regular = normalType && !has("_NET_WM_STATE_SKIP_TASKBAR");
    // An X error anywhere in the description, such as the window vanishing midway, drops the whole
    // window.
    if (connection_->syncAndTakeError() != 0) return std::nullopt;
    return window;
  }

  std::unique_ptr<X11Connection> connection_;
};

}  // namespace

std::expected<std::unique_ptr<WindowList>, PlatformError> createEwmhWindowList(std::string_view name) {
  auto connection = X11Connection::open(name);
  if (!connection) return std::unexpected(connection.error());
  return std::make_unique<EwmhWindowList>(std::move(*connection));
}

}  // namespace varnex::platform::linux_x11
