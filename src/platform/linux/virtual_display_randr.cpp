#include "platform/linux/randr_arrangement.h"
#include "platform/linux/termination_restore.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_connection.h"
#include "platform/virtual_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

namespace varnex::platform::linux_x11 {
namespace {

// Timings of a virtual display's mode: reduced blanking, as a panel without a tube would use. The pixel
// clock makes the refresh rate exact.
XRRModeInfo modeTimings(const VirtualDisplayMode& mode, const std::string& name) {
  XRRModeInfo info{};
  info.width = static_cast<unsigned>(mode.width);
  info.height = static_cast<unsigned>(mode.height);
  info.hSyncStart = info.width + 48;
  info.hSyncEnd = info.width + 80;
  info.hTotal = info.width + 160;
  info.vSyncStart = info.height + 3;
  info.vSyncEnd = info.height + 8;
  info.vTotal = info.height + 30;
  info.dotClock = static_cast<unsigned long>(info.hTotal) * info.vTotal * static_cast<unsigned>(mode.hertz);
  info.name = const_cast<char*>(name.c_str());
  info.nameLength = static_cast<unsigned>(name.size());
  return info;
}

std::string modeName(const VirtualDisplayMode& mode) {
  return "varnex-" + std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@" +
         std::to_string(mode.hertz);
}

double modeRate(const XRRModeInfo& m) {
  const double pixels = static_cast<double>(m.hTotal) * m.vTotal;
  return pixels > 0 ? static_cast<double>(m.dotClock) / pixels : 0;
}

// What one virtual display occupies on the server: either an output with its CRTC and the modes added
// to it, or a monitor without an output over a grown part of the screen.
struct Occupation {
  std::string x11Display;
  RROutput output = None;
  RRCrtc crtc = None;
  std::vector<RRMode> addedModes;  // added to the output by us
  Atom monitor = None;             // the monitor of the fallback
  PixelSize screenBefore;          // the screen's size before the display was made
};

// Takes the display down: the CRTC off, our modes off the output (and destroyed when no other output
// uses them), the monitor deleted, the screen shrunk to what the remaining displays need. Runs on the
// main thread, or on the termination watcher with its own connection.
void takeDown(Display* display, const Occupation& o) {
  const Window root = DefaultRootWindow(display);
  XGrabServer(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (resources != nullptr && o.crtc != None) {
    XRRSetCrtcConfig(display, resources, o.crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
  }
  for (const RRMode mode : o.addedModes) XRRDeleteOutputMode(display, o.output, mode);
  if (o.monitor != None) XRRDeleteMonitor(display, root, o.monitor);
  if (resources != nullptr) XRRFreeScreenResources(resources);
  XSync(display, False);
  shrinkScreenToDisplays(display, o.screenBefore);
  XUngrabServer(display);
  XSync(display, False);
  // A mode another output still shows or lists cannot be destroyed; the server refuses and it stays.
  for (const RRMode mode : o.addedModes) XRRDestroyMode(display, mode);
  XSync(display, False);
}

class RandrVirtualDisplay final : public VirtualDisplay {
 public:
  RandrVirtualDisplay(std::unique_ptr<X11Connection> connection, Occupation occupation, std::uint32_t id,
                      VirtualDisplayMode own, bool highRefresh)
      : connection_(std::move(connection)),
        occupation_(std::move(occupation)),
        id_(id),
        own_(own),
        highRefresh_(highRefresh),
        owner_(std::this_thread::get_id()) {
    // Taken down even when the program is ended by a signal; the watcher uses a connection of its own.
    ticket_ = TerminationRestore::add([o = occupation_] {
      if (auto c = X11Connection::open(o.x11Display)) takeDown((*c)->get(), o);
    });
  }
  ~RandrVirtualDisplay() override { invalidate(); }

  std::uint32_t displayID() const override { return id_; }
  int maximumFrameRate() const override { return highRefresh_ ? 120 : 60; }

  bool setRefreshRate(int hertz) override {
    if (std::this_thread::get_id() != owner_ || id_ == 0) return false;
    if (hertz != 60 && !(hertz == 120 && highRefresh_)) return false;
    // A monitor without an output has no mode: the framebuffer is read as often as it is captured.
    if (occupation_.crtc == None) return hertz == 60;
    Display* display = connection_->get();
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    if (resources == nullptr) return false;
    const auto matches = [&](RRMode id) {
      for (int i = 0; i < resources->nmode; ++i) {
        const XRRModeInfo& m = resources->modes[i];
        if (m.id == id) {
          return static_cast<std::int32_t>(m.width) == own_.width &&
                 static_cast<std::int32_t>(m.height) == own_.height && std::abs(modeRate(m) - hertz) <= 1.0;
        }
      }
      return false;
    };
    bool result = false;
    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, occupation_.crtc)) {
      if (matches(crtc->mode)) {
        result = true;
      } else if (XRROutputInfo* output = XRRGetOutputInfo(display, resources, occupation_.output)) {
        for (int i = 0; i < output->nmode && !result; ++i) {
          if (!matches(output->modes[i])) continue;
          RROutput target = occupation_.output;
          result = XRRSetCrtcConfig(display, resources, occupation_.crtc, CurrentTime, crtc->x, crtc->y,
                                    output->modes[i], crtc->rotation, &target, 1) == Success;
          if (result) {
            XRRCrtcInfo* now = XRRGetCrtcInfo(display, resources, occupation_.crtc);
            result = now != nullptr && now->mode == output->modes[i];
            if (now != nullptr) XRRFreeCrtcInfo(now);
          }
          break;
        }
        XRRFreeOutputInfo(output);
      }
      XRRFreeCrtcInfo(crtc);
    }
    XRRFreeScreenResources(resources);
    return connection_->syncAndTakeError() == 0 && result;
  }

  void invalidate() override {
    if (id_ == 0) return;
    id_ = 0;
    TerminationRestore::remove(ticket_);
    takeDown(connection_->get(), occupation_);
    if (connection_->syncAndTakeError() != 0) {
      // The server refuses to destroy a mode another output still lists; the mode stays, harmlessly.
    }
  }

 private:
  std::unique_ptr<X11Connection> connection_;
  Occupation occupation_;
  std::uint32_t id_;
  VirtualDisplayMode own_;
  bool highRefresh_;
  std::thread::id owner_;
  std::uint64_t ticket_ = 0;
};

bool takesNewModes(std::string_view outputName) {
  std::string upper(outputName);
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper.starts_with("DUMMY") || upper.find("VIRTUAL") != std::string::npos;
}

// An output that takes new modes and shows nothing yet, with a CRTC no output uses.
struct FreeOutput {
  RROutput output = None;
  RRCrtc crtc = None;
};

std::optional<FreeOutput> findFreeOutput(Display* display, XRRScreenResources* resources) {
  for (int i = 0; i < resources->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
    if (info == nullptr) continue;
    std::optional<FreeOutput> found;
    if (info->crtc == None && takesNewModes({info->name, static_cast<std::size_t>(info->nameLen)})) {
      for (int c = 0; c < info->ncrtc && !found; ++c) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtcs[c]);
        if (crtc != nullptr && crtc->mode == None && crtc->noutput == 0)
          found = FreeOutput{resources->outputs[i], info->crtcs[c]};
        if (crtc != nullptr) XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(info);
    if (found) return found;
  }
  return std::nullopt;
}

class RandrVirtualDisplayFactory final : public VirtualDisplayFactory {
 public:
  RandrVirtualDisplayFactory(std::unique_ptr<X11Connection> connection, std::string name)
      : connection_(std::move(connection)), name_(std::move(name)), owner_(std::this_thread::get_id()) {}

  bool supported() override {
    Display* display = connection_->get();
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    if (resources == nullptr) return false;
    const bool output = findFreeOutput(display, resources).has_value();
    XRRFreeScreenResources(resources);
    const bool room = canGrow(kVirtualDisplayMinSide, kVirtualDisplayMinSide);
    return connection_->syncAndTakeError() == 0 && (output || room);
  }

  std::expected<std::unique_ptr<VirtualDisplay>, VirtualDisplayError> create(std::int32_t width,
                                                                             std::int32_t height,
                                                                             bool highRefresh) override {
    if (std::this_thread::get_id() != owner_ || !isValidVirtualDisplaySize(width, height) || !supported())
      return std::unexpected(VirtualDisplayError::unsupported);
    auto connection = X11Connection::open(name_);
    if (!connection) return std::unexpected(VirtualDisplayError::notCreated);
    Display* display = (*connection)->get();
    const auto modes = virtualDisplayModes(width, height, highRefresh);
    auto made = onOutput(display, modes);
    if (!made) made = onMonitor(display, modes.front());
    if (!made) return std::unexpected(VirtualDisplayError::notCreated);
    auto& [occupation, id] = *made;
    occupation.x11Display = name_;
    if (id == 0 || isPrimary(display, id)) {
      takeDown(display, occupation);
      return std::unexpected(VirtualDisplayError::notCreated);
    }
    return std::make_unique<RandrVirtualDisplay>(std::move(*connection), std::move(occupation), id,
                                                 modes.front(), highRefresh);
  }

 private:
  using Made = std::pair<Occupation, std::uint32_t>;

  bool canGrow(std::int32_t width, std::int32_t height) {
    Display* display = connection_->get();
    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    if (!XRRGetScreenSizeRange(display, DefaultRootWindow(display), &minW, &minH, &maxW, &maxH)) return false;
    const PixelRect used = displaysExtent(display);
    const std::int32_t right = used.origin.x + used.size.width;
    return right + width <= maxW && height <= maxH;
  }

  static bool isPrimary(Display* display, std::uint32_t id) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    bool primary = false;
    for (int i = 0; monitors != nullptr && i < count; ++i) {
      if (static_cast<std::uint32_t>(monitors[i].name) == id) primary = monitors[i].primary != 0;
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    return primary;
  }

  // The display on a free output: our modes added to it, its CRTC showing the first one to the right of
  // the other displays, the screen grown to hold it.
  std::optional<Made> onOutput(Display* display, const std::vector<VirtualDisplayMode>& modes) {
    const Window root = DefaultRootWindow(display);
    Occupation o;
    o.screenBefore = screenSize(display);
    XGrabServer(display);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    const auto free = resources != nullptr ? findFreeOutput(display, resources) : std::nullopt;
    if (!free) {
      if (resources != nullptr) XRRFreeScreenResources(resources);
      XUngrabServer(display);
      XSync(display, False);
      return std::nullopt;
    }
    o.output = free->output;
    o.crtc = free->crtc;
    for (const auto& mode : modes) {
      const std::string name = modeName(mode);
      RRMode id = None;
      for (int i = 0; i < resources->nmode && id == None; ++i) {
        if (name == std::string_view(resources->modes[i].name, resources->modes[i].nameLength))
          id = resources->modes[i].id;
      }
      if (id == None) {
        XRRModeInfo info = modeTimings(mode, name);
        id = XRRCreateMode(display, root, &info);
      }
      if (id == None) continue;
      XRRAddOutputMode(display, o.output, id);
      o.addedModes.push_back(id);
    }
    const PixelRect used = displaysExtent(display);
    const PixelPoint at{used.origin.x + used.size.width, 0};
    const bool grown = growScreen(display, {std::max(o.screenBefore.width, at.x + modes.front().width),
                                            std::max(o.screenBefore.height, modes.front().height)});
    Status status = BadValue;
    XRRFreeScreenResources(resources);
    // The resources again: the modes just made are in them now.
    resources = XRRGetScreenResourcesCurrent(display, root);
    if (grown && resources != nullptr && !o.addedModes.empty()) {
      RROutput target = o.output;
      status = XRRSetCrtcConfig(display, resources, o.crtc, CurrentTime, at.x, at.y, o.addedModes.front(),
                                RR_Rotate_0, &target, 1);
    }
    if (resources != nullptr) XRRFreeScreenResources(resources);
    XUngrabServer(display);
    // Some drivers (the dummy one) update an output's connection state only when polled; one poll now
    // lets every client that reads the current state, without polling, see the new display connected.
    if (status == Success) {
      if (XRRScreenResources* polled = XRRGetScreenResources(display, root)) XRRFreeScreenResources(polled);
    }
    XSync(display, False);
    const std::uint32_t id = monitorOfOutput(display, o.output);
    if (status != Success || id == 0) {
      takeDown(display, o);
      return std::nullopt;
    }
    return Made{std::move(o), id};
  }

  // The fallback: a monitor without an output over a new part of the screen, right of the others.
  std::optional<Made> onMonitor(Display* display, const VirtualDisplayMode& mode) {
    int major = 0;
    int minor = 0;
    if (!XRRQueryVersion(display, &major, &minor) || major * 100 + minor < 105) return std::nullopt;
    if (!canGrow(mode.width, mode.height)) return std::nullopt;
    const Window root = DefaultRootWindow(display);
    static std::atomic<unsigned> serial{0};
    const std::string name = "VARNEX-ADAPTIVE-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    Occupation o;
    o.screenBefore = screenSize(display);
    o.monitor = XInternAtom(display, name.c_str(), False);
    XGrabServer(display);
    const PixelRect used = displaysExtent(display);
    const PixelPoint at{used.origin.x + used.size.width, 0};
    const bool grown = growScreen(display, {std::max(o.screenBefore.width, at.x + mode.width),
                                            std::max(o.screenBefore.height, mode.height)});
    if (grown) {
      XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
      monitor->name = o.monitor;
      monitor->primary = False;
      monitor->automatic = False;
      monitor->x = at.x;
      monitor->y = at.y;
      monitor->width = mode.width;
      monitor->height = mode.height;
      monitor->mwidth = millimetres(mode.width);
      monitor->mheight = millimetres(mode.height);
      XRRSetMonitor(display, root, monitor);
      XRRFreeMonitors(monitor);
    }
    XUngrabServer(display);
    XSync(display, False);
    if (!grown || !monitorListed(display, o.monitor)) {
      takeDown(display, o);
      return std::nullopt;
    }
    const auto id = static_cast<std::uint32_t>(o.monitor);
    return Made{std::move(o), id};
  }

  std::unique_ptr<X11Connection> connection_;
  std::string name_;
  std::thread::id owner_;
};

}  // namespace

std::expected<std::unique_ptr<VirtualDisplayFactory>, PlatformError> createRandrVirtualDisplayFactory(
    std::string_view name) {
  auto connection = X11Connection::openWithRandr15(name);
  if (!connection) return std::unexpected(connection.error());
  return std::make_unique<RandrVirtualDisplayFactory>(std::move(*connection), std::string(name));
}

}  // namespace varnex::platform::linux_x11
