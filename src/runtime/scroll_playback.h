#pragma once

#include "runtime/channel_session.h"
#include "runtime/input_sink.h"
#include "session/clock.h"
#include "session/input_message.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace varnex::runtime {

// Replays the steps of a viewer's trackpad gesture into the desktop with the spacing the viewer
// measured, on the host's own clock: a burst that arrives at once is spread out again, but no step is
// held more than 8 ms past its arrival, and no more than 12 steps wait (beyond that the queue is
// flushed at once, so a stalled clock never builds up lag).
//
// Owned by the performance channel of one session. Main thread only. The playback runs on the
// session's uptime timers; it checks the session's conditions and the input lease before every step
// and lets go of all held input when either no longer allows it.
class ScrollPlayback {
 public:
  static constexpr std::size_t kMaxWaitingSteps = 12;

  explicit ScrollPlayback(ChannelSession session);
  ~ScrollPlayback();
  ScrollPlayback(const ScrollPlayback&) = delete;
  ScrollPlayback& operator=(const ScrollPlayback&) = delete;

  // One step of a trackpad gesture from the control channel. `intervalMilliseconds` is the message's
  // scrollIntervalMilliseconds, `geometryRevision` the lease's revision the playback must still find.
  // A step handled at once passes on what the sink refuses; a queued step cannot fail here.
  [[nodiscard]] std::expected<void, InputFailure> schedule(const session::TrackpadScrollAction& action,
                                                           std::optional<double> intervalMilliseconds,
                                                           std::int64_t geometryRevision, double now);
  // Cancels the playback, forgets the waiting steps and restarts the pacing clock with the next step.
  void stop();

  [[nodiscard]] std::size_t waiting() const { return steps_.size(); }
  [[nodiscard]] bool playing() const { return playing_; }
  // When the next waiting step is due; nothing when none waits.
  [[nodiscard]] std::optional<double> nextDue() const;

 private:
  struct Step {
    double due = 0;
    session::TrackpadScrollAction action;
  };

  void start(std::int64_t geometryRevision);
  void play(std::int64_t geometryRevision);
  [[nodiscard]] bool mayPlay(std::int64_t geometryRevision, double now) const;
  void abandon();

  ChannelSession session_;
  session::TrackpadScrollClock clock_;
  std::vector<Step> steps_;
  bool playing_ = false;
  std::unique_ptr<session::Clock::Timer> wake_;
};

}  // namespace varnex::runtime
