#pragma once

#include "session/timer_scheduler.h"

#include <cstddef>
#include <functional>
#include <map>
#include <utility>

namespace varnex::testing_support {

// A TimerScheduler on a clock that only moves when the test calls `advance`. Tasks run in order of
// their due time (then of scheduling), including tasks that other tasks schedule within the step.
class ManualScheduler final : public session::TimerScheduler {
 public:
  TimerId schedule(double delaySeconds, std::function<void()> task) override {
    const TimerId id = nextId_++;
    tasks_.emplace(id, Task{now_ + delaySeconds, std::move(task)});
    return id;
  }
  void cancel(TimerId id) override { tasks_.erase(id); }

  void advance(double seconds) {
    const double end = now_ + seconds;
    while (true) {
      auto due = tasks_.end();
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
        if (it->second.at <= end && (due == tasks_.end() || it->second.at < due->second.at)) due = it;
      if (due == tasks_.end()) break;
      now_ = due->second.at;
      auto task = std::move(due->second.run);
      tasks_.erase(due);
      task();
    }
    now_ = end;
  }

  [[nodiscard]] double now() const { return now_; }
  [[nodiscard]] std::size_t pendingCount() const { return tasks_.size(); }

 private:
  struct Task {
    double at;
    std::function<void()> run;
  };
  double now_ = 0;
  TimerId nextId_ = 1;
  std::map<TimerId, Task> tasks_;  // ordered by id, so equal due times run in scheduling order
};

}  // namespace varnex::testing_support
