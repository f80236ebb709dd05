// The approval road: from the viewer's answer to a running capture, which the session coordinator then
// runs; and what the coordinator asks of the controller.

#include "app/host_delegate.h"

#include "app/app_log.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>

namespace varnex::app {
namespace {

}  // namespace

// One approval under way: its session (S), the display shared (D), and its wait.
struct HostDelegate::Approval {
  // A weak reference, so a pending approval never keeps a session alive; each step locks it and
  // checks that it is still the current one.
  std::weak_ptr<LiveSession> session;
  // Starts as the selected display and is replaced by the fitted screen when an extended-display
  // session gets one; beginSharing receives it as the approved display.
  ListedDisplay display;
  std::string answer;
  // Moved out exactly once, by finishApproval or approvalLookUp, so any later finish on the same
  // approval finds it empty and calls nothing.
  std::function<void(ApprovalResult)> done;
  int rounds = 0;  // control-channel rounds slept
  // Each control round assigns a new timer here, so the timer lives exactly as long as the
  // approval that `approvals_` holds.
  std::unique_ptr<session::Clock::Timer> timer;
};

// Takes the first listed display flagged main, or nothing when none is flagged.
std::optional<std::uint32_t> HostDelegate::mainDisplayID() const {
  const auto main = std::ranges::find_if(displays_, &ListedDisplay::main);
  return main == displays_.end() ? std::nullopt : std::optional(main->displayID);
}

// An empty optional compares unequal to every number, so with no main display now the result is
// true, even when `before` is 0 because there was none before either.
bool HostDelegate::mainDisplayChanged(std::uint32_t before) const { return mainDisplayID() != before; }

// Expects the route's data to be a string of the form "prefix:uid" and returns the text after the
// first colon, so "device:ABC" gives "ABC"; no selection, non-string data or no colon gives
// nothing.
std::optional<std::string> HostDelegate::selectedMicrophoneDeviceUID() const {
  if (c_.microphoneRoute->currentIndex() < 0) return std::nullopt;
  const QVariant data = c_.microphoneRoute->currentData();
  if (data.typeId() != QMetaType::QString) return std::nullopt;
  const QString key = data.toString();
  const qsizetype colon = key.indexOf(QLatin1Char(':'));
  if (colon < 0) return std::nullopt;
  return key.mid(colon + 1).toStdString();
}

// Asks the catalogue for a fresh listing and returns that listing's online entry with the same ID,
// with its current size; a failed listing gives nothing, and if the controller is gone `done` is
// never called.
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

// Refuses at once if the desktop is locked or no open session and selected display exist;
// otherwise the approval goes one of two ways, straight to the answer or first through a fitted
// virtual display.
void HostDelegate::completeApproval(std::string answer, std::function<void(ApprovalResult)> done) {
  if (availability_->locked()) return done(std::unexpected(ApprovalFailure::desktopLocked));
  if (!peer_ || !selectedDisplay_ || peer_->closed())
    return done(std::unexpected(ApprovalFailure::unavailable));
  auto approval = std::make_shared<Approval>();
  approval->session = peer_;
  approval->display = *selectedDisplay_;
  approval->answer = std::move(answer);
  approval->done = std::move(done);
  // This list holds the only strong reference shown; every asynchronous step captures a weak one,
  // so removing an entry drops any step still pending for it.
  approvals_.push_back(approval);

  const std::optional<session::AdaptiveDesktopSize> extended = peer_->extendedDisplaySize();
  // Without an extended-display size the session shares the selected display as it is.
  if (!extended) return approvalApplyAnswer(approval);
  if (!extendedDisplayAvailable())
    return finishApproval(approval, std::unexpected(ApprovalFailure::unavailable));
  // Recorded so the fitted display is refused if the main display changes while it is made; 0
  // stands for no main display.
  const std::uint32_t mainBefore = mainDisplayID().value_or(0);
  QPointer<HostDelegate> weak = this;
  std::weak_ptr<Approval> weakApproval = approval;
  adaptiveDisplay_->makeFittedDisplay(
      extended->width, extended->height,
      [weak, weakApproval, mainBefore](AdaptiveDisplayModel::FittedResult made) {
        const std::shared_ptr<Approval> current = weakApproval.lock();
        // If the controller or the approval is gone by now, the result is dropped and nothing else
        // runs.
        if (weak && current) weak->approvalFittedDisplay(current, mainBefore, std::move(made));
      });
}

// Keeps the new display only if the session is still current, extended displays are still allowed,
// the main display did not move, and the screen has an identifier that is not blocked; otherwise
// it is invalidated at once so it does not stay behind.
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
  // These three fields mark the screen as the session's own, read later by virtualDisplays,
  // offeredDisplays, sessionVirtualDisplayShowing and the close teardown.
  sessionAdaptiveOwner_ = made->owner;
  sessionAdaptiveScreen_ = screen;
  sessionAdaptiveSize_ = session->extendedDisplaySize();
  session->setFittedDisplayID(*screen.identifier);
  session->setCaptureResolution(nativeResolution(screen));
  // The selection must switch too, or beginSharing's check that the fresh display is the selected
  // one would refuse.
  selectedDisplay_ = screen;
  approval->display = screen;
  approvalApplyAnswer(approval);
}

// Hands the viewer's answer to the session; a refusal ends the approval as answerRefused, and a
// session replaced in the meantime ends it as unavailable.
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

// Waits for the control channel in rounds: the count goes up before each sleep and the timer ends
// the wait once it reaches kControlChannelRounds, so with a limit of 3 there are at most three
// sleeps, after which the look-up runs anyway.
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

// Time has passed since the answer, so the session and the lock state are checked again before the
// display is looked up afresh.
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
    // The callback is moved out and the entry removed before sharing begins, so beginSharing's
    // outcome goes straight to the viewer's callback and no later finish can fire it twice;
    // `current` keeps the approval alive meanwhile.
    std::function<void(ApprovalResult)> done = std::move(current->done);
    weak->approvals_.remove(current);
    weak->beginSharing(session, *fresh, current->display, std::move(done));
  });
}

// The entry is removed before `done` runs, so the callback already sees the approval gone.
void HostDelegate::finishApproval(const std::shared_ptr<Approval>& approval, ApprovalResult result) {
  std::function<void(ApprovalResult)> done = std::move(approval->done);
  approvals_.remove(approval);  // `approval` stays valid: the caller holds it
  if (done) done(result);
}

// Refuses if the selection moved to another display during the approval; the capture is sized from
// the fresh listing, not from the approved entry.
void HostDelegate::beginSharing(const std::shared_ptr<LiveSession>& session, const ListedDisplay& fresh,
                                const ListedDisplay& display, std::function<void(ApprovalResult)> done) {
  if (!isCurrent(session) || !selectedDisplay_ || selectedDisplay_->displayID != fresh.displayID)
    return done(std::unexpected(ApprovalFailure::unavailable));
  if (availability_->locked()) return done(std::unexpected(ApprovalFailure::desktopLocked));
  session->setCaptureResolution(nativeResolution(fresh));
  // Read before the capture is made, so the coordinator's timing includes making it.
  const double startTime = timers_->uptime();
  std::shared_ptr<SessionCapture> capture = session->makeCapture();
  if (!capture) return done(std::unexpected(ApprovalFailure::captureFailed));
  capture_ = capture;

  // Audio: the viewer's microphone, then the desktop's audio for the viewer only.
  QStringList messages;
  // The microphone is played only when the session both receives it and has an audio device; a
  // failure adds a message but does not stop sharing.
  if (session->canReceiveMicrophone() && session->hasAudioDevice()) {
    std::shared_ptr<MicrophoneOutput> output = services_.sessions->makeMicrophoneOutput(
        selectedMicrophoneDeviceUID(),
        selectedMicrophoneDestination() == session::RemoteMicrophoneDestination::macApps);
    if (!output) {
      messages << QStringLiteral(
          "The remote microphone output could not start. Check the selected device, then reconnect.");
    } else {
      microphoneOutput_ = output;
      // The handler holds only a weak reference, so once the last owner drops the output, incoming
      // samples are discarded.
      std::weak_ptr<MicrophoneOutput> player = output;
      session->setRemoteMicrophoneHandler([player](const std::int16_t* samples, std::size_t frames) {
        if (auto running = player.lock()) running->write(samples, frames);
      });
    }
  }
  if (session->sharesDesktopAudio() && c_.remoteOnlyAudio->isChecked()) {
    // Told whether a microphone output is running; either outcome only sets a message.
    if (capture->startRemoteOnlyAudio(microphoneOutput_ != nullptr)) {
      messages << QStringLiteral("Playback on this computer is paused while audio is shared.");
    } else {
      messages << QStringLiteral(
          "Remote-only audio could not start. Playback on this computer is still on. Check System Audio "
          "Recording permission, then reconnect.");
    }
  }
  // Messages are joined one per line, and the label is hidden when there are none.
  c_.audioRoutingStatus->setText(messages.join(QLatin1Char('\n')));
  c_.audioRoutingStatus->setVisible(!messages.isEmpty());

  // From here the coordinator runs the capture: frame rate, refresh rate, the first-frame watchdog.
  coordinator_ = runtime::SessionCoordinator::make(session, capture, *timers_, *this);
  if (!coordinator_->startCapture({.fresh = fresh,
                                   .display = display,
                                   .startTime = startTime,
                                   .virtualDisplay = sessionVirtualDisplayShowing(fresh.displayID)}))
    return done(std::unexpected(ApprovalFailure::captureFailed));
  if (!session->closed() && display.identifier) {
    // An extended-display session is offered just its own display; others get the shareable list.
    const std::vector<ListedDisplay> listed =
        session->extendedDisplaySize() ? std::vector<ListedDisplay>{display} : shareableDisplays_;
    // The first picture keeps the display's shape: the capped size scales both sides alike.
    if (const auto geometry = firstPublishedGeometry(session->activeGeometry(), display)) {
      session->setShareableDisplays(makeShareableDisplays(listed, virtualDisplays()), *display.identifier,
                                    *geometry);
    }
  }
  // The exchanged invitation and answer are used up once sharing starts.
  c_.invitation->setPlainText(QString());
  c_.answer->setPlainText(QString());
  // The first-frame watch begins only after the displays are published, and success is reported
  // last.
  coordinator_->watchFirstFrame();
  done({});
}

// Returns the session's own virtual display only when it is the one showing the given ID.
std::shared_ptr<VirtualDisplay> HostDelegate::sessionVirtualDisplayShowing(std::uint32_t displayID) const {
  if (sessionAdaptiveOwner_ && sessionAdaptiveScreen_ && sessionAdaptiveScreen_->displayID == displayID)
    return sessionAdaptiveOwner_;
  return nullptr;
}

bool HostDelegate::holdsSession(const std::shared_ptr<LiveSession>& session) const {
  return peer_ == session;
}

bool HostDelegate::holdsCapture(const std::shared_ptr<SessionCapture>& capture) const {
  return capture_ == capture;
}

bool HostDelegate::displaysChanging() const { return displayChanging_; }

// Answers false while a switch to another display is pending, even for the display still selected.
bool HostDelegate::showsDisplay(std::uint32_t displayID) const {
  return !switchingToDisplayID_ && selectedDisplay_ && selectedDisplay_->displayID == displayID;
}

void HostDelegate::lookUpDisplay(const ListedDisplay& display,
                                 std::function<void(std::optional<ListedDisplay>)> done) {
  onlineShareableDisplay(display, std::move(done));
}

}  // namespace varnex::app
