/*
 * Replays trackpad steps with the pacing clock's due times. A began or cancelled step resets
 * everything and goes straight to the sink. A changed step either goes out at once or queues. An
 * ended step, or a full queue, flushes whatever waits. `start` arms an uptime timer; `play` sends
 * every due step, re-arms for the next one, and abandons the gesture when the session or lease
 * forbids it or the sink refuses.
 */
#include "runtime/scroll_playback.h"

#include <cmath>
#include <utility>

namespace varnex::runtime {

using session::TrackpadScrollPhase;

ScrollPlayback::ScrollPlayback(ChannelSession session) : session_(std::move(session)) {}

ScrollPlayback::~ScrollPlayback() = default;

std::optional<double> ScrollPlayback::nextDue() const {
  if (steps_.empty()) return std::nullopt;
  return steps_.front().due;
}

std::expected<void, InputFailure> ScrollPlayback::schedule(const session::TrackpadScrollAction& action,
                                                           std::optional<double> intervalMilliseconds,
                                                           std::int64_t geometryRevision, double now) {
  switch (action.phase) {
    case TrackpadScrollPhase::began:
      stop();
      (void)clock_.schedule(std::nullopt, now);  // the gesture's pacing starts here
      return session_.sink.handle(action);
    case TrackpadScrollPhase::cancelled:
      stop();
      return session_.sink.handle(action);
    case TrackpadScrollPhase::changed:
      if (steps_.size() < kMaxWaitingSteps) {
        const double due = clock_.schedule(intervalMilliseconds, now);
        // A step that is due now and has nothing queued ahead goes out directly; once anything
        // waits, later steps queue too, so their order is kept.
        if (steps_.empty() && !(due > now)) return session_.sink.handle(action);
        steps_.push_back({due, action});
        // While playing, `play` re-arms itself, so only the first queued step needs to arm the
        // timer.
        if (!playing_) start(geometryRevision);
        return {};
      }
      break;
    case TrackpadScrollPhase::ended:
      break;
  }
  // The gesture ends, or the queue is full: everything waiting goes at once, in order, then this step.
  auto taken = std::exchange(steps_, {});
  stop();
  for (const auto& step : taken) {
    // The first refusal ends the flush: later steps and the current action are not sent.
    if (auto handled = session_.sink.handle(step.action); !handled) return handled;
  }
  return session_.sink.handle(action);
}

void ScrollPlayback::stop() {
  wake_.reset();
  playing_ = false;
  steps_.clear();  // keeps the storage for the next gesture
  clock_.last.reset();
}

void ScrollPlayback::start(std::int64_t geometryRevision) {
  playing_ = true;
  // A due time already past gives a negative wait, which is clamped to zero so the timer fires at
  // once.
  const double wait = steps_.front().due - session_.timers.uptime();
  wake_ = session_.timers.after(session::ClockKind::uptime, std::max(wait, 0.0), [this, geometryRevision] { play(geometryRevision); });
}

void ScrollPlayback::play(std::int64_t geometryRevision) {
  for (;;) {
    if (steps_.empty()) {
      playing_ = false;
      wake_.reset();
      return;
    }
    const double now = session_.timers.uptime();
    // Not due yet: wait exactly the remaining gap, then resume here.
    if (steps_.front().due > now) {
      wake_ = session_.timers.after(session::ClockKind::uptime, steps_.front().due - now,
                                    [this, geometryRevision] { play(geometryRevision); });
      return;
    }
    // Checked before every step with the same `now`, so a lease that expired or changed revision
    // mid-gesture stops the replay.
    if (!mayPlay(geometryRevision, now)) {
      abandon();
      return;
    }
    const auto action = steps_.front().action;
    // At most 12 steps wait, so erasing from the front moves only a few entries.
    steps_.erase(steps_.begin());
    if (!session_.sink.handle(action)) {
      abandon();
      return;
    }
  }
}

bool ScrollPlayback::mayPlay(std::int64_t geometryRevision, double now) const {
  const auto state = session_.state();
  if (state.closed || !state.approved || state.displaySwitching || state.transportInterrupted ||
      state.choosingLocalFile)
    return false;
  const auto& authority = session_.authority;
  return authority && authority->geometryRevision() == geometryRevision && authority->allowsControl() &&
         !authority->revoked() && std::isfinite(now) && now < authority->deadline();
}

// The session or the lease no longer allows the gesture: nothing of it may stay pressed or running.
void ScrollPlayback::abandon() {
  stop();
  session_.sink.releaseAll();
}

}  // namespace varnex::runtime
