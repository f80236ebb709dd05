// The session's input side: its control and performance channels, what the viewer's input changes in
// the session (bulk pacing, the reading-idle time, the pointer handoff), the captured cursor and the
// streamed video size.
#include "platform/linux/main_thread.h"
#include "platform/system_clock.h"
#include "runtime/data_channel_text.h"
#include "runtime/peer_session.h"
#include "runtime/peer_session_internal.h"

#include <algorithm>
#include <string>
#include <utility>

namespace varnex::runtime {
namespace {

}  // namespace

void PeerSession::makeInputChannels() {
  controlText_ = std::make_shared<DataChannelSlotText>(channel_);
  performanceText_ = std::make_shared<DataChannelSlotText>(performanceChannel_);
  // The channels are the session's own members, so they may hold the session plainly.
  const ChannelSession context{id_, timers_, *sink_, authority_, [this] { return inputConditions(); }};
  performance_ = std::make_unique<PerformanceChannel>(context, performanceText_);
  control_ = std::make_unique<ControlChannel>(context, controlText_, *performance_);

  control_->closeSession = [this](std::string_view reason) { close(std::string(reason)); };
  control_->onInput = [this](const session::InputAction& action) {
    report([&](auto& o) { o.onInput(action); });
  };
  control_->noteViewerPointer = [this](double now) { noteViewerPointer(now); };
  control_->noteInput = [this](double now, bool interactive) { noteInput(now, interactive); };
  // The channel, when it opens, is served by the registry; there is nothing else to do with it here.
  control_->openDisplayChannel = [this] {
    if (!openDisplayChannel() && !closed_ && peer_)
      qCWarning(connectionRouteLog, "The display channel could not be opened");
  };
  performance_->onInput = control_->onInput;
  performance_->noteViewerPointer = control_->noteViewerPointer;
  performance_->noteInput = control_->noteInput;
  performance_->capturedCursorVisible = [this] { return capturedCursorVisible(); };
  performance_->onCapturedCursorPreference = [this](bool visible) {
    report([&](auto& o) { o.onCapturedCursorPreference(visible); });
  };
  makeDisplayChannel();
  installWorkspaceRules();
}

InputConditions PeerSession::inputConditions() const {
  std::optional<std::int64_t> revision;
  if (activeGeometry_) {
    revision = activeGeometry_->revision;
  } else if (offer_) {
    revision = offer_->geometry.revision;
  }
  return {.closed = closed_,
          .approved = approved_,
          .transportInterrupted = transportInterrupted_,
          .displaySwitching = displaySwitching(),
          .choosingLocalFile = localFileSelectionGrant_.has_value(),
          .controlChannelOpen = channel_ && channel_->state() == rtc::DataChannelState::open,
          .displayRevision = revision};
}

void PeerSession::noteInput(double now, bool interactive) {
  lastInputForBulkPacing = now;
  if (!interactive) return;
  // The first input after a reading pause brings the interactive size back at once.
  const double previous = std::exchange(lastInteractiveInput_, now);
  if (now - previous >= session::kReadingDelaySeconds && streamProfile_ && streamProfile_->readingResolution)
    updateVideoResolution(*streamProfile_);
}

void PeerSession::sendDisplayList() {
  display_->sendDisplayList();
  if (environment_.channelHandlers) environment_.channelHandlers->sendDisplayList(*this);
}

// --- Captured cursor and pointer handoff ---

bool PeerSession::capturedCursorVisible() const {
  const auto& feedback = performance_->streamFeedback();
  return runtime::capturedCursorVisible(
      {.hasOffer = offer_.has_value(),
       .offerGrantsControl = offer_ && offer_->control,
       .macPointerActive = handoff_.macPointerActive(),
       .orderedCursorPreference = orderedCursorPreference_,
       .feedbackHidesCursor = feedback ? feedback->hideCapturedCursor : std::nullopt,
       .initialCursorPreference = initialCursorPreference_});
}

void PeerSession::applyCursorOrder(bool hideCapturedCursor, bool automaticHandoff) {
  if (!offer_ || !offer_->control) return;
  const bool before = capturedCursorVisible();
  orderedCursorPreference_ = hideCapturedCursor;
  // An extended display has no local mouse of its own to hand the pointer to.
  automaticPointerHandoff_ = automaticHandoff && !parameters_.extendedDisplaySize;
  updatePointerMonitors();
  const bool after = capturedCursorVisible();
  if (after != before) report([&](auto& o) { o.onCapturedCursorPreference(after); });
}

void PeerSession::updatePointerMonitors() {
  if (PointerHandoff::monitorsWanted(automaticPointerHandoff_, orderedCursorPreference_,
                                     approved_ && !closed_)) {
    if (pointerMonitor_ || !environment_.makePointerMonitor) return;
    auto monitor = environment_.makePointerMonitor();
    if (!monitor) return;
    // The monitor reads the desktop on its own thread; the session hears it on the main thread, if it
    // still exists then.
    auto started = monitor->start([weak = weak_from_this()](const platform::LocalPointerEvent& event) {
      platform::postToMainThread(
          weak, [uptime = event.uptime](PeerSession& session) { session.macPointerEvent(uptime); });
    });
    if (!started) {
      qCWarning(connectionRouteLog, "The desktop's mouse cannot be watched: %s",
                std::string(platform::describe(started.error())).c_str());
      return;
    }
    pointerMonitor_ = std::move(monitor);
    return;
  }
  if (pointerMonitor_) {
    pointerMonitor_->stop();
    pointerMonitor_.reset();
  }
  handoff_.monitorsRemoved();
}

void PeerSession::macPointerEvent(double eventUptime) {
  // An event that was already on its way when the monitor was removed no longer counts.
  if (!pointerMonitor_) return;
  const double now = timers_.uptime();
  // The monitor stamps its events with the machine's uptime; the session's clock may be another one.
  const double eventTime = eventUptime + (now - platform::systemClock()->uptime());
  const bool viewerHoldsLease = controlChannelReady() && authority_ && authority_->allowsControl() &&
                                !authority_->revoked() && authority_->deadline() > now;
  switch (handoff_.macPointerEvent(eventTime, viewerHoldsLease)) {
    case PointerHandoff::Report::macPointerTookOver:
      report([](auto& o) { o.onCapturedCursorPreference(true); });
      sendDisplayList();
      return;
    case PointerHandoff::Report::viewerTookBack:
    case PointerHandoff::Report::none:
      return;
  }
}

void PeerSession::noteViewerPointer(double now) {
  switch (handoff_.noteViewerPointer(now, automaticPointerHandoff_, orderedCursorPreference_)) {
    case PointerHandoff::Report::viewerTookBack:
      report([visible = capturedCursorVisible()](auto& o) { o.onCapturedCursorPreference(visible); });
      sendDisplayList();
      return;
    case PointerHandoff::Report::macPointerTookOver:
    case PointerHandoff::Report::none:
      return;
  }
}

// --- Streamed video size ---

void PeerSession::setCaptureResolution(std::optional<session::StreamResolution> resolution) {
  if (resolution == captureResolution_) return;
  captureResolution_ = std::move(resolution);
  if (!closed_ && streamProfile_) updateVideoResolution(*streamProfile_);
}

void PeerSession::updateVideoResolution(const session::StreamProfile& profile) {
  const double now = timers_.uptime();
  const auto decision =
      decideVideoResolution(profile, {.activeGeometry = activeGeometry_,
                                      .captureResolution = captureResolution_,
                                      .appliedVideoResolution = appliedVideoResolution_,
                                      .secondsSinceInteractiveInput = now - lastInteractiveInput_,
                                      .sessionLive = controlChannelReady() && !displaySwitching()});
  if (decision.scheduleReadingWait) startReadingResolutionTask();
  if (!decision.resolution) return;
  appliedVideoResolution_ = decision.resolution;
  report([&](auto& o) { o.onVideoResolution(*appliedVideoResolution_); });
  if (decision.restoreReadingFrame) report([](auto& o) { o.onRestoreReadingFrame(); });
}

void PeerSession::startReadingResolutionTask() {
  if (readingResolutionTask) return;
  readingResolutionTask.emplace();
  armReadingWait();
}

// Waits until the viewer has been idle for the reading delay, measured from the latest interactive
// input (later input pushes the wait on), then lets the reading size take over.
void PeerSession::armReadingWait() {
  const double remaining = lastInteractiveInput_ + session::kReadingDelaySeconds - timers_.uptime();
  readingWait_ = timers_.after(
      session::ClockKind::continuous,      std::max(remaining, 0.0), [weak = weak_from_this(), stop = readingResolutionTask->get_token()] {
        auto self = weak.lock();
        if (!self || stop.stop_requested()) return;
        if (self->lastInteractiveInput_ + session::kReadingDelaySeconds - self->timers_.uptime() > 0) {
          self->armReadingWait();
          return;
        }
        // Cleared first: the update below may need a new wait of its own.
        self->readingResolutionTask.reset();
        self->readingWait_.reset();  // this very timer; allowed from its own callback
        if (!self->closed_ && self->streamProfile_ && self->streamProfile_->readingResolution)
          self->updateVideoResolution(*self->streamProfile_);
      });
}

}  // namespace varnex::runtime
