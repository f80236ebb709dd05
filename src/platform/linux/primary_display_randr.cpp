// Qt before X11: Xlib defines macros (Status, Bool) that break Qt's headers.
#include <QLoggingCategory>

#include "platform/linux/randr_arrangement.h"
#include "platform/linux/termination_restore.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_connection.h"
#include "platform/primary_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnex::platform::linux_x11 {
namespace {

Q_LOGGING_CATEGORY(primaryDisplayLog, "app.orvanta.PrimaryDisplay")

// One active display that can move: a monitor shown by an output through a CRTC of its own.
struct Placement {
  std::uint32_t monitor = 0;  // the display's number
  RROutput output = None;
  std::string outputName;  // with `output`, tells whether the same display is still there
  RRCrtc crtc = None;
  PixelPoint origin;
};

// The displays as they are now. A display that clones another (same rectangle) is left out: it follows
// the one it clones only if moved with it, and cannot be made main on its own.
std::vector<Placement> readPlacements(Display* display) {
  std::vector<Placement> list;
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (resources == nullptr) return list;
  std::vector<PixelRect> seen;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  for (int i = 0; monitors != nullptr && i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    const PixelRect rect{{m.x, m.y}, {m.width, m.height}};
    if (m.noutput < 1 || std::ranges::find(seen, rect) != seen.end()) continue;
    XRROutputInfo* output = XRRGetOutputInfo(display, resources, m.outputs[0]);
    if (output == nullptr) continue;
    if (output->crtc != None) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
        seen.push_back(rect);
        list.push_back({static_cast<std::uint32_t>(m.name),
                        m.outputs[0],
                        std::string(output->name, static_cast<std::size_t>(output->nameLen)),
                        output->crtc,
                        {crtc->x, crtc->y}});
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(output);
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  XRRFreeScreenResources(resources);
  return list;
}

// The main display: the primary monitor, else the one at the screen's origin; 0 without either.
std::uint32_t readMainDisplay(Display* display) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  std::uint32_t primary = 0;
  std::uint32_t atOrigin = 0;
  for (int i = 0; monitors != nullptr && i < count; ++i) {
    if (monitors[i].primary != 0 && primary == 0) primary = static_cast<std::uint32_t>(monitors[i].name);
    if (monitors[i].x == 0 && monitors[i].y == 0 && atOrigin == 0)
      atOrigin = static_cast<std::uint32_t>(monitors[i].name);
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  return primary != 0 ? primary : atOrigin;
}

// Moves each placement's CRTC to its given origin, keeping its mode, rotation and outputs, and makes
// `primary` the primary output, all under one server grab. On any refusal every CRTC touched goes back
// to where it was and the primary output too, so the change is whole or not at all.
bool applyArrangement(Display* display, const std::vector<std::pair<Placement, PixelPoint>>& moves,
                      RROutput primary) {
  const Window root = DefaultRootWindow(display);
  XGrabServer(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  const RROutput formerPrimary = XRRGetOutputPrimary(display, root);
  std::vector<std::pair<RRCrtc, XRRCrtcInfo*>> before;
  bool ok = resources != nullptr;
  for (const auto& [placement, to] : moves) {
    if (!ok) break;
    XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, placement.crtc);
    if (info == nullptr || info->mode == None) {
      if (info != nullptr) XRRFreeCrtcInfo(info);
      ok = false;
      break;
    }
    before.emplace_back(placement.crtc, info);
  }
  // The screen must hold every display at its new place before any moves there.
  const PixelSize screenBefore = screenSize(display);
  PixelSize needed = screenBefore;
  for (std::size_t i = 0; ok && i < before.size(); ++i) {
    const PixelPoint to = moves[i].second;
    needed.width = std::max(needed.width, to.x + static_cast<std::int32_t>(before[i].second->width));
    needed.height = std::max(needed.height, to.y + static_cast<std::int32_t>(before[i].second->height));
  }
  ok = ok && growScreen(display, needed);
  for (std::size_t i = 0; ok && i < before.size(); ++i) {
    XRRCrtcInfo* info = before[i].second;
    const PixelPoint to = moves[i].second;
    if (info->x == to.x && info->y == to.y) continue;
    ok = XRRSetCrtcConfig(display, resources, before[i].first, CurrentTime, to.x, to.y, info->mode,
                          info->rotation, info->outputs, info->noutput) == Success;
  }
  if (ok && primary != None) XRRSetOutputPrimary(display, root, primary);
  XSync(display, False);
  if (!ok) {
    for (const auto& [crtc, info] : before) {
      XRRSetCrtcConfig(display, resources, crtc, CurrentTime, info->x, info->y, info->mode, info->rotation,
                       info->outputs, info->noutput);
    }
    XRRSetOutputPrimary(display, root, formerPrimary);
  }
  // Room the moved displays no longer use is given back.
  shrinkScreenToDisplays(display, {0, 0});
  for (const auto& [crtc, info] : before) XRRFreeCrtcInfo(info);
  if (resources != nullptr) XRRFreeScreenResources(resources);
  XUngrabServer(display);
  XSync(display, False);
  return ok;
}

// The arrangement from before a switch.
struct Saved {
  std::string x11Display;
  std::vector<Placement> placements;
  std::uint32_t formerMain = 0;
};

enum class RestoreOutcome {
  restored,        // the displays still there are back at their origins, the former main is main again
  formerMainGone,  // nothing was moved: no display could be made main in its place
  refused,         // the server refused; nothing was changed
};

// Puts a saved arrangement back: the displays still there (same output, same name) to their origins, the
// former main display primary again. Without the former main display nothing is moved: making another
// display main would be a guess, and the arrangement the switch left is as good as any.
RestoreOutcome restoreArrangement(Display* display, const Saved& saved) {
  const auto now = readPlacements(display);
  std::vector<std::pair<Placement, PixelPoint>> moves;
  RROutput formerMainOutput = None;
  for (const auto& was : saved.placements) {
    const auto still = std::ranges::find_if(
        now, [&](const Placement& p) { return p.output == was.output && p.outputName == was.outputName; });
    if (still == now.end()) continue;
    moves.emplace_back(*still, was.origin);
    if (was.monitor == saved.formerMain) formerMainOutput = was.output;
  }
  if (formerMainOutput == None) return RestoreOutcome::formerMainGone;
  return applyArrangement(display, moves, formerMainOutput) ? RestoreOutcome::restored
                                                            : RestoreOutcome::refused;
}

class RandrPrimaryDisplaySwitch final : public PrimaryDisplaySwitch {
 public:
  RandrPrimaryDisplaySwitch(std::shared_ptr<X11Connection> connection, std::uint32_t displayID,
                            std::optional<Saved> saved)
      : connection_(std::move(connection)), displayID_(displayID), saved_(std::move(saved)) {
    if (saved_) {
      ticket_ = TerminationRestore::add([s = *saved_] {
        if (auto c = X11Connection::open(s.x11Display)) {
          if (restoreArrangement((*c)->get(), s) != RestoreOutcome::restored) {
            // Nothing more can be done while the program ends.
          }
        }
      });
    }
  }
  ~RandrPrimaryDisplaySwitch() override {
    if (!restore()) {
      // The server refused or the former main display is gone; the arrangement stays as it is.
    }
  }

  std::uint32_t displayID() const override { return displayID_; }

  bool restore() override {
    if (!saved_) return true;
    TerminationRestore::remove(ticket_);
    const RestoreOutcome outcome = restoreArrangement(connection_->get(), *saved_);
    if (connection_->syncAndTakeError() != 0 || outcome == RestoreOutcome::refused) {
      ticket_ = TerminationRestore::add([s = *saved_] {
        if (auto c = X11Connection::open(s.x11Display)) {
          if (restoreArrangement((*c)->get(), s) != RestoreOutcome::restored) {
          }
        }
      });
      return false;
    }
    if (outcome == RestoreOutcome::formerMainGone) {
      // Keeping the saved arrangement would refuse every later switch for a display that may never
      // come back, so it is forgotten.
      qCInfo(primaryDisplayLog)
          << "The former main display is gone; the display arrangement was left as it is.";
    }
    saved_.reset();
    return true;
  }

 private:
  std::shared_ptr<X11Connection> connection_;
  std::uint32_t displayID_;
  std::optional<Saved> saved_;
  std::uint64_t ticket_ = 0;
};

class RandrMainDisplaySwitcher final : public MainDisplaySwitcher {
 public:
  RandrMainDisplaySwitcher(std::shared_ptr<X11Connection> connection, std::string name)
      : connection_(std::move(connection)), name_(std::move(name)), owner_(std::this_thread::get_id()) {}

  std::uint32_t mainDisplay() override { return readMainDisplay(connection_->get()); }

  std::unique_ptr<PrimaryDisplaySwitch> makeMain(std::uint32_t displayID) override {
    if (std::this_thread::get_id() != owner_) return nullptr;
    Display* display = connection_->get();
    const auto placements = readPlacements(display);
    const auto target = std::ranges::find(placements, displayID, &Placement::monitor);
    if (target == placements.end()) return nullptr;
    const std::uint32_t formerMain = readMainDisplay(display);
    if (formerMain == displayID) {
      return std::make_unique<RandrPrimaryDisplaySwitch>(connection_, displayID, std::nullopt);
    }
    if (std::ranges::find(placements, formerMain, &Placement::monitor) == placements.end()) return nullptr;
    // Every display by the same offset, so that the target comes to the top-left; then the whole back
    // into the screen, whose coordinates cannot be negative.
    const PixelPoint t = target->origin;
    PixelPoint least{0, 0};
    for (const auto& p : placements) {
      least.x = std::min(least.x, p.origin.x - t.x);
      least.y = std::min(least.y, p.origin.y - t.y);
    }
    std::vector<std::pair<Placement, PixelPoint>> moves;
    for (const auto& p : placements) {
      moves.emplace_back(p, PixelPoint{p.origin.x - t.x - least.x, p.origin.y - t.y - least.y});
    }
    if (!applyArrangement(display, moves, target->output) || connection_->syncAndTakeError() != 0) {
      return nullptr;
    }
    auto made = std::make_unique<RandrPrimaryDisplaySwitch>(connection_, displayID,
                                                            Saved{name_, placements, formerMain});
    if (readMainDisplay(display) != displayID) {
      if (!made->restore()) {
        // Left to the destructor's and the termination watcher's attempts.
      }
      return nullptr;
    }
    return made;
  }

 private:
  std::shared_ptr<X11Connection> connection_;
  std::string name_;
  std::thread::id owner_;
};

}  // namespace

std::expected<std::unique_ptr<MainDisplaySwitcher>, PlatformError> createRandrMainDisplaySwitcher(
    std::string_view name) {
  auto connection = X11Connection::openWithRandr15(name);
  if (!connection) return std::unexpected(connection.error());
  return std::make_unique<RandrMainDisplaySwitcher>(std::move(*connection), std::string(name));
}

}  // namespace varnex::platform::linux_x11
