#include "runtime/wired_capture_recovery.h"

#include "session/stream_resolution.h"

#include <QLoggingCategory>

#include <algorithm>
#include <utility>

namespace varnex::runtime {
namespace {

// Every line of a recovery, why it waits or gives up as much as the restored picture, belongs with the
// cable's own lines.
Q_LOGGING_CATEGORY(cableDisplayLog, "app.orvanta.CableDisplay")

}  // namespace

// One recovery under way. It holds the session and the capture weakly and checks them after every wait;
// the controller's cancel marks it and drops it, so a wait that ends later finds nothing to do.
struct WiredCaptureRecovery::Job {
  std::weak_ptr<LiveSession> session;
  std::weak_ptr<SessionCapture> capture;
  std::string reason;                  // the capture's, for the session's close
  std::size_t delay = 0;               // the wait now used, in kDelays
  std::string identifier;              // the shared display's, when this restart began
  bool cancelled = false;              // the session's close ended the recovery
  bool failedWhileRestarting = false;  // a failure was reported while this recovery ran
  std::unique_ptr<session::Clock::Timer> timer;
};

WiredCaptureRecovery::WiredCaptureRecovery(session::Clock& clock, Host& host) : clock_(clock), host_(host) {}

WiredCaptureRecovery::~WiredCaptureRecovery() = default;

bool WiredCaptureRecovery::current(const std::shared_ptr<LiveSession>& session,
                                   const std::shared_ptr<SessionCapture>& capture) const {
  return session && capture && host_.holdsSession(session) && host_.holdsCapture(capture) &&
         !session->closed();
}

void WiredCaptureRecovery::captureDidFail(const std::shared_ptr<LiveSession>& session,
                                          const std::shared_ptr<SessionCapture>& capture,
                                          const std::string& reason) {
  if (!current(session, capture)) return;  // a capture or session the controller no longer shares
  if (!session->isOfflineUSB()) return session->close(reason);
  if (job_) {
    // The running recovery notices it once its restart returns.
    job_->failedWhileRestarting = true;
    return;
  }
  qCInfo(cableDisplayLog) << "the wired display's capture failed; restarting it in the same session";
  job_ = std::make_shared<Job>();
  job_->session = session;
  job_->capture = capture;
  job_->reason = reason;
  sleep(job_);
}

void WiredCaptureRecovery::cancel() {
  if (job_) {
    job_->cancelled = true;
    job_->timer.reset();
  }
  job_.reset();
  restarts_.clear();
}

void WiredCaptureRecovery::sleep(const std::shared_ptr<Job>& job) {
  // The continuous clock: a machine that slept meanwhile does not keep the viewer waiting longer.
  job->timer = clock_.after(session::ClockKind::continuous, kDelays[job->delay],
                            [this, weak = std::weak_ptr<Job>(job)] {
                              if (const std::shared_ptr<Job> running = weak.lock()) afterSleep(running);
                            });
}

const char* WiredCaptureRecovery::unshareable() const {
  if (!host_.screenCapturePermitted()) return "screen capture is not permitted";
  if (!host_.allowsExtension()) return "extended displays are not allowed";
  const std::optional<ListedDisplay> selected = host_.sharedDisplay();
  if (!selected) return "no display is shared";
  const std::optional<ListedDisplay> own = host_.sessionVirtualScreen();
  if (!own || own->displayID != selected->displayID) return "the shared display is not the session's own";
  if (!selected->identifier) return "the shared display has no identifier";
  if (host_.displayBlocked(*selected->identifier)) return "the shared display is blocked";
  return nullptr;
}

void WiredCaptureRecovery::afterSleep(const std::shared_ptr<Job>& job) {
  if (job->cancelled) return finish(job);
  if (!current(job->session.lock(), job->capture.lock())) return finish(job);
  if (host_.switchingDisplay()) return tryNextDelay(job, "a display switch is under way");
  if (const char* why = unshareable()) return giveUp(job, why);

  // A capture that keeps failing on its display is not restarted forever.
  const double now = clock_.uptime();
  std::erase_if(restarts_, [now](double at) { return now - at > kRestartWindowSeconds; });
  if (restarts_.size() >= kRestartsPerWindow) return giveUp(job, "it was restarted three times within 15 s");
  restarts_.push_back(now);

  const ListedDisplay selected = *host_.sharedDisplay();
  job->identifier = *selected.identifier;
  host_.lookUpDisplay(selected, [this, weak = std::weak_ptr<Job>(job)](std::optional<ListedDisplay> fresh) {
    if (const std::shared_ptr<Job> running = weak.lock()) afterLookUp(running, std::move(fresh));
  });
}

void WiredCaptureRecovery::afterLookUp(const std::shared_ptr<Job>& job, std::optional<ListedDisplay> fresh) {
  if (!fresh) {
    if (job->cancelled) return finish(job);
    return tryNextDelay(job, "the display is not listed");
  }
  if (job->cancelled) return giveUp(job, "the session closed");
  const std::shared_ptr<LiveSession> session = job->session.lock();
  const std::shared_ptr<SessionCapture> capture = job->capture.lock();
  // What the wait may have changed: the session, the shared display, the user's choices.
  const auto changed = [&]() -> const char* {
    if (!current(session, capture)) return "the session changed";
    const std::optional<ListedDisplay> selected = host_.sharedDisplay();
    if (!selected || selected->displayID != fresh->displayID) return "another display is shared now";
    if (!host_.allowsExtension()) return "extended displays are not allowed";
    if (!host_.screenCapturePermitted()) return "screen capture is not permitted";
    if (fresh->identifier != job->identifier) return "the display's identifier changed";
    if (host_.displayBlocked(job->identifier)) return "the shared display is blocked";
    return nullptr;
  };
  if (const char* why = changed()) return giveUp(job, why);

  const session::StreamResolution resolution =
      session::StreamResolution::evenSize(double(fresh->width), double(fresh->height));
  capture->stop();
  if (job->cancelled) return giveUp(job, "the session closed");
  if (const char* why = changed()) return giveUp(job, why);

  // A failure reported from here on is the new stream's: the restart then counts as failed.
  job->failedWhileRestarting = false;
  const auto started = capture->start(*fresh, resolution);
  if (job->cancelled) return finish(job);
  if (!started) return tryNextDelay(job, "the capture did not start");
  if (!current(session, capture)) return finish(job);
  if (job->failedWhileRestarting) return tryNextDelay(job, "the capture failed again as it restarted");

  host_.captureRestored(*fresh);
  session->setCaptureResolution(resolution);
  qCInfo(cableDisplayLog) << kRestoredText;
  finish(job);
}

void WiredCaptureRecovery::tryNextDelay(const std::shared_ptr<Job>& job, const char* why) {
  if (job->delay + 1 >= kDelays.size()) return giveUp(job, why);
  qCInfo(cableDisplayLog, "the wired display's capture is not back: %s; waiting again", why);
  ++job->delay;
  sleep(job);
}

void WiredCaptureRecovery::giveUp(const std::shared_ptr<Job>& job, const char* why) {
  if (!job->cancelled) {
    qCInfo(cableDisplayLog) << "the wired display's capture could not be restarted:" << why;
    const std::shared_ptr<LiveSession> session = job->session.lock();
    // The close reaches the controller's close handling, which cancels this job.
    if (session && host_.holdsSession(session) && !session->closed()) session->close(job->reason);
  }
  finish(job);
}

void WiredCaptureRecovery::finish(const std::shared_ptr<Job>& job) {
  job->timer.reset();
  // Only this job's own slot: a later recovery that took its place stays.
  if (job_ == job) job_.reset();
}

}  // namespace varnex::runtime
