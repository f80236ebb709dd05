/*
 * Ties one session's reports to its capture and keeps the capture's frame rate, size and display
 * in step with the session. `startCapture` wires the reports, sets the frame-rate ceiling, then
 * configures and starts the capture; `displaySwitched` redoes the ceiling and coupling after a
 * move; a new stream profile sets the reading-frame flag at once and applies its frame rate on a
 * later main-thread turn. `watchFirstFrame` arms a one-shot timer whose check stops a capture that
 * has shown no frame, asks the host for a fresh listing of the display and restarts on it, closing
 * the session when that fails. Callbacks reach the coordinator, session and capture only through
 * weak pointers, and each step asks the host whether they are still current.
 */
#include "runtime/session_coordinator.h"

#include "platform/linux/main_thread.h"
#include "runtime/capture_sizing.h"

#include <QLoggingCategory>

#include <algorithm>
#include <utility>

namespace varnex::runtime {
namespace {

// The first-frame restart is the host's story.
Q_LOGGING_CATEGORY(hostLog, "app.orvanta.Host")

// The virtual display's refresh rate that carries `rate` frames per second.
int refreshRateFor(std::int64_t rate) { return rate <= 60 ? 60 : 120; }

}  // namespace

std::shared_ptr<SessionCoordinator> SessionCoordinator::make(std::shared_ptr<LiveSession> session,
                                                             std::shared_ptr<SessionCapture> capture,
                                                             session::Clock& timers, Host& host) {
  // `Passkey` is private, so only `make` can construct one, and always inside a shared_ptr, which
  // `weak_from_this` relies on.
  return std::make_shared<SessionCoordinator>(Passkey{}, std::move(session), std::move(capture), timers,
                                              host);
}

SessionCoordinator::SessionCoordinator(Passkey, std::shared_ptr<LiveSession> session,
                                       std::shared_ptr<SessionCapture> capture, session::Clock& timers,
                                       Host& host)
    : session_(std::move(session)), capture_(std::move(capture)), timers_(timers), host_(host) {}

void SessionCoordinator::connectReports() {
  const auto session = session_.lock();
  const auto capture = capture_.lock();
  // With either one gone there is nothing to connect.
  if (!session || !capture) return;
  std::weak_ptr<SessionCapture> weakCapture = capture_;
  std::weak_ptr<SessionCoordinator> weak = weak_from_this();
  // Reports 0 once the capture is gone.
  session->capturedFrameCount = [weakCapture]() -> std::uint64_t {
    const auto c = weakCapture.lock();
    return c ? c->capturedFrameCount() : 0;
  };
  // Applied after the session's report has returned: the capture may restart its stream.
  session->onCapturedCursorPreference = [weak, weakCapture](bool visible) {
    // Posted through a weak pointer: dropped if the coordinator is gone by then.
    platform::postToMainThread(weak, [weakCapture, visible](SessionCoordinator&) {
      if (const auto c = weakCapture.lock()) c->setCursorVisible(visible);
    });
  };
  session->setOnVideoResolution([weakCapture](const session::StreamResolution& resolution) {
    if (const auto c = weakCapture.lock()) c->setVideoResolution(resolution);
  });
  session->onRestoreReadingFrame = [weakCapture] {
    if (const auto c = weakCapture.lock()) c->restoreReadingFrame();
  };
  // The current preference is applied once here, so the capture starts matching the session before
  // any report arrives.
  capture->setCursorVisible(session->capturedCursorVisible());
}

bool SessionCoordinator::startCapture(const Sharing& sharing) {
  const auto session = session_.lock();
  const auto capture = capture_.lock();
  if (!session || !capture) return false;
  connectReports();
  display_ = sharing.display;
  startTime_ = sharing.startTime;
  virtualDisplay_ = sharing.virtualDisplay;

  // The frame-rate ceiling: the session's own virtual display's, else the display's refresh rate.
  session->setMaximumCaptureFrameRate(sharing.virtualDisplay ? sharing.virtualDisplay->maximumFrameRate()
                                                             : preferredFrameRate(sharing.fresh.refreshRate));
  std::weak_ptr<SessionCoordinator> weak = weak_from_this();
  // Later profile changes reach the coordinator only while it lives.
  session->onStreamProfile = [weak](const session::StreamProfile& profile) {
    if (const auto self = weak.lock()) self->streamProfileChanged(profile);
  };
  capture->onFailure = [weak](const std::string& reason) {
    if (const auto self = weak.lock()) self->captureDidFail(reason);
  };

  // The session's requested size, or else the listed display's width and height through
  // `evenSize`; kept for restarts.
  resolution_ = session->captureResolution().value_or(
      session::StreamResolution::evenSize(double(sharing.fresh.width), double(sharing.fresh.height)));
  const std::optional<session::StreamProfile> profile = session->streamProfile();
  // The reading frame is on only when the profile carries a reading resolution.
  capture->setFrameRefresh(profile && profile->readingResolution);
  // Example: a ceiling of 120 and a profile of 90 fps give 90, which also sets a virtual display
  // to 120 Hz; with no profile yet the rate is at most 60.
  const std::int64_t rate = coupleRefreshRate(
      std::min<std::int64_t>(session->maximumCaptureFrameRate(), profile ? profile->fps : 60));
  capture->reconfigure(rate, profile ? profile->capturePixelLimit : std::nullopt);
  // On failure the reports stay connected; the caller is told by the false result.
  if (!capture->start(sharing.fresh, resolution_)) return false;

  if (session->closed()) {
    // The session closed while the capture started, so it is stopped again at once.
    capture->stop();
  } else if (const std::optional<session::StreamProfile> now = session->streamProfile()) {
    // The statistics loop may have chosen a profile while the capture started.
    capture->reconfigure(std::min(session->maximumCaptureFrameRate(), now->fps), now->capturePixelLimit);
  }
  return true;
}

void SessionCoordinator::displaySwitched(const ListedDisplay& display,
                                         std::shared_ptr<VirtualDisplay> virtualDisplay) {
  // Recorded before the session check, so the watchdog and coupling follow the new display even if
  // the session is gone.
  display_ = display;
  virtualDisplay_ = virtualDisplay;
  const auto session = session_.lock();
  if (!session) return;
  resolution_ = session->captureResolution().value_or(
      session::StreamResolution::evenSize(double(display.width), double(display.height)));
  session->setMaximumCaptureFrameRate(virtualDisplay ? virtualDisplay->maximumFrameRate()
                                                     : preferredFrameRate(display.refreshRate));
  // Without a virtual display the capture's rate is left as it is; only the ceiling changed.
  if (!virtualDisplay) return;
  // The virtual display's refresh rate carries the session's frame rate (60 or 120 Hz).
  const std::optional<session::StreamProfile> profile = session->streamProfile();
  const std::int64_t rate =
      coupleRefreshRate(std::min<std::int64_t>(session->maximumCaptureFrameRate(), profile ? profile->fps : 60));
  if (const auto capture = capture_.lock())
    capture->reconfigure(rate, profile ? profile->capturePixelLimit : std::nullopt);
}

std::int64_t SessionCoordinator::coupleRefreshRate(std::int64_t rate) {
  const auto display = virtualDisplay_.lock();
  // No virtual display, or it accepted the refresh rate: the rate passes unchanged.
  if (!display || display->setRefreshRate(refreshRateFor(rate))) return rate;
  // Refused: the session's ceiling drops to 60, so later profiles are capped too. Example: 120
  // requested and refused returns 60.
  if (const auto session = session_.lock()) session->setMaximumCaptureFrameRate(60);
  return std::min<std::int64_t>(rate, 60);
}

void SessionCoordinator::watchFirstFrame() {
  const auto session = session_.lock();
  if (!session || session->closed()) return;
  // One 5-second shot on the continuous clock; assigning a new timer replaces any earlier
  // watchdog.
  watchdog_ = timers_.after(session::ClockKind::continuous, kFirstFrameSeconds, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->checkFirstFrame();
  });
}

void SessionCoordinator::checkFirstFrame() {
  const std::shared_ptr<LiveSession> session = session_.lock();
  const std::shared_ptr<SessionCapture> capture = capture_.lock();
  // Every condition must hold: the pair is still current, the control channel is up, nothing was
  // sent or captured, the display is still shown and not changing, and sharing began less than 12
  // s of uptime ago, so a slow start is not restarted.
  const bool stalled = sharing(session, capture) && session->controlChannelReady() &&
                       !session->sentVideoFrames() && host_.showsDisplay(display_.displayID) &&
                       !host_.displaysChanging() && timers_.uptime() - startTime_ < kSlowStartSeconds &&
                       capture->capturedFrameCount() == 0;
  if (!stalled) return;
  qCInfo(hostLog) << "no frame within" << kFirstFrameSeconds << "s of sharing; restarting the capture once";
  // The checks are repeated after the stop before a restart is asked for.
  capture->stop();
  if (!sharing(session, capture) || session->closed()) return;
  if (!host_.showsDisplay(display_.displayID)) return;
  // The host answers later, possibly never; the coordinator must still exist to restart.
  host_.lookUpDisplay(display_, [weak = weak_from_this()](std::optional<ListedDisplay> fresh) {
    if (const auto self = weak.lock()) self->restartCapture(std::move(fresh));
  });
}

void SessionCoordinator::restartCapture(std::optional<ListedDisplay> fresh) {
  const std::shared_ptr<LiveSession> session = session_.lock();
  const std::shared_ptr<SessionCapture> capture = capture_.lock();
  // Closes the session only while it is still the controller's and open.
  const auto fail = [&] {
    if (session && host_.holdsSession(session) && !session->closed()) session->close(kPreviewFailureText);
  };
  // The display is offline or gone: the session cannot preview, so it closes.
  if (!fresh) return fail();
  // No longer current: return quietly, without closing anything.
  if (!sharing(session, capture) || session->closed()) return;
  if (!host_.showsDisplay(fresh->displayID)) return;
  // Restarts at the same size the first start used.
  if (!capture->start(*fresh, resolution_)) return fail();
  // The session closed during the restart, so the new capture is stopped.
  if (session->closed()) capture->stop();
}

void SessionCoordinator::captureDidFail(const std::string& reason) {
  const std::shared_ptr<LiveSession> session = session_.lock();
  const std::shared_ptr<SessionCapture> capture = capture_.lock();
  // The controller decides: it checks both are still its own, and may restart the capture in place.
  if (session && capture) host_.captureFailed(session, capture, reason);
}

void SessionCoordinator::streamProfileChanged(const session::StreamProfile& profile) {
  // The reading-frame flag is applied at once; the frame rate waits for the deferred step.
  if (const auto capture = capture_.lock()) capture->setFrameRefresh(profile.readingResolution.has_value());
  // The rest runs after the session's report has returned.
  platform::postToMainThread(weak_from_this(),
                             [profile](SessionCoordinator& self) { self.applyFrameRate(profile); });
}

void SessionCoordinator::applyFrameRate(const session::StreamProfile& profile) {
  std::int64_t rate = profile.fps;
  // Never above the session's ceiling: the display's refresh rate or the virtual display's maximum.
  if (const auto session = session_.lock()) rate = std::min(rate, session->maximumCaptureFrameRate());
  rate = coupleRefreshRate(rate);
  if (const auto capture = capture_.lock()) capture->reconfigure(rate, profile.capturePixelLimit);
}

}  // namespace varnex::runtime
