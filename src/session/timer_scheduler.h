#pragma once

#include <cstdint>
#include <functional>

// The one-shot timers of the session library's time-driven values. The runtime implements it on its
// event loop; tests implement it with a clock they step by hand, so nothing in a test sleeps.
namespace varnex::session {

class TimerScheduler {
 public:
  using TimerId = std::uint64_t;

  virtual ~TimerScheduler() = default;

  // Runs `task` once, on the calling thread, after `delaySeconds` of the continuous (monotonic) clock.
  // A running task may schedule and cancel timers itself.
  virtual TimerId schedule(double delaySeconds, std::function<void()> task) = 0;
  // Drops a pending task; does nothing when it already ran or was cancelled.
  virtual void cancel(TimerId id) = 0;
};

}  // namespace varnex::session
