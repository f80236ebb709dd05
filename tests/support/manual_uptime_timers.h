/*
 * Keeps a hand-stepped clock and a map of pending callbacks keyed by rising ids. `after` stores a
 * deadline of now plus the delay and returns a handle whose destruction cancels that entry, but
 * only while the owner's shared flag lives. `advance` repeatedly fires the earliest deadline
 * within the target, then sets the clock to the target.
 */
#pragma once

#include "runtime/uptime_timers.h"

#include <algorithm>
#include <map>
#include <memory>

// Uptime timers that move only when the test says so: `advance` fires, in order, every timer that falls
// due. Lets tests check 15 s and 120 s time-outs without sleeping.
namespace varnex::testing_support {

class ManualUptimeTimers final : public runtime::UptimeTimers {
 public:
  [[nodiscard]] double uptime() const override { return now_; }

  [[nodiscard]] std::unique_ptr<Handle> after(double seconds, std::function<void()> fire) override {
    const auto id = next_++;
    timers_[id] = Entry{now_ + seconds, std::move(fire)};
    return std::make_unique<ManualHandle>(this, id, alive_);
  }

  void advance(double seconds) {
    const double target = now_ + seconds;
    while (true) {
      // On equal deadlines min_element keeps the first, the lowest id, so ties fire in the order
      // they were scheduled.
      auto due = std::min_element(timers_.begin(), timers_.end(),
                                  [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      if (due == timers_.end() || due->second.at > target) break;
      // A deadline already past, as from after(-1), leaves the clock where it is instead of moving
      // it back.
      now_ = std::max(now_, due->second.at);
      // Erased before the call so the callback may add or cancel timers; its handle's later erase
      // then finds nothing.
      auto fire = std::move(due->second.fire);
      timers_.erase(due);
      fire();
    }
    now_ = target;
  }

  [[nodiscard]] std::size_t scheduled() const { return timers_.size(); }

 private:
  struct Entry {
    double at = 0;
    std::function<void()> fire;
  };
  class ManualHandle final : public Handle {
   public:
    ManualHandle(ManualUptimeTimers* owner, std::uint64_t id, std::weak_ptr<bool> alive)
        : owner_(owner), id_(id), alive_(std::move(alive)) {}
    ~ManualHandle() override {
      if (!alive_.expired()) owner_->timers_.erase(id_);
    }

   private:
    ManualUptimeTimers* owner_;
    std::uint64_t id_;
    std::weak_ptr<bool> alive_;
  };

  double now_ = 100;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> timers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace varnex::testing_support
