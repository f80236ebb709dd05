/*
 * Reports local pointer motion and non-wheel button presses from XInput2 raw events on a dedicated
 * thread, leaving out devices that inject input through XTest. start opens its own X connection,
 * requires XInput 2.1 or later, selects raw events and hierarchy changes on the root window, and
 * collects the injecting device ids. It then hands the connection to a thread that reads Xlib's
 * queue and sleeps in poll. stop wakes that thread through an eventfd, joins it, and then releases
 * the eventfd and the connection. The handler runs on that thread, not the main thread.
 */
#include "platform/linux/x11_backends.h"
#include "platform/system_clock.h"
#include "platform/linux/x11_connection.h"
#include "platform/pointer_monitor.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace varnex::platform::linux_x11 {
namespace {

// The slave devices through which XTest clients inject events. The server marks them with the
// "XTEST Device" property; their names end in "XTEST pointer" or "XTEST keyboard" as well.
std::set<int> injectingDevices(Display* display) {
  std::set<int> devices;
  // With only-if-exists set, the atom is None when no client has interned the name yet, and then
  // only the name check below applies.
  const Atom marker = XInternAtom(display, "XTEST Device", True);
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; info != nullptr && i < count; ++i) {
    bool injecting = std::string_view(info[i].name).find("XTEST") != std::string_view::npos;
    if (!injecting && marker != None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      // At most one item of any type is fetched; only whether the property exists (type not None)
      // matters.
      if (XIGetProperty(display, info[i].deviceid, marker, 0, 1, False, AnyPropertyType, &type, &format,
                        &items, &after, &data) == Success) {
        injecting = type != None;
      }
      if (data != nullptr) XFree(data);
    }
    if (injecting) devices.insert(info[i].deviceid);
  }
  if (info != nullptr) XIFreeDeviceInfo(info);
  return devices;
}

class XInput2PointerMonitor final : public PointerMonitor {
 public:
  explicit XInput2PointerMonitor(std::string name) : name_(std::move(name)) {}
  ~XInput2PointerMonitor() override { stop(); }

  std::expected<void, PlatformError> start(Handler handler) override {
    stop();
    auto connection = X11Connection::open(name_);
    if (!connection) return std::unexpected(connection.error());
    Display* display = (*connection)->get();
    int opcode = 0;
    int eventBase = 0;
    int errorBase = 0;
    int major = 2;
    int minor = 1;  // raw events reach the root even while a client grabs the pointer from 2.1 on
    if (!XQueryExtension(display, "XInputExtension", &opcode, &eventBase, &errorBase) ||
        XIQueryVersion(display, &major, &minor) != Success || major * 10 + minor < 21) {
      return std::unexpected(PlatformError::extensionMissing);
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> rawBits{};
    XISetMask(rawBits.data(), XI_RawMotion);
    XISetMask(rawBits.data(), XI_RawButtonPress);
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> hierarchyBits{};
    XISetMask(hierarchyBits.data(), XI_HierarchyChanged);
    // Raw events are selected on master devices, and hierarchy changes on all devices, so that
    // added or removed devices refresh the injecting set.
    std::array<XIEventMask, 2> masks{
        XIEventMask{XIAllMasterDevices, static_cast<int>(rawBits.size()), rawBits.data()},
        XIEventMask{XIAllDevices, static_cast<int>(hierarchyBits.size()), hierarchyBits.data()}};
    XISelectEvents(display, DefaultRootWindow(display), masks.data(), static_cast<int>(masks.size()));
    const auto injecting = injectingDevices(display);
    // A non-zero result here makes start fail with extensionMissing, before any thread or eventfd
    // exists.
    if ((*connection)->syncAndTakeError() != 0) return std::unexpected(PlatformError::extensionMissing);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return std::unexpected(PlatformError::noDisplayServer);
    // The connection becomes a member only after every check, so a failed start leaves thread_
    // unjoinable and stop a no-op.
    connection_ = std::move(*connection);
    // The thread uses this, so stop, which the destructor calls, must join it before the members
    // go away.
    thread_ = std::thread([this, opcode, injecting, handler = std::move(handler)]() mutable {
      run(opcode, std::move(injecting), handler);
    });
    return {};
  }

  void stop() override {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    // Closed only after the join, so the thread never polls a closed descriptor.
    close(wake_);
    wake_ = -1;
    connection_.reset();
  }

 private:
  void run(int opcode, std::set<int> injecting, const Handler& handler) {
    Display* display = connection_->get();
    std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display), POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
    for (;;) {
      // Events Xlib has already buffered do not make the socket readable again, so the queue is
      // emptied before each poll.
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != GenericEvent || event.xcookie.extension != opcode ||
            !XGetEventData(display, &event.xcookie)) {
          continue;
        }
        const int type = event.xcookie.evtype;
        if (type == XI_HierarchyChanged) {
          // Rebuilt so a newly added XTest device is filtered from its first event.
          injecting = injectingDevices(display);
        } else if (type == XI_RawMotion || type == XI_RawButtonPress) {
          const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
          // Motion that changes only valuators other than 0 and 1 is not reported.
          const bool moved = type == XI_RawMotion && raw->valuators.mask_len > 0 &&
                             (XIMaskIsSet(raw->valuators.mask, 0) || XIMaskIsSet(raw->valuators.mask, 1));
          const bool pressed =
              type == XI_RawButtonPress && (raw->detail < 4 || raw->detail > 7);  // not the wheel
          if ((moved || pressed) && !injecting.contains(raw->sourceid)) {
            // The time comes from systemClock's uptime when the event is handled, not from the X
            // server's event time.
            handler({moved ? LocalPointerAction::moved : LocalPointerAction::pressed, systemClock()->uptime()});
          }
        }
        XFreeEventData(display, &event.xcookie);
      }
      fds[0].revents = 0;
      fds[1].revents = 0;
      // An interrupted poll loops again; any other poll error ends the thread.
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      // The wake descriptor is checked before the X socket, so a stop request ends the loop even
      // while X events are waiting.
      if ((fds[1].revents & POLLIN) != 0) return;
      // A closed or failed X connection ends the thread without telling the handler; stop still
      // joins it.
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
    }
  }

  const std::string name_;
  std::unique_ptr<X11Connection> connection_;
  std::thread thread_;
  int wake_ = -1;
};

}  // namespace

std::expected<std::unique_ptr<PointerMonitor>, PlatformError> createXInput2PointerMonitor(
    std::string_view name) {
  // The probe only shows that the display can be reached now; it is dropped here, and start opens
  // a fresh connection.
  auto probe = X11Connection::open(name);
  if (!probe) return std::unexpected(probe.error());
  return std::make_unique<XInput2PointerMonitor>(std::string(name));
}

}  // namespace varnex::platform::linux_x11
