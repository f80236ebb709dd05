/*
 * Keeps the adaptive display's two stored permissions and the one virtual display made by hand,
 * and makes a session's fitted display on request. Both `create` and `makeFittedDisplay` go
 * through `makeDisplay`, which asks the platform factory for a display and then lets `check` poll
 * the display list until it shows the display at the asked size, or gives up. Every asynchronous
 * callback holds a copy of `alive_`, which the destructor sets to false, so a callback that runs
 * later touches no member. `busy_` is set only while `create` waits, and it blocks permission
 * changes and a second creation.
 */
#include "app/adaptive_display_settings.h"

#include "session/adaptive_desktop_size.h"

#include <string>

namespace varnex::app {
namespace {

// The platform's virtual display as the program's display list and sessions use it.
class OwnedVirtualDisplay final : public VirtualDisplay {
 public:
  // Takes sole ownership of the platform display and forwards every call to it, so the platform
  // display lives as long as the last shared pointer to this wrapper.
  explicit OwnedVirtualDisplay(std::unique_ptr<platform::VirtualDisplay> display)
      : display_(std::move(display)) {}
  std::uint32_t displayID() const override { return display_->displayID(); }
  std::int64_t maximumFrameRate() const override { return display_->maximumFrameRate(); }
  bool setRefreshRate(int hertz) override { return display_->setRefreshRate(hertz); }
  void invalidate() override { display_->invalidate(); }

 private:
  std::unique_ptr<platform::VirtualDisplay> display_;
};

// The count rises after each failed look, and the 15th failure gives up: 15 looks with 14 waits,
// about 1.4 s after the first look.
constexpr int kMaxAttempts = 15;
constexpr double kAttemptSpacing = 0.1;  // seconds

}  // namespace

// One making in progress, shared between `check` and its pending timer. `wait` holds that timer,
// and `count` is the number of failed looks so far.
struct AdaptiveDisplaySettings::Attempt {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::shared_ptr<VirtualDisplay> display;
  std::function<void(FittedResult)> done;
  int count = 0;
  std::unique_ptr<session::Clock::Timer> wait;
};

AdaptiveDisplaySettings::AdaptiveDisplaySettings(std::shared_ptr<QSettings> settings,
                                                 platform::VirtualDisplayFactory* factory,
                                                 session::Clock& timers, ListedLookup listed)
    : settings_(std::move(settings)), factory_(factory), timers_(timers), listed_(std::move(listed)) {
  // While virtual displays are unsupported, both permissions read as false whatever is stored. The
  // stored values are left as they are.
  const bool supported = virtualDisplaysSupported();
  allowsDeviceFit_ = supported && settings_->value(kDeviceFittedDisplayKey, false).toBool();
  allowsExtension_ = supported && settings_->value(kExtendedDisplayPreviewKey, false).toBool();
}

// Pending callbacks share this flag, so they can tell that the object is gone.
AdaptiveDisplaySettings::~AdaptiveDisplaySettings() { *alive_ = false; }

std::optional<std::uint32_t> AdaptiveDisplaySettings::displayID() const {
  if (!display_) return std::nullopt;
  return display_->displayID();
}

void AdaptiveDisplaySettings::publish() {
  if (onPublishedChange) onPublishedChange();
}

bool AdaptiveDisplaySettings::highRefreshPreview() const {
  return settings_->value(kHighRefreshPreviewKey, false).toBool();
}

// Unlike the two permissions, this setting is written and published even while busy or
// unsupported. `makeDisplay` reads it at each factory call, so it affects only displays made
// afterwards.
void AdaptiveDisplaySettings::setHighRefreshPreview(bool on) {
  settings_->setValue(kHighRefreshPreviewKey, on);
  publish();
}

void AdaptiveDisplaySettings::setAllowsDeviceFit(bool allowed) {
  if (!virtualDisplaysSupported() || busy_ || allowed == allowsDeviceFit_) return;
  allowsDeviceFit_ = allowed;
  settings_->setValue(kDeviceFittedDisplayKey, allowed);
  publish();
  if (onDeviceFitPolicyChange) onDeviceFitPolicyChange();
}

void AdaptiveDisplaySettings::setAllowsExtension(bool allowed) {
  if (!virtualDisplaysSupported() || busy_ || allowed == allowsExtension_) return;
  allowsExtension_ = allowed;
  settings_->setValue(kExtendedDisplayPreviewKey, allowed);
  publish();
  if (onExtensionPolicyChange) onExtensionPolicyChange();
}

void AdaptiveDisplaySettings::create(std::int64_t width, std::int64_t height) {
  if (!virtualDisplaysSupported() || busy_ || display_ || !platform::isValidVirtualDisplaySize(width, height))
    return;
  // The busy state and the status are set and published before `makeDisplay`, because
  // `makeDisplay` can call back at once on failure. The callback then clears `busy_`; setting it
  // afterwards would leave it stuck at true.
  busy_ = true;
  if (willChange) willChange();
  status_ = adaptive_status::kCreating;
  publish();
  makeDisplay(width, height, [this, alive = alive_, width, height](FittedResult made) {
    // After destruction nothing would keep a display that was made, so it is invalidated.
    if (!*alive) {
      if (made) made->owner->invalidate();
      return;
    }
    if (made) {
      display_ = made->owner;
      active_ = true;
      // For example, create(1600, 700) gives "Ready · 1600 × 700 workspace. Reconnect and approve
      // this display before sharing."
      status_ = "Ready · " + std::to_string(width) + " × " + std::to_string(height) +
                " workspace. Reconnect and approve this display before sharing.";
      if (didChange) didChange(display_->displayID());
    } else {
      status_ = adaptive_status::kFailed;
      if (didChange) didChange(std::nullopt);
    }
    busy_ = false;
    publish();
  });
}

// Runs even while unsupported or with no display, and still reports `willChange` and
// `didChange(nullopt)`.
void AdaptiveDisplaySettings::remove() {
  if (busy_) return;
  if (willChange) willChange();
  if (display_) display_->invalidate();
  display_.reset();
  active_ = false;
  status_ = adaptive_status::kRemoved;
  publish();
  if (didChange) didChange(std::nullopt);
}

void AdaptiveDisplaySettings::makeDisplay(std::int64_t width, std::int64_t height,
                                          std::function<void(FittedResult)> done) {
  // Fails at once, before returning, with `unavailable`.
  if (factory_ == nullptr || !platform::isValidVirtualDisplaySize(width, height)) {
    done(std::unexpected(session::ProtocolFailure::unavailable));
    return;
  }
  // The values passed the size check just above before the narrowing cast. The 120 Hz preview is
  // read at this moment.
  auto made = factory_->create(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                               highRefreshPreview());
  if (!made) {
    done(std::unexpected(session::ProtocolFailure::unavailable));
    return;
  }
  auto attempt = std::make_shared<Attempt>();
  attempt->width = width;
  attempt->height = height;
  attempt->display = std::make_shared<OwnedVirtualDisplay>(std::move(*made));
  attempt->done = std::move(done);
  check(std::move(attempt));
}

void AdaptiveDisplaySettings::check(std::shared_ptr<Attempt> attempt) {
  // A display counts only once it is listed, setting its refresh rate to 60 succeeds, and a second
  // lookup shows the asked width and height. The entry from the second lookup is what is returned.
  // With no lookup function, no look succeeds, so all 15 looks fail.
  const std::uint32_t id = attempt->display->displayID();
  const auto first = listed_ ? listed_(id) : std::nullopt;
  if (first && attempt->display->setRefreshRate(60)) {
    const auto again = listed_(id);
    if (again && again->width == attempt->width && again->height == attempt->height) {
      attempt->done(FittedDisplay{attempt->display, *again});
      return;
    }
  }
  if (++attempt->count >= kMaxAttempts) {
    // Giving up invalidates the display first, so a failed making leaves no display behind.
    attempt->display->invalidate();
    attempt->done(std::unexpected(session::ProtocolFailure::unavailable));
    return;
  }
  // The raw pointer is taken before `attempt` is moved into the lambda, which leaves the shared
  // pointer empty.
  Attempt* raw = attempt.get();
  raw->wait = timers_.after(session::ClockKind::uptime, kAttemptSpacing,
                            [this, alive = alive_, attempt = std::move(attempt)]() mutable {
                              if (!*alive) {
                                attempt->display->invalidate();
                                return;
                              }
                              // Resetting `wait` ends the attempt's hold on its own timer. The
                              // copy keeps the attempt alive through that reset and on into
                              // `check`.
                              auto keep = attempt;
                              keep->wait.reset();
                              check(std::move(keep));
                            });
}

// Does not touch `busy_`, `display_` or the status; the display belongs to whoever keeps
// `FittedDisplay::owner`.
void AdaptiveDisplaySettings::makeFittedDisplay(std::int64_t width, std::int64_t height,
                                                std::function<void(FittedResult)> done) {
  makeDisplay(width, height,
              [this, alive = alive_, width, height, done = std::move(done)](FittedResult made) {
                if (made || !*alive) {
                  done(std::move(made));
                  return;
                }
                // One retry at the larger size a small viewer is given, when there is one.
                const auto larger = session::AdaptiveDesktopSize::enlargedForViewer(width, height);
                if (!larger || (larger->width == width && larger->height == height)) {
                  done(std::move(made));
                  return;
                }
                // The retry hands `done` over directly, so a second failure goes straight to the
                // caller with no third try.
                makeDisplay(larger->width, larger->height, done);
              });
}

}  // namespace varnex::app
