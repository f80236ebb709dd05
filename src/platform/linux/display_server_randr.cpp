#include "platform/display_identity.h"
#include "platform/display_server.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/randr_changes.h"
#include "platform/linux/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace varnex::platform::linux_x11 {
namespace {

struct MonitorReading {
  DisplayInfo info;
  std::vector<std::uint8_t> edid;  // empty when the output has none
  std::string outputName;          // the first output's name, else the monitor's own name
};

std::string atomName(Display* display, Atom atom) {
  char* text = XGetAtomName(display, atom);
  if (text == nullptr) return {};
  std::string name(text);
  XFree(text);
  return name;
}

// The refresh rate of the mode a CRTC shows: pixel clock over the pixels of one whole frame, blanking
// included. An interlaced mode sends half a frame per field; a double-scan mode each line twice.
double refreshRate(Display* display, XRRScreenResources* resources, RRCrtc crtc) {
  if (crtc == None) return 0;
  XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, crtc);
  if (info == nullptr) return 0;
  const RRMode mode = info->mode;
  XRRFreeCrtcInfo(info);
  for (int i = 0; i < resources->nmode; ++i) {
    const XRRModeInfo& m = resources->modes[i];
    if (m.id != mode) continue;
    double lines = m.vTotal;
    if ((m.modeFlags & RR_DoubleScan) != 0) lines *= 2;
    if ((m.modeFlags & RR_Interlace) != 0) lines /= 2;
    const double pixels = static_cast<double>(m.hTotal) * lines;
    return pixels > 0 ? static_cast<double>(m.dotClock) / pixels : 0;
  }
  return 0;
}

std::vector<std::uint8_t> readEdid(Display* display, RROutput output) {
  const Atom edidAtom = XInternAtom(display, RR_PROPERTY_RANDR_EDID, True);
  if (edidAtom == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units: 8192 of them cover the largest EDID, extension blocks included.
  const int status = XRRGetOutputProperty(display, output, edidAtom, 0, 8192, False, False, AnyPropertyType,
                                          &type, &format, &count, &remaining, &data);
  std::vector<std::uint8_t> edid;
  if (status == Success && data != nullptr && format == 8 && type == XA_INTEGER)
    edid.assign(data, data + count);
  if (data != nullptr) XFree(data);
  return edid;
}

class RandrDisplayServer final : public DisplayServer {
 public:
  // The connection also listens for the reports of changes, as the display change watch does: RandR's
  // own events for modes, outputs and the screen size, the root window's ConfigureNotify for monitors
  // defined or deleted.
  explicit RandrDisplayServer(std::unique_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {
    Display* display = connection_->get();
    int errorBase = 0;
    if (XRRQueryExtension(display, &randrEventBase_, &errorBase) == 0) return;
    selectDisplayChanges(display);
    listening_ = connection_->syncAndTakeError() == 0;
  }

  std::optional<DisplayInfo> watchedDisplayNumbered(std::uint32_t number) override {
    if (!listening_) return displayNumbered(number);
    // Reports that came since the last reading make it stale; reading again drains them first.
    if (!lastReading_ || changesReported()) {
      if (!displays()) return std::nullopt;
    }
    const auto found = std::ranges::find(*lastReading_, number, &DisplayInfo::number);
    if (found == lastReading_->end()) return std::nullopt;
    return *found;
  }

  std::expected<std::vector<DisplayInfo>, PlatformError> displays() override {
    // Reports already here describe changes this reading sees; only those that come later make it stale.
    if (listening_) changesReported();
    auto list = read();
    if (list) {
      lastReading_ = *list;
    } else {
      lastReading_.reset();
    }
    return list;
  }

 private:
  bool changesReported() { return takeDisplayChanges(connection_->get(), randrEventBase_); }

  std::expected<std::vector<DisplayInfo>, PlatformError> read() {
    Display* display = connection_->get();
    const Window root = DefaultRootWindow(display);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    std::vector<MonitorReading> readings;
    for (int i = 0; monitors != nullptr && i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      MonitorReading reading;
      reading.info.number = static_cast<std::uint32_t>(m.name);
      const std::string monitorName = atomName(display, m.name);
      reading.info.bounds = {{m.x, m.y}, {m.width, m.height}};
      reading.info.main = m.primary != 0;
      reading.outputName = monitorName;
      reading.info.online = true;  // only active monitors are listed
      if (m.noutput > 0 && resources != nullptr) {
        reading.edid = readEdid(display, m.outputs[0]);
        if (XRROutputInfo* output = XRRGetOutputInfo(display, resources, m.outputs[0])) {
          reading.outputName.assign(output->name, static_cast<std::size_t>(output->nameLen));
          reading.info.builtIn = isBuiltInPanelOutput(reading.outputName);
          reading.info.online = output->connection != RR_Disconnected;
          reading.info.refreshRate = refreshRate(display, resources, output->crtc);
          XRRFreeOutputInfo(output);
        }
      }
      reading.info.name = edidProductName(reading.edid).value_or(monitorName);
      readings.push_back(std::move(reading));
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    if (resources != nullptr) XRRFreeScreenResources(resources);
    if (connection_->syncAndTakeError() != 0) return std::unexpected(PlatformError::displayNotFound);
    return finish(std::move(readings));
  }

  static std::vector<DisplayInfo> finish(std::vector<MonitorReading> readings) {
    std::vector<DisplayIdentitySource> sources;
    for (const auto& r : readings) sources.push_back({r.edid, r.outputName});
    const auto ids = displayIdentifiers(sources);
    for (std::size_t i = 0; i < readings.size(); ++i) readings[i].info.id = ids[i];
    std::vector<DisplayInfo> list;
    for (auto& r : readings) list.push_back(std::move(r.info));
    // Exactly one main display: the primary monitor, else the one at the screen's origin, else the first.
    if (!list.empty() && std::ranges::none_of(list, &DisplayInfo::main)) {
      const auto atOrigin = std::ranges::find_if(list, [](const DisplayInfo& d) {
        return d.bounds.origin == PixelPoint{0, 0};
      });
      (atOrigin != list.end() ? *atOrigin : list.front()).main = true;
    }
    std::ranges::stable_partition(list, &DisplayInfo::main);
    return list;
  }

  std::unique_ptr<X11Connection> connection_;
  int randrEventBase_ = 0;
  bool listening_ = false;  // the change reports were selected
  // The last complete reading, kept while no change was reported since; none after a failed reading.
  std::optional<std::vector<DisplayInfo>> lastReading_;
};

}  // namespace

std::expected<std::unique_ptr<DisplayServer>, PlatformError> createRandrDisplayServer(std::string_view name) {
  auto connection = X11Connection::openWithRandr15(name);
  if (!connection) return std::unexpected(connection.error());
  return std::make_unique<RandrDisplayServer>(std::move(*connection));
}

}  // namespace varnex::platform::linux_x11
