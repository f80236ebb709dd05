#pragma once

#include "runtime/uptime_timers.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace varnex::testing_support {

// Uptime that moves only when the test says so. `advance` fires the timers that fall due, in order of
// their due time, with the clock set to that time while each runs.
class SteppedUptimeTimers final : public runtime::UptimeTimers {
 public:
  [[nodiscard]] double uptime() const override { return now_; }

  [[nodiscard]] std::unique_ptr<Handle> after(double seconds, std::function<void()> fire) override {
    auto pending =
        std::make_shared<Pending>(Pending{now_ + std::max(seconds, 0.0), next_++, std::move(fire)});
    pending_.push_back(pending);
    return std::make_unique<PendingHandle>(pending);
  }

  void advance(double seconds) {
    const double end = now_ + seconds;
    for (;;) {
      std::erase_if(pending_, [](const auto& p) { return p->cancelled; });
      const auto due = std::ranges::min_element(pending_, [](const auto& a, const auto& b) {
        return a->due != b->due ? a->due < b->due : a->order < b->order;
      });
      if (due == pending_.end() || (*due)->due > end) break;
      auto pending = *due;
      pending_.erase(due);
      now_ = std::max(now_, pending->due);
      pending->cancelled = true;
      if (auto fire = std::exchange(pending->fire, nullptr)) fire();
    }
    now_ = end;
  }

  // Timers still waiting.
  [[nodiscard]] std::size_t waiting() {
    std::erase_if(pending_, [](const auto& p) { return p->cancelled; });
    return pending_.size();
  }

 private:
  struct Pending {
    double due;
    unsigned long order;
    std::function<void()> fire;
    bool cancelled = false;
  };
  struct PendingHandle final : Handle {
    explicit PendingHandle(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
    ~PendingHandle() override { pending->cancelled = true; }
    std::shared_ptr<Pending> pending;
  };

  double now_ = 1000;  // an uptime well past zero, as a real machine's is
  unsigned long next_ = 0;
  std::vector<std::shared_ptr<Pending>> pending_;
};

}  // namespace varnex::testing_support
