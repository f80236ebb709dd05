#pragma once

#include "runtime/uptime_timers.h"
#include "session/timer_scheduler.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace varnex::runtime {

// The session library's one-shot timers (the relay candidate gate's fallback) on the runtime's uptime
// timers. Main thread only; pending timers are dropped with the scheduler.
class UptimeTimerScheduler final : public session::TimerScheduler {
 public:
  explicit UptimeTimerScheduler(UptimeTimers& timers) : timers_(timers) {}

  TimerId schedule(double delaySeconds, std::function<void()> task) override {
    const TimerId id = nextId_++;
    pending_[id] = timers_.after(delaySeconds, [this, id, task = std::move(task)] {
      // Forgotten before the task runs: the task may schedule or cancel timers itself.
      auto handle = std::exchange(pending_[id], nullptr);
      pending_.erase(id);
      task();
    });
    return id;
  }
  void cancel(TimerId id) override { pending_.erase(id); }

 private:
  UptimeTimers& timers_;
  TimerId nextId_ = 1;
  std::map<TimerId, std::unique_ptr<UptimeTimers::Handle>> pending_;
};

}  // namespace varnex::runtime
