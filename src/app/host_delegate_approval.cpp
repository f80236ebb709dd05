// The approval road: from the viewer's answer to a running capture, the first-frame watchdog that
// restarts a capture that never delivered, and what the controller does when the capture fails or the
// session's stream profile changes.

#include "app/host_delegate.h"

#include "app/app_log.h"
#include "runtime/capture_sizing.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>

namespace varnex::app {
namespace {

session::StreamResolution nativeResolution(const ListedDisplay& display) {
  return session::StreamResolution::evenSize(double(display.width), double(display.height));
}

}  // namespace

// One approval under way: its session (S), the display shared (D), and its wait.
struct HostDelegate::Approval {
  std::weak_ptr<LiveSession> session;
  ListedDisplay display;
  std::string answer;
  std::function<void(ApprovalResult)> done;
  int rounds = 0;  // control-channel rounds slept
  std::unique_ptr<session::Clock::Timer> timer;
};

// The first-frame watchdog of one approval.
struct HostDelegate::Watchdog {
  std::weak_ptr<LiveSession> session;
  std::weak_ptr<SessionCapture> capture;
  ListedDisplay display;
  double startTime = 0;  // uptime, taken just before the capture was made
  session::StreamResolution resolution;
  std::unique_ptr<session::Clock::Timer> timer;
};

std::optional<std::uint32_t> HostDelegate::mainDisplayID() const {
  const auto main = std::ranges::find_if(displays_, &ListedDisplay::main);
  return main == displays_.end() ? std::nullopt : std::optional(main->displayID);
}

bool HostDelegate::mainDisplayChanged(std::uint32_t before) const { return mainDisplayID() != before; }

std::optional<std::string> HostDelegate::selectedMicrophoneDeviceUID() const {
  if (c_.microphoneRoute->currentIndex() < 0) return std::nullopt;
  const QVariant data = c_.microphoneRoute->currentData();
  if (data.typeId() != QMetaType::QString) return std::nullopt;
  const QString key = data.toString();
  const qsizetype colon = key.indexOf(QLatin1Char(':'));
  if (colon < 0) return std::nullopt;
  return key.mid(colon + 1).toStdString();
}

void HostDelegate::onlineShareableDisplay(const ListedDisplay& display,
                                          std::function<void(std::optional<ListedDisplay>)> done) {
  QPointer<HostDelegate> weak = this;
  services_.displays->listDisplays(
      [weak, id = display.displayID, done = std::move(done)](DisplayCatalogue::Listing listing) {
        if (!weak) return;
        if (!listing) return done(std::nullopt);
        const auto found = std::ranges::find_if(
            *listing, [id](const ListedDisplay& d) { return d.displayID == id && d.online; });
        done(found == listing->end() ? std::nullopt : std::optional(*found));
      });
}

void HostDelegate::completeApproval(std::string answer, std::function<void(ApprovalResult)> done) {
  if (availability_->locked()) return done(std::unexpected(ApprovalFailure::desktopLocked));
  if (!peer_ || !selectedDisplay_ || peer_->closed())
    return done(std::unexpected(ApprovalFailure::unavailable));
  auto approval = std::make_shared<Approval>();
  approval->session = peer_;
  approval->display = *selectedDisplay_;
  approval->answer = std::move(answer);
  approval->done = std::move(done);
  approvals_.push_back(approval);

  const std::optional<session::AdaptiveDesktopSize> extended = peer_->extendedDisplaySize();
  if (!extended) return approvalApplyAnswer(approval);
  if (!extendedDisplayAvailable())
    return finishApproval(approval, std::unexpected(ApprovalFailure::unavailable));
  const std::uint32_t mainBefore = mainDisplayID().value_or(0);
  QPointer<HostDelegate> weak = this;
  std::weak_ptr<Approval> weakApproval = approval;
  adaptiveDisplay_->makeFittedDisplay(
      extended->width, extended->height,
      [weak, weakApproval, mainBefore](AdaptiveDisplayModel::FittedResult made) {
        const std::shared_ptr<Approval> current = weakApproval.lock();
        if (weak && current) weak->approvalFittedDisplay(current, mainBefore, std::move(made));
      });
}

void HostDelegate::approvalFittedDisplay(const std::shared_ptr<Approval>& approval, std::uint32_t mainBefore,
                                         AdaptiveDisplayModel::FittedResult made) {
  if (!made) return finishApproval(approval, std::unexpected(ApprovalFailure::virtualDisplayFailed));
  const std::shared_ptr<LiveSession> session = approval->session.lock();
  const ListedDisplay& screen = made->screen;
  const std::vector<std::string> blocked = loadBlockedDisplays();
  const bool allowed = isCurrent(session) && extendedDisplayAvailable() && !mainDisplayChanged(mainBefore) &&
                       screen.identifier && std::ranges::find(blocked, *screen.identifier) == blocked.end();
  if (!allowed) {
    made->owner->invalidate();
    return finishApproval(approval, std::unexpected(ApprovalFailure::unavailable));
  }
  sessionAdaptiveOwner_ = made->owner;
  sessionAdaptiveScreen_ = screen;
  sessionAdaptiveSize_ = session->extendedDisplaySize();
  session->setFittedDisplayID(*screen.identifier);
  session->setCaptureResolution(nativeResolution(screen));
  selectedDisplay_ = screen;
  approval->display = screen;
  approvalApplyAnswer(approval);
}

void HostDelegate::approvalApplyAnswer(const std::shared_ptr<Approval>& approval) {
  const std::shared_ptr<LiveSession> session = approval->session.lock();
  if (!session) return finishApproval(approval, std::unexpected(ApprovalFailure::unavailable));
  QPointer<HostDelegate> weak = this;
  std::weak_ptr<Approval> weakApproval = approval;
  session->approve(approval->answer, [weak, weakApproval](LiveSession::StepResult applied) {
    const std::shared_ptr<Approval> current = weakApproval.lock();
    if (!weak || !current) return;
    if (!applied) return weak->finishApproval(current, std::unexpected(ApprovalFailure::answerRefused));
    if (!weak->isCurrent(current->session.lock()))
      return weak->finishApproval(current, std::unexpected(ApprovalFailure::unavailable));
    weak->availability_->wakeDisplays(true);
    weak->approvalControlRound(current);
  });
}

void HostDelegate::approvalControlRound(const std::shared_ptr<Approval>& approval) {
  const std::shared_ptr<LiveSession> session = approval->session.lock();
  if (!isCurrent(session)) return finishApproval(approval, std::unexpected(ApprovalFailure::unavailable));
  if (session->controlChannelReady()) return approvalLookUp(approval);
  ++approval->rounds;
  QPointer<HostDelegate> weak = this;
  std::weak_ptr<Approval> weakApproval = approval;
  // The timer lives in the approval, which the controller holds: neither outlives the controller.
  approval->timer = timers_->after(session::ClockKind::continuous, kControlChannelRoundSeconds, [weak, weakApproval] {
    const std::shared_ptr<Approval> current = weakApproval.lock();
    if (!weak || !current) return;
    // After the last round the road goes on whether or not the channel opened.
    if (current->rounds >= kControlChannelRounds) return weak->approvalLookUp(current);
    weak->approvalControlRound(current);
  });
}

void HostDelegate::approvalLookUp(const std::shared_ptr<Approval>& approval) {
  if (!isCurrent(approval->session.lock()))
    return finishApproval(approval, std::unexpected(ApprovalFailure::unavailable));
  if (availability_->locked())
    return finishApproval(approval, std::unexpected(ApprovalFailure::desktopLocked));
  QPointer<HostDelegate> weak = this;
  std::weak_ptr<Approval> weakApproval = approval;
  onlineShareableDisplay(approval->display, [weak, weakApproval](std::optional<ListedDisplay> fresh) {
    const std::shared_ptr<Approval> current = weakApproval.lock();
    if (!weak || !current) return;
    if (!fresh) return weak->finishApproval(current, std::unexpected(ApprovalFailure::unavailable));
    const std::shared_ptr<LiveSession> session = current->session.lock();
    std::function<void(ApprovalResult)> done = std::move(current->done);
    weak->approvals_.remove(current);
    weak->beginSharing(session, *fresh, current->display, std::move(done));
  });
}

void HostDelegate::finishApproval(const std::shared_ptr<Approval>& approval, ApprovalResult result) {
  std::function<void(ApprovalResult)> done = std::move(approval->done);
  approvals_.remove(approval);  // `approval` stays valid: the caller holds it
  if (done) done(result);
}

void HostDelegate::beginSharing(const std::shared_ptr<LiveSession>& session, const ListedDisplay& fresh,
                                const ListedDisplay& display, std::function<void(ApprovalResult)> done) {
  if (!isCurrent(session) || !selectedDisplay_ || selectedDisplay_->displayID != fresh.displayID)
    return done(std::unexpected(ApprovalFailure::unavailable));
  if (availability_->locked()) return done(std::unexpected(ApprovalFailure::desktopLocked));
  session->setCaptureResolution(nativeResolution(fresh));
  const double startTime = timers_->uptime();
  std::shared_ptr<SessionCapture> capture = session->makeCapture();
  if (!capture) return done(std::unexpected(ApprovalFailure::captureFailed));
  capture_ = capture;

  // Audio: the viewer's microphone, then the desktop's audio for the viewer only.
  QStringList messages;
  if (session->canReceiveMicrophone() && session->hasAudioDevice()) {
    std::shared_ptr<MicrophoneOutput> output = services_.sessions->makeMicrophoneOutput(
        selectedMicrophoneDeviceUID(),
        selectedMicrophoneDestination() == session::RemoteMicrophoneDestination::macApps);
    if (!output) {
      messages << QStringLiteral(
          "The remote microphone output could not start. Check the selected device, then reconnect.");
    } else {
      microphoneOutput_ = output;
      std::weak_ptr<MicrophoneOutput> player = output;
      session->setRemoteMicrophoneHandler([player](const std::int16_t* samples, std::size_t frames) {
        if (auto running = player.lock()) running->write(samples, frames);
      });
    }
  }
  if (session->sharesDesktopAudio() && c_.remoteOnlyAudio->isChecked()) {
    if (capture->startRemoteOnlyAudio(microphoneOutput_ != nullptr)) {
      messages << QStringLiteral("Mac playback is paused while audio is shared.");
    } else {
      messages << QStringLiteral(
          "Remote-only audio could not start. Mac playback is still on. Check System Audio Recording "
          "permission, then reconnect.");
    }
  }
  c_.audioRoutingStatus->setText(messages.join(QLatin1Char('\n')));
  c_.audioRoutingStatus->setVisible(!messages.isEmpty());

  QPointer<HostDelegate> weak = this;
  std::weak_ptr<SessionCapture> weakCapture = capture;
  std::weak_ptr<LiveSession> weakSession = session;
  session->capturedFrameCount = [weakCapture]() -> std::uint64_t {
    const auto c = weakCapture.lock();
    return c ? c->capturedFrameCount() : 0;
  };
  session->onCapturedCursorPreference = [weak, weakCapture](bool visible) {
    if (!weak) return;
    QTimer::singleShot(0, weak.data(), [weakCapture, visible] {
      if (const auto c = weakCapture.lock()) c->setCursorVisible(visible);
    });
  };
  session->setOnVideoResolution([weakCapture](const session::StreamResolution& resolution) {
    if (const auto c = weakCapture.lock()) c->setVideoResolution(resolution);
  });
  session->onRestoreReadingFrame = [weakCapture] {
    if (const auto c = weakCapture.lock()) c->restoreReadingFrame();
  };
  capture->setCursorVisible(session->capturedCursorVisible());

  // The frame-rate ceiling: the session's own virtual display's, else the display's refresh rate.
  std::shared_ptr<VirtualDisplay> virtualDisplay;
  std::int64_t ceiling = 0;
  if (sessionAdaptiveOwner_ && sessionAdaptiveScreen_ &&
      sessionAdaptiveScreen_->displayID == fresh.displayID) {
    virtualDisplay = sessionAdaptiveOwner_;
    ceiling = virtualDisplay->maximumFrameRate();
  } else {
    ceiling = runtime::preferredFrameRate(fresh.refreshRate);
  }
  session->setMaximumCaptureFrameRate(ceiling);
  std::weak_ptr<VirtualDisplay> weakVirtual = virtualDisplay;
  session->onStreamProfile = [weak, weakCapture, weakVirtual, weakSession](const session::StreamProfile& p) {
    if (weak) weak->streamProfileChanged(weakCapture, weakVirtual, weakSession, p);
  };
  capture->onFailure = [weak, weakSession, weakCapture](const std::string& reason) {
    if (weak) weak->captureDidFail(weakSession, weakCapture, reason);
  };

  const session::StreamResolution startResolution =
      session->captureResolution().value_or(nativeResolution(fresh));
  const std::optional<session::StreamProfile> profile = session->streamProfile();
  capture->setFrameRefresh(profile && profile->readingResolution);
  std::int64_t rate = std::min<std::int64_t>(session->maximumCaptureFrameRate(), profile ? profile->fps : 60);
  if (virtualDisplay && !virtualDisplay->setRefreshRate(rate <= 60 ? 60 : 120)) {
    session->setMaximumCaptureFrameRate(60);
    rate = std::min<std::int64_t>(rate, 60);
  }
  capture->reconfigure(rate, profile ? profile->capturePixelLimit : std::nullopt);
  if (!capture->start(fresh, startResolution)) return done(std::unexpected(ApprovalFailure::captureFailed));

  if (session->closed()) {
    capture->stop();
  } else {
    if (const std::optional<session::StreamProfile> now = session->streamProfile()) {
      capture->reconfigure(std::min(session->maximumCaptureFrameRate(), now->fps), now->capturePixelLimit);
    }
    if (display.identifier) {
      const std::vector<ListedDisplay> listed =
          session->extendedDisplaySize() ? std::vector<ListedDisplay>{display} : shareableDisplays_;
      // The first picture keeps the display's shape: the capped size scales both sides alike.
      if (const auto geometry = firstPublishedGeometry(session->activeGeometry(), display)) {
        session->setShareableDisplays(makeShareableDisplays(listed, virtualDisplays()), *display.identifier,
                                      *geometry);
      }
    }
  }
  c_.invitation->setPlainText(QString());
  c_.answer->setPlainText(QString());
  if (!session->closed()) {
    auto watchdog = std::make_shared<Watchdog>();
    watchdog->session = session;
    watchdog->capture = capture;
    watchdog->display = display;
    watchdog->startTime = startTime;
    watchdog->resolution = startResolution;
    watchdogs_.push_back(watchdog);
    std::weak_ptr<Watchdog> weakWatchdog = watchdog;
    watchdog->timer = timers_->after(session::ClockKind::continuous, kFirstFrameSeconds, [weak, weakWatchdog] {
      const std::shared_ptr<Watchdog> current = weakWatchdog.lock();
      if (weak && current) weak->watchFirstFrame(current);
    });
  }
  done({});
}

void HostDelegate::endWatchdog(const std::shared_ptr<Watchdog>& watchdog) { watchdogs_.remove(watchdog); }

void HostDelegate::watchFirstFrame(const std::shared_ptr<Watchdog>& watchdog) {
  const std::shared_ptr<LiveSession> session = watchdog->session.lock();
  const std::shared_ptr<SessionCapture> capture = watchdog->capture.lock();
  const bool stalled =
      session && capture && peer_ == session && capture_ == capture && session->controlChannelReady() &&
      !session->sentVideoFrames() && !switchingToDisplayID_ && !displayChanging_ && selectedDisplay_ &&
      selectedDisplay_->displayID == watchdog->display.displayID &&
      timers_->uptime() - watchdog->startTime < kSlowStartSeconds && capture->capturedFrameCount() == 0;
  if (!stalled) return endWatchdog(watchdog);
  qCInfo(lcHost) << "no frame within" << kFirstFrameSeconds << "s of sharing; restarting the capture once";
  capture->stop();
  if (peer_ != session || capture_ != capture || session->closed()) return endWatchdog(watchdog);
  if (switchingToDisplayID_ || !selectedDisplay_ ||
      selectedDisplay_->displayID != watchdog->display.displayID)
    return endWatchdog(watchdog);
  QPointer<HostDelegate> weak = this;
  std::weak_ptr<Watchdog> weakWatchdog = watchdog;
  onlineShareableDisplay(watchdog->display, [weak, weakWatchdog](std::optional<ListedDisplay> fresh) {
    const std::shared_ptr<Watchdog> current = weakWatchdog.lock();
    if (weak && current) weak->restartFirstFrameCapture(current, std::move(fresh));
  });
}

void HostDelegate::restartFirstFrameCapture(const std::shared_ptr<Watchdog>& watchdog,
                                            std::optional<ListedDisplay> fresh) {
  endWatchdog(watchdog);
  const std::shared_ptr<LiveSession> session = watchdog->session.lock();
  const std::shared_ptr<SessionCapture> capture = watchdog->capture.lock();
  const auto fail = [&] {
    if (session && peer_ == session && !session->closed()) session->close(kPreviewFailureText);
  };
  if (!fresh) return fail();
  if (!session || !capture || peer_ != session || capture_ != capture || session->closed()) return;
  if (switchingToDisplayID_ || !selectedDisplay_ || selectedDisplay_->displayID != fresh->displayID) return;
  if (!capture->start(*fresh, watchdog->resolution)) return fail();
  if (session->closed()) capture->stop();
}

void HostDelegate::captureDidFail(const std::weak_ptr<LiveSession>& weakSession,
                                  const std::weak_ptr<SessionCapture>& weakCapture,
                                  const std::string& reason) {
  const std::shared_ptr<LiveSession> session = weakSession.lock();
  const std::shared_ptr<SessionCapture> capture = weakCapture.lock();
  if (!session || !capture || peer_ != session || capture_ != capture || session->closed()) return;
  if (session->isOfflineUSB()) {
    // Restarting a cable session's capture in place needs its virtual display, which the cable road
    // makes; until that road exists a wired capture failure ends the session like any other.
    qCWarning(lcCableDisplay) << "wired capture failed; no recovery in this build";
  }
  session->close(reason);
}

void HostDelegate::streamProfileChanged(const std::weak_ptr<SessionCapture>& weakCapture,
                                        const std::weak_ptr<VirtualDisplay>& weakVirtual,
                                        const std::weak_ptr<LiveSession>& weakSession,
                                        const session::StreamProfile& profile) {
  if (const auto capture = weakCapture.lock())
    capture->setFrameRefresh(profile.readingResolution.has_value());
  // The rest runs after the session's report has returned.
  QTimer::singleShot(0, this, [weakCapture, weakVirtual, weakSession, profile] {
    std::int64_t rate = profile.fps;
    // Never above the session's ceiling: the display's refresh rate or the virtual display's maximum.
    if (const auto session = weakSession.lock()) rate = std::min(rate, session->maximumCaptureFrameRate());
    if (const auto display = weakVirtual.lock()) {
      if (!display->setRefreshRate(rate <= 60 ? 60 : 120)) {
        if (const auto session = weakSession.lock()) session->setMaximumCaptureFrameRate(60);
        rate = std::min<std::int64_t>(rate, 60);
      }
    }
    if (const auto capture = weakCapture.lock()) capture->reconfigure(rate, profile.capturePixelLimit);
  });
}

}  // namespace varnex::app
