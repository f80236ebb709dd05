// Switching the shared display during a session: the move of the capture to another display with every
// step undone when it fails half-way, the session's virtual display fitted to the viewer, and the
// desktop's main display following that virtual display.

#include "app/host_delegate.h"

#include "app/app_log.h"
#include "platform/virtual_display.h"

#include <QComboBox>
#include <QLabel>

#include <algorithm>

namespace varnex::app {
namespace {

// What the viewer hears when a request is refused (the session sends the note).
constexpr char kNoLongerAvailable[] = "This display is no longer available.";
// Sent when the session does not accept the notice for a display that is already being captured as
// wanted.
constexpr char kUnavailable[] = "This display is unavailable.";
// Sent by applyAdaptiveDisplay when any of its checks fails, before a fitted display is asked for.
constexpr char kNotReady[] = "The Mac is not ready to create a fitted display.";
// Sent when no fitted display was made; at that point the capture has not been touched.
constexpr char kNotCreated[] =
    "macOS could not create the fitted desktop. Your current display is still available.";
// The reason a session ends with when the former display cannot be put back.
constexpr char kRestoreFailed[] = "The selected display could not be shared. Reconnect to continue.";

}  // namespace

// One switch under way. Every step after a wait checks the session again.
struct HostDelegate::DisplaySwitch {
  // The identifier the viewer asked for; the session is told this one on success.
  std::string id;
  // Held weakly so a wait never keeps a session alive; each step locks it and checks isCurrent,
  // and a session that ended meanwhile finishes the switch with false.
  std::weak_ptr<LiveSession> session;
  // The session's former fitted display, listed to the viewer again only when the switch is
  // undone.
  std::optional<ListedDisplay> previousVirtual;
  // Moved out by finishSwitch, so it runs at most once.
  std::function<void(bool)> done;
  // Taken from the offered list at the start; when refetch is set, a fresh listing replaces it
  // before capture starts.
  ListedDisplay target;
  ListedDisplay previous;
  std::optional<std::uint32_t> previousMain;   // the display the main-display switch had made main
  std::optional<std::uint32_t> virtualTarget;  // the target, when it is the session's virtual display
  bool refetch = false;                        // the arrangement may have changed: list afresh
  // The session's geometry when the switch began: a success reports revision + 1, and a failure
  // reports this one unchanged.
  session::DisplayGeometry oldGeometry;
  // An extended session lists only its one captured display, and its switches leave the picker and
  // the default display alone.
  bool extended = false;
};

// The main-display service reports 0 for none; without that service the controller's own
// mainDisplayID() answers.
std::optional<std::uint32_t> HostDelegate::currentMainDisplay() const {
  if (services_.mainDisplays) {
    const std::uint32_t main = services_.mainDisplays->mainDisplay();
    return main == 0 ? std::nullopt : std::optional(main);
  }
  return mainDisplayID();
}

// True when the main display now matches the request. Example: this session made display 5 main
// and 5 is still main; asking for 5 returns at once, asking for 7 first restores the old
// arrangement, then makes 7 main.
bool HostDelegate::setPrimaryDisplay(std::optional<std::uint32_t> displayID) {
  if (sessionPrimaryDisplay_) {
    if (displayID && *displayID == sessionPrimaryDisplay_->displayID() && currentMainDisplay() == displayID)
      return true;
    // Never stacked: the arrangement from before comes back before another switch is made.
    if (!sessionPrimaryDisplay_->restore()) return false;
    sessionPrimaryDisplay_.reset();
  }
  // Nothing asked for and the earlier arrangement restored: that is success.
  if (!displayID) return true;
  // Without the service no display can be made main, so asking for one fails.
  if (!services_.mainDisplays) return false;
  sessionPrimaryDisplay_ = services_.mainDisplays->makeMain(*displayID);
  return sessionPrimaryDisplay_ != nullptr;
}

// Runs the checks now, then either sends a notice only or stops the capture and goes on in
// switchStarted; success continues in switchToFresh, failure in switchRestore and
// switchRestoreWith, and every path ends in finishSwitch.
void HostDelegate::switchCapture(std::string id, const std::shared_ptr<LiveSession>& session,
                                 std::optional<ListedDisplay> previousVirtual,
                                 std::function<void(bool)> done) {
  // done may be empty: applyAdaptiveDisplay passes none when reusing a fitted display.
  const auto answer = [&done](bool switched) {
    if (done) done(switched);
  };
  // Nothing has changed yet, so a refusal only tells the viewer and answers false.
  const auto reject = [&](const char* note) {
    if (session) session->rejectDisplayRequest(note);
    answer(false);
  };
  if (!isCurrent(session) || !selectedDisplay_) return reject(kNoLongerAvailable);
  const std::vector<ListedDisplay> offered = offeredDisplays();
  const auto target = std::ranges::find_if(
      offered, [&](const ListedDisplay& d) { return d.identifier && *d.identifier == id; });
  if (target == offered.end()) return reject(kNoLongerAvailable);
  // Without an active geometry there is no revision to number the new one from and none to report
  // back on failure.
  const std::optional<session::DisplayGeometry> geometry = session->activeGeometry();
  if (!capture_ || !geometry) return reject(kNoLongerAvailable);

  // Shared because the switch outlives this call through the callbacks of onlineShareableDisplay.
  auto sw = std::make_shared<DisplaySwitch>();
  sw->id = id;
  sw->session = session;
  sw->previousVirtual = std::move(previousVirtual);
  sw->done = std::move(done);
  sw->target = *target;
  sw->previous = *selectedDisplay_;
  sw->oldGeometry = *geometry;
  sw->extended = session->extendedDisplaySize().has_value();
  if (sessionPrimaryDisplay_) sw->previousMain = sessionPrimaryDisplay_->displayID();
  // Only a non-extended session makes its own fitted display main when it switches to it.
  if (!sw->extended && sessionAdaptiveScreen_ && sessionAdaptiveScreen_->displayID == target->displayID)
    sw->virtualTarget = target->displayID;

  // Already captured as wanted: only the change notice goes out, the capture keeps running.
  const bool alreadyMainAsWanted =
      sw->virtualTarget && sw->virtualTarget == sw->previousMain && sw->previousMain == currentMainDisplay();
  // Example: previousMain 9, virtualTarget 9, main display 9: notice only. With previousMain 9 but
  // a target that is not the fitted display, the switch goes ahead so the main-display change is
  // undone.
  if (target->displayID == selectedDisplay_->displayID &&
      ((!sw->previousMain && !sw->virtualTarget) || alreadyMainAsWanted)) {
    const std::vector<ListedDisplay> listed = sw->extended ? std::vector{*target} : offered;
    const bool changed = session->displayChanged(id, target->displayID, *geometry,
                                                 makeShareableDisplays(listed, virtualDisplays()));
    if (!changed) session->rejectDisplayRequest(kUnavailable);
    if (sw->done) sw->done(changed);
    return;
  }

  // While set, screenParametersChanged ignores the arrangement changes this switch causes;
  // finishSwitch clears it.
  switchingToDisplayID_ = target->displayID;
  // Capture stops before the main display moves, so it never runs on a display being rearranged.
  capture_->stop();
  switchStarted(sw);
}

void HostDelegate::switchStarted(const std::shared_ptr<DisplaySwitch>& sw) {
  if (!isCurrent(sw->session.lock())) return finishSwitch(sw, false);
  // A main-display change, even a refused one, may have moved the displays: both the target and, on
  // the way back, the former display are then listed afresh.
  sw->refetch = sw->previousMain ? sw->virtualTarget != sw->previousMain : sw->virtualTarget.has_value();
  // The restore path also puts the main display back as it was before.
  if (!setPrimaryDisplay(sw->virtualTarget)) return switchRestore(sw, "the main display could not be moved");
  if (!sw->refetch) return switchToFresh(sw, sw->target);
  QPointer<HostDelegate> weak = this;
  // If the controller is gone, the callback does nothing and done is never called.
  onlineShareableDisplay(sw->target, [weak, sw](std::optional<ListedDisplay> fresh) {
    if (weak) weak->switchToFresh(sw, std::move(fresh));
  });
}

void HostDelegate::switchToFresh(const std::shared_ptr<DisplaySwitch>& sw,
                                 std::optional<ListedDisplay> fresh) {
  const std::shared_ptr<LiveSession> session = sw->session.lock();
  if (!isCurrent(session)) return finishSwitch(sw, false);
  if (!fresh || !capture_) return switchRestore(sw, "the display is no longer listed");
  session->setCaptureResolution(nativeResolution(*fresh));
  if (!capture_->start(*fresh, nativeResolution(*fresh)))
    return switchRestore(sw, "its capture did not start");
  // The session may end while the capture starts; the capture just started is then stopped again.
  if (!isCurrent(session)) {
    capture_->stop();
    return finishSwitch(sw, false);
  }
  // Example: old revision 3 gives the new geometry revision 4.
  const std::optional<session::DisplayGeometry> geometry =
      cappedModeSize(*fresh, sw->oldGeometry.revision + 1);
  const std::vector<ListedDisplay> listed = sw->extended ? std::vector{*fresh} : offeredDisplays();
  if (!geometry || !session->displayChanged(sw->id, fresh->displayID, *geometry,
                                            makeShareableDisplays(listed, virtualDisplays())))
    return switchRestore(sw, "the session refused the change");

  // The selected display changes only once the session has accepted the switch.
  selectedDisplay_ = *fresh;
  if (!sw->extended) {
    const auto entry = std::ranges::find_if(
        pickerDisplays_, [&](const ListedDisplay& d) { return d.displayID == fresh->displayID; });
    if (entry != pickerDisplays_.end()) {
      // A switch the viewer made becomes the default display.
      c_.picker->setCurrentIndex(int(entry - pickerDisplays_.begin()));
      settings_->setValue(QLatin1String(kDefaultDisplayKey), QString::fromStdString(sw->id));
    }
  }
  if (coordinator_) coordinator_->displaySwitched(*fresh, sessionVirtualDisplayShowing(fresh->displayID));
  // The lower of the two rates wins: a 60 fps maximum with a 30 fps profile captures at 30.
  if (const std::optional<session::StreamProfile> profile = session->streamProfile()) {
    capture_->reconfigure(std::min(session->maximumCaptureFrameRate(), profile->fps),
                          profile->capturePixelLimit);
  }
  setStatus(QStringLiteral("Connected · ") + screenName(*fresh, virtualDisplays()));
  if (session->isOfflineUSB()) qCInfo(lcCableDisplay) << "Wired display capture switched.";
  fitContent();
  finishSwitch(sw, true);
}

// Stops the capture, puts the main display back as before the switch, then restarts on the former
// display; if the main display cannot be put back, the session ends, since it has no capture.
void HostDelegate::switchRestore(const std::shared_ptr<DisplaySwitch>& sw, const char* why) {
  const std::shared_ptr<LiveSession> session = sw->session.lock();
  if (!isCurrent(session)) return finishSwitch(sw, false);
  qCInfo(lcHost) << "the switch to display" << sw->target.displayID << "failed:" << why
                 << "; restoring the previous display";
  if (session->isOfflineUSB())
    qCInfo(lcCableDisplay) << "Wired display switch failed. Restoring the previous capture.";
  if (capture_) capture_->stop();
  // When the switch made no main-display change, this returns true at once.
  if (!setPrimaryDisplay(sw->previousMain)) {
    session->close(kRestoreFailed);
    return finishSwitch(sw, false);
  }
  if (!sw->refetch) return switchRestoreWith(sw, sw->previous);
  QPointer<HostDelegate> weak = this;
  onlineShareableDisplay(sw->previous, [weak, sw](std::optional<ListedDisplay> previous) {
    if (weak) weak->switchRestoreWith(sw, std::move(previous));
  });
}

// Checks the former display again (listed, captured, not blocked, online); any failure ends the
// session, which otherwise would stream nothing.
void HostDelegate::switchRestoreWith(const std::shared_ptr<DisplaySwitch>& sw,
                                     std::optional<ListedDisplay> previous) {
  const std::shared_ptr<LiveSession> session = sw->session.lock();
  // Only a session that is still current is closed.
  const auto fail = [&] {
    if (isCurrent(session)) session->close(kRestoreFailed);
    finishSwitch(sw, false);
  };
  if (!previous) return fail();
  if (!isCurrent(session)) return finishSwitch(sw, false);
  session->setCaptureResolution(nativeResolution(*previous));
  if (!capture_ || !capture_->start(*previous, nativeResolution(*previous))) return fail();
  if (!isCurrent(session)) return finishSwitch(sw, false);
  // Read afresh: the user may have blocked the former display meanwhile.
  const std::vector<std::string> blocked = loadBlockedDisplays();
  if (!previous->identifier || std::ranges::find(blocked, *previous->identifier) != blocked.end() ||
      !services_.displays->isOnline(previous->displayID))
    return fail();
  std::vector<ListedDisplay> listed;
  if (sw->extended) {
    listed = {*previous};
  } else {
    listed = offeredDisplays();
    // The former fitted display is kept out of the offered list while it retires, so it is added
    // back here.
    if (sw->previousVirtual) listed.push_back(*sw->previousVirtual);
  }
  // The old geometry goes back unchanged, so the viewer keeps the revision it already had.
  if (!session->displaySwitchFailed(*previous->identifier, previous->displayID, sw->oldGeometry,
                                    makeShareableDisplays(listed, virtualDisplays())))
    return fail();
  selectedDisplay_ = *previous;
  if (coordinator_)
    coordinator_->displaySwitched(*previous, sessionVirtualDisplayShowing(previous->displayID));
  // Reported as false even after a good restore: the requested switch did not happen.
  finishSwitch(sw, false);
}

void HostDelegate::finishSwitch(const std::shared_ptr<DisplaySwitch>& sw, bool switched) {
  // The marker is cleared only when the switch's session is still the live one.
  if (peer_ && peer_ == sw->session.lock()) switchingToDisplayID_.reset();
  if (std::function<void(bool)> done = std::move(sw->done)) done(switched);
}

// A viewer's request for a display fitted to its size; a failure only sends a note, and the
// current capture keeps running.
void HostDelegate::applyAdaptiveDisplay(std::int64_t width, std::int64_t height,
                                        const std::shared_ptr<LiveSession>& session) {
  if (!session) return;
  const bool extended = session->extendedDisplaySize().has_value();
  // Extended sessions need every condition for making an extended display; others only need device
  // fitting allowed.
  const bool eligible = extended ? extendedDisplayAvailable() : adaptiveDisplay_->allowsDeviceFit();
  // Not while a failed cable capture is being restarted: that restart expects the display it knows.
  if (!isCurrent(session) || !eligible || adaptiveDisplay_->busy() || adaptiveDisplay_->active() ||
      wiredRecovery_->running() || !capture_ || !platform::isValidVirtualDisplaySize(width, height))
    return session->rejectDisplayRequest(kNotReady);
  if (session->isOfflineUSB()) qCInfo(lcCableDisplay) << "Changing the wired display size.";
  // A fitted display of this size already exists: switch to it instead of making another.
  if (sessionAdaptiveSize_ && sessionAdaptiveSize_->width == width &&
      sessionAdaptiveSize_->height == height && sessionAdaptiveScreen_ && sessionAdaptiveScreen_->identifier)
    return switchCapture(*sessionAdaptiveScreen_->identifier, session, std::nullopt);
  QPointer<HostDelegate> weak = this;
  std::weak_ptr<LiveSession> weakSession = session;
  adaptiveDisplay_->makeFittedDisplay(width, height, [weak, weakSession, width, height](auto made) {
    if (weak) {
      weak->adaptiveDisplayMade(width, height, weakSession, std::move(made));
    } else if (made) {
      made->owner->invalidate();  // no controller to use it: no orphan display stays behind
    }
  });
}

void HostDelegate::adaptiveDisplayMade(std::int64_t width, std::int64_t height,
                                       const std::weak_ptr<LiveSession>& weak,
                                       AdaptiveDisplayModel::FittedResult made) {
  const std::shared_ptr<LiveSession> session = weak.lock();
  if (!made) {
    if (session && session->isOfflineUSB())
      qCWarning(lcCableDisplay) << "The X server did not create the requested wired display.";
    if (session) session->rejectDisplayRequest(kNotCreated);
    return;
  }
  const std::vector<std::string> blocked = loadBlockedDisplays();
  // Checked again because time has passed: the session, the policy or the blocked list may have
  // changed while the display was made.
  const bool usable =
      isCurrent(session) &&
      (session->extendedDisplaySize() ? extendedDisplayAvailable() : adaptiveDisplay_->allowsDeviceFit()) &&
      made->screen.identifier && std::ranges::find(blocked, *made->screen.identifier) == blocked.end();
  if (!usable) {
    made->owner->invalidate();
    if (session) session->rejectDisplayRequest(kNoLongerAvailable);
    return;
  }

  // The old display stays, kept out of the lists, until the switch to the new one is decided.
  struct Old {
    std::shared_ptr<VirtualDisplay> owner;
    ListedDisplay screen;
    std::optional<session::AdaptiveDesktopSize> size;
  };
  std::optional<Old> old;
  // Example: a 1920×1080 fitted display replaced by a 1280×800 one; the first is retired only once
  // the switch to the second succeeds.
  if (sessionAdaptiveOwner_ && sessionAdaptiveScreen_) {
    old = Old{sessionAdaptiveOwner_, *sessionAdaptiveScreen_, sessionAdaptiveSize_};
    retiringAdaptiveIDs_.insert(old->screen.displayID);
  }
  const FittedDisplay fresh = *made;
  // Installed before the switch, so switchCapture's fitted-display check matches the new display
  // and makes it main.
  sessionAdaptiveOwner_ = fresh.owner;
  sessionAdaptiveScreen_ = fresh.screen;
  sessionAdaptiveSize_ = session::AdaptiveDesktopSize{width, height};
  session->setFittedDisplayID(*fresh.screen.identifier);

  QPointer<HostDelegate> self = this;
  std::optional<ListedDisplay> previousVirtual;
  if (old) previousVirtual = old->screen;
  // Captures copies of old and fresh, so their owners live until the outcome is known.
  switchCapture(*fresh.screen.identifier, session, previousVirtual, [self, weak, old, fresh](bool switched) {
    if (!self) return;
    HostDelegate& d = *self;
    const std::shared_ptr<LiveSession> current = weak.lock();
    const auto retireOld = [&] {
      if (!old) return;
      std::erase_if(d.displays_,
                    [&](const ListedDisplay& l) { return l.displayID == old->screen.displayID; });
      old->owner->invalidate();
      d.retiringAdaptiveIDs_.erase(old->screen.displayID);
    };
    if (!d.isCurrent(current)) return retireOld();  // the teardown takes the new display down
    // Switched: the old display is no longer needed and is taken down.
    if (switched) return retireOld();
    // Failed: the new display is taken down and removed from the list, and the old one becomes the
    // session's again.
    fresh.owner->invalidate();
    std::erase_if(d.displays_, [&](const ListedDisplay& l) { return l.displayID == fresh.screen.displayID; });
    // Only restored if no later fitted display has replaced this one meanwhile.
    if (d.sessionAdaptiveOwner_ == fresh.owner) {
      d.sessionAdaptiveOwner_ = old ? old->owner : nullptr;
      d.sessionAdaptiveScreen_ = old ? std::optional(old->screen) : std::nullopt;
      d.sessionAdaptiveSize_ = old ? old->size : std::nullopt;
    }
    current->setFittedDisplayID(old ? old->screen.identifier : std::nullopt);
    if (old) d.retiringAdaptiveIDs_.erase(old->screen.displayID);
    // The shareable list is sent again without the removed display, keeping the display and
    // geometry the session still has.
    const std::optional<session::DisplayGeometry> geometry = current->activeGeometry();
    if (d.selectedDisplay_ && d.selectedDisplay_->identifier && geometry) {
      const std::vector<ListedDisplay> listed =
          current->extendedDisplaySize() ? std::vector{*d.selectedDisplay_} : d.offeredDisplays();
      current->setShareableDisplays(makeShareableDisplays(listed, d.virtualDisplays()),
                                    *d.selectedDisplay_->identifier, *geometry);
    }
  });
}

}  // namespace varnex::app
