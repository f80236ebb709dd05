#include "runtime/statistics_activities.h"

#include "rtc/transport_feedback.h"
#include "runtime/peer_session.h"
#include "runtime/session_awaitables.h"
#include "runtime/session_records.h"

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <stop_token>

namespace varnex::runtime {
namespace {

// A wait that a stop request ends at once: the loop's frame must not stay suspended on a timer or on a
// connection that will never answer once the session has closed. `start` begins the wait and is given
// the function that completes it; a completion after the stop is ignored.
template <class Result>
class StoppableWait {
 public:
  using Complete = std::function<void(Result)>;
  StoppableWait(std::stop_token stop, std::function<void(Complete)> start)
      : stop_(std::move(stop)), start_(std::move(start)) {}
  [[nodiscard]] bool await_ready() const noexcept { return stop_.stop_requested(); }
  void await_suspend(std::coroutine_handle<> handle) {
    auto state = state_;
    state->handle = handle;
    start_([state](Result result) {
      if (state->done) return;
      state->done = true;
      state->result.emplace(std::move(result));
      state->handle.resume();
    });
    if (state->done) return;
    stopped_ = std::make_unique<std::stop_callback<std::function<void()>>>(stop_, [state] {
      if (state->done) return;
      state->done = true;
      state->handle.resume();
    });
  }
  // None when the wait was stopped.
  std::optional<Result> await_resume() { return std::move(state_->result); }

 private:
  struct State {
    std::coroutine_handle<> handle;
    bool done = false;
    std::optional<Result> result;
  };
  std::stop_token stop_;
  std::function<void(Complete)> start_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  // Behind a pointer so that the awaiter can be moved before it suspends.
  std::unique_ptr<std::stop_callback<std::function<void()>>> stopped_;
};

QCoro::Task<> statisticsLoop(std::weak_ptr<PeerSession> weak, std::weak_ptr<StatisticsActivities> owner,
                             session::Clock* timers, std::stop_token stop) {
  for (;;) {
    rtc::PeerConnection* peer = nullptr;
    if (auto session = weak.lock();
        session && !stop.stop_requested() && !session->closed() && session->approved()) {
      peer = session->peer();
    }
    if (peer == nullptr) co_return;
    auto report = co_await StoppableWait<rtc::StatsReport>(
        stop, [peer](auto done) { peer->getStats(std::move(done)); });
    if (!report) co_return;
    {
      auto session = weak.lock();
      auto activities = owner.lock();
      if (!session || !activities || stop.stop_requested()) co_return;
      if (!activities->processStatistics(*session, *report)) co_return;
    }
    std::shared_ptr<session::Clock::Timer> timer;
    const auto slept = co_await StoppableWait<bool>(stop, [&timer, timers](auto done) {
      timer = timers->after(session::ClockKind::continuous, StatisticsActivities::kIntervalSeconds,
                            [done] { done(true); });
    });
    timer.reset();
    if (!slept) co_return;
  }
}

// The fraction of video packets the viewer's latest receiver report counted lost (webrtcbin's
// remote-inbound-rtp; the audio's is left out).
std::optional<double> videoFractionLost(const rtc::StatsReport& report) {
  for (const auto& object : report.objects) {
    if (object.type != "remote-inbound-rtp") continue;
    if (object.text("kind").value_or(object.text("mediaType").value_or("")) == "audio") continue;
    if (const auto lost = object.number("fractionLost"); lost && *lost >= 0 && *lost <= 1) return lost;
  }
  return std::nullopt;
}

bool selectedPairHasEstimate(const rtc::StatsReport& report) {
  for (const auto& object : report.objects) {
    if (object.type != "transport") continue;
    const auto pairID = object.text("selectedCandidatePairId");
    const auto* pair = pairID ? report.find(*pairID) : nullptr;
    return pair != nullptr && pair->number("availableOutgoingBitrate").has_value();
  }
  return false;
}

}  // namespace

void StatisticsActivities::startPerformanceTask(PeerSession& session, std::stop_token stop) {
  if (dependencies_.timers == nullptr) return;
  // Started and left running: it ends by itself when the session closes or goes.
  [](QCoro::Task<> task) -> QCoro::Task<> {
    co_await task;
  }(statisticsLoop(session.weak_from_this(), weak_from_this(), dependencies_.timers, std::move(stop)));
}

bool StatisticsActivities::processStatistics(PeerSession& session, const rtc::StatsReport& received) {
  if (session.closed() || !session.offer() || !session.videoTransceiver()) return false;
  rtc::StatsReport report = received;
  if (dependencies_.estimator) {
    if (const auto lost = videoFractionLost(report))
      dependencies_.estimator->onReceiverReport(session.uptime(), *lost);
  }
  // Our own estimate stands in for the library's missing one on the selected pair. The connection
  // writes its delay-based one where the viewer sends transport-wide feedback; without it, the loss half
  // fed above is the estimate.
  std::optional<double> estimate;
  if (dependencies_.availableOutgoingBitrate) {
    estimate = dependencies_.availableOutgoingBitrate();
  } else if (dependencies_.estimator && !selectedPairHasEstimate(report)) {
    estimate = dependencies_.estimator->estimate();
  }
  if (estimate) rtc::setAvailableOutgoingBitrate(report, *estimate);

  StatisticsInputs inputs;
  inputs.sessionID = session.id();
  inputs.control = session.offer()->control;
  inputs.usbDisplay = session.usbDisplay();
  inputs.usbRoute = &session.usbRoute();
  if (session.usbDisplay() && dependencies_.usbInterfaceAddresses) {
    inputs.usbInterfaceAddresses = dependencies_.usbInterfaceAddresses();
  }
  inputs.offlineUSB = session.isOfflineUSB();
  inputs.tunnelAddresses = session.tunnelAddresses();
  inputs.extendedDisplay = session.extendedDisplaySize().has_value();
  // A display fitted to the viewer is streamed at the viewer's own screen size, like an extended one.
  inputs.fittedDisplayActive = session.displays() && session.displays()->fittedDisplayActive();
  inputs.capturedFrames = session.observer()->capturedFrameCount();
  inputs.controlChannelReady = session.controlChannelReady();
  inputs.feedback = session.streamFeedback();
  inputs.feedbackTime = session.performance().feedbackTime();
  inputs.lastInteractiveInput = session.lastInteractiveInput();
  inputs.maximumCaptureFrameRate = session.maximumCaptureFrameRate;
  inputs.captureResolution = session.captureResolution();
  inputs.thermal =
      dependencies_.thermalState ? dependencies_.thermalState() : platform::ThermalState::nominal;
  inputs.now = session.uptime();
  inputs.wallNow = dependencies_.wallClock ? dependencies_.wallClock() : 0;

  const auto outcome = statistics_.process(report, inputs);
  session.bulkTransferDelaySeconds = outcome.bulkTransferDelay;
  if (outcome.routeLogLine) qCInfo(connectionRouteLog, "%s", outcome.routeLogLine->c_str());
  if (outcome.startupLogLine) qCInfo(connectionRouteLog, "%s", outcome.startupLogLine->c_str());
  if (outcome.qualitySample) {
    if (const auto cache = dependencies_.cacheHome ? dependencies_.cacheHome() : std::nullopt) {
      // Silent on failure: the next pass writes the whole list again.
      [[maybe_unused]] const bool written = writeQualitySamples(statistics_.qualitySamples(), *cache);
    }
  }

  const auto transceiver = session.videoTransceiver();
  const auto application = statistics_.apply(outcome.profile, [&](const rtc::SendParameters& parameters) {
    const auto written = transceiver->setSendParameters(parameters);
    if (!written) {
      // Not taken as applied: the next pass writes again.
      qCWarning(connectionRouteLog, "The video sender did not take its limits: %s",
                written.error().message.c_str());
    }
    return written.has_value();
  });
  if (application.changed) {
    session.setStreamProfile(outcome.profile);
    session.updateVideoResolution(outcome.profile);
    if (application.notifyOwner) session.observer()->onStreamProfile(outcome.profile);
  }
  return true;
}

void StatisticsActivities::recordNetworkUsage(PeerSession& session) {
  const auto sample = makeNetworkUsageSample(session.id(), session.usageAccountID,
                                             statistics_.usageStartedAt(), statistics_.relayUsage(),
                                             dependencies_.wallClock ? dependencies_.wallClock() : 0);
  if (!sample) return;
  const auto home = dependencies_.dataHome ? dependencies_.dataHome() : std::nullopt;
  if (!home) return;
  if (!writeNetworkUsage(*sample, *home)) {
    qCWarning(connectionRouteLog, "Could not save an opted-in usage sample.");
  }
}

}  // namespace varnex::runtime
