// The session's displays channel and the workspace rules of its control channel: the running
// applications for the viewer, the checks of an activation or a Dock request against what the viewer
// was shown, and the follow-up that moves the stream to the display an activated application lives on.
#include "runtime/data_channel_text.h"
#include "runtime/peer_session.h"
#include "runtime/peer_session_internal.h"
#include "session/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace varnex::runtime {
namespace {

// Seconds between the checks after an activation: 0.25 s, 0.65 s and 1.3 s after it.
constexpr std::array<double, 3> kActivationCheckDelays = {0.25, 0.40, 0.65};
// The viewer's running-applications requests are answered at most this often.
constexpr double kWorkspaceRefreshSpacing = 0.75;

}  // namespace

void PeerSession::makeDisplayChannel() {
  displayText_ = std::make_shared<DataChannelSlotText>(displayChannel_);
  const ChannelSession context{id_, timers_, *sink_, authority_, [this] { return inputConditions(); }};
  display_ = std::make_shared<DisplayChannel>(context, displayText_);
  DisplayChannel& d = *display_;
  // The session owns the channel, so its hooks may hold the session plainly.
  d.extendedDisplaySession = parameters_.extendedDisplaySize.has_value();
  d.onDisplayRequest = [this](const std::string& id) { report([&](auto& o) { o.onDisplayRequest(id); }); };
  d.onAdaptiveDisplayRequest = [this](const session::AdaptiveDesktopSize& size) {
    report([&](auto& o) { o.onAdaptiveDisplayRequest(size); });
  };
  d.takesAdaptiveDisplayRequests = [this] { return observer()->takesAdaptiveDisplayRequests(); };
  d.extendedDisplayAvailable = [this] { return observer()->extendedDisplayAvailable(); };
  d.onCursorPreference = [this](bool hide, bool handoff) { applyCursorOrder(hide, handoff); };
  d.automaticPointerHandoff = [this] { return automaticPointerHandoff_; };
  d.macPointerActive = [this] { return handoff_.macPointerActive(); };
  d.offerAllowsControl = [this] { return offer_ && offer_->control; };
  d.freezeInput = [this] {
    stopScrollPlayback();
    control_->clearTextFocusRequest();
  };
  d.onActiveGeometry = [this](const session::DisplayGeometry& geometry) {
    const bool changed = activeGeometry_ != geometry;
    activeGeometry_ = geometry;
    // Another display (or size) is streamed: the streamed size follows it.
    if (changed && !closed_ && streamProfile_) updateVideoResolution(*streamProfile_);
  };
  d.revealPendingDock = [this](std::uint64_t sequence) {
    if (!sink_->handle(session::ShowDockAction{})) {
      if (!sendControl(session::MacControlReply::makeIssue(
              id_, sequence, session::MacControlIssue::dockDisplayUnavailable))) {
        // The viewer hears nothing more of this Dock request; it may ask again.
      }
    }
  };
}

void PeerSession::installWorkspaceRules() {
  control_->requestRunningApplications = [this](double now) { requestRunningApplications(now); };
  control_->checkWorkspaceAction = [this](const session::InputAction& action, std::uint64_t sequence,
                                          double now) { return checkWorkspaceAction(action, sequence, now); };
  control_->applicationActivated = [this](const std::string& bundleIdentifier, std::uint64_t sequence,
                                          double) { applicationActivated(bundleIdentifier, sequence); };
}

void PeerSession::requestRunningApplications(double now) {
  if (!authority_ || !authority_->allowsControl() || transportInterrupted_ || localFileSelectionGrant_)
    return;
  if (now - lastWorkspaceRefresh_ < kWorkspaceRefreshSpacing) return;
  const std::shared_ptr<PeerSessionObserver> owner = observer_.lock();
  if (!owner) return;  // nobody provides the running applications
  lastWorkspaceRefresh_ = now;
  std::vector<session::RunningMacApplication> applications = owner->workspaceApplications();
  std::set<std::string> ids;
  for (const session::RunningMacApplication& running : applications) ids.insert(running.application.id);
  // Only a list that reached the viewer decides what it may activate.
  if (sendControl(session::MacControlReply::makeRunningApplications(id_, std::move(applications))))
    workspaceApplicationIDs_ = std::move(ids);
}

std::expected<WorkspaceDecision, session::MacControlIssue> PeerSession::checkWorkspaceAction(
    const session::InputAction& action, std::uint64_t sequence, double /*now*/) {
  if (const auto* activation = std::get_if<session::ActivateApplicationAction>(&action)) {
    if (!workspaceApplicationIDs_.contains(activation->bundleIdentifier))
      return std::unexpected(session::MacControlIssue::applicationUnavailable);
    return WorkspaceDecision::proceed;
  }
  // The Dock.
  const std::optional<std::string> dock = observer()->workspaceDockDisplay();
  if (!dock || !display_->isShareable(session::lowercased(*dock)))
    return std::unexpected(session::MacControlIssue::dockDisplayUnavailable);
  const std::string dockID = session::lowercased(*dock);
  workspaceActivationSequence_ = sequence;
  if (display_->activeDisplayID() == dockID) return WorkspaceDecision::proceed;
  display_->setPendingDock(dockID, sequence);
  display_->beginDisplaySwitch(dockID);
  return WorkspaceDecision::handled;
}

void PeerSession::applicationActivated(const std::string& bundleIdentifier, std::uint64_t sequence) {
  workspaceActivationSequence_ = sequence;
  if (!authority_) return;
  armActivationCheck({.bundleIdentifier = bundleIdentifier,
                      .activation = sequence,
                      .displayRequest = display_->displayRequestSequence(),
                      .revision = authority_->geometryRevision(),
                      .check = 0});
}

void PeerSession::armActivationCheck(ActivationFollowUp followUp) {
  const double delay = kActivationCheckDelays[std::size_t(followUp.check)];
  activationCheck_ = timers_.after(session::ClockKind::uptime, delay, [weak = weak_from_this(), followUp]() mutable {
    const std::shared_ptr<PeerSession> self = weak.lock();
    if (!self) return;
    if (self->checkActivation(followUp)) return;
    if (++followUp.check >= int(kActivationCheckDelays.size())) return;
    self->armActivationCheck(std::move(followUp));  // replaces this very timer; allowed from its callback
  });
}

bool PeerSession::checkActivation(const ActivationFollowUp& f) {
  if (closed_ || transportInterrupted_ || displaySwitching() || localFileSelectionGrant_) return true;
  // A newer activation, Dock request or display request took over.
  if (workspaceActivationSequence_ != f.activation || display_->displayRequestSequence() != f.displayRequest)
    return true;
  const double now = timers_.uptime();
  if (!authority_ || authority_->geometryRevision() != f.revision || !authority_->allowsControl() ||
      authority_->revoked() || !std::isfinite(now) || !(now < authority_->deadline()))
    return true;
  const std::optional<session::MacApplication> front = sink_->frontmostApplication();
  if (!front || front->id != f.bundleIdentifier) return false;  // not in front yet: look again later
  const std::vector<session::RunningMacApplication> running = observer()->workspaceApplications();
  const auto found = std::ranges::find_if(running, [&](const session::RunningMacApplication& r) {
    return r.application.id == f.bundleIdentifier;
  });
  if (found == running.end() || !found->displayID) return false;
  const std::string target = session::lowercased(*found->displayID);
  if (display_->activeDisplayID() == target) return true;
  if (display_->isShareable(target)) display_->beginDisplaySwitch(target);
  return true;
}

}  // namespace varnex::runtime
