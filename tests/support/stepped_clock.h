#pragma once

#include "session/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace varnex::testing_support {

// The one test clock: time moves only when the test moves it, so no test sleeps for a deadline.
//
// `advance` moves all three kinds together and fires, in order of due time (then of starting), every
// timer that falls due, with the clock set to that time while each runs; timers that a callback starts
// within the step fire in the same step when they fall due. `suspend` plays a machine sleep: the
// continuous and wall clocks move, uptime does not.
//
// A worker thread that paces itself with `sleepUntil` (the audio pump) is stepped with the `...Sleeper`
// calls, which wait until the worker sleeps again, so every step a test causes has finished before it
// looks. Readings are safe on any thread; timers are for the test's (main) thread.
class SteppedClock final : public session::Clock {
 public:
  static constexpr std::int64_t kSecond = 1'000'000'000;

  // Starts well past zero, as a real machine's uptime is; the continuous clock is ahead by an earlier
  // sleep, and the wall clock reads a day in 2027.
  explicit SteppedClock(double uptimeSeconds = 1000)
      : now_{toNanoseconds(uptimeSeconds), toNanoseconds(uptimeSeconds) + 250 * kSecond,
             1'800'000'000 * kSecond} {}
  // For worker-thread tests that count in nanoseconds.
  struct UptimeNanoseconds {
    std::uint64_t value;
  };
  explicit SteppedClock(UptimeNanoseconds uptime) : SteppedClock() {
    now_[1] += static_cast<std::int64_t>(uptime.value) - now_[0];
    now_[0] = static_cast<std::int64_t>(uptime.value);
  }

  [[nodiscard]] std::int64_t nanoseconds(session::ClockKind kind) const override {
    std::lock_guard guard(mutex_);
    return now_[index(kind)];
  }

  [[nodiscard]] std::unique_ptr<Timer> after(session::ClockKind kind, double seconds,
                                             std::function<void()> fire) override {
    std::lock_guard guard(mutex_);
    auto pending = std::make_shared<Pending>(
        Pending{kind, now_[index(kind)] + toNanoseconds(std::max(seconds, 0.0)), next_++, std::move(fire)});
    pending_.push_back(pending);
    return std::make_unique<PendingTimer>(pending);
  }

  // Moves every clock `seconds` forward, firing the timers that fall due on the way.
  void advance(double seconds) { step(toNanoseconds(seconds), /*uptimeMoves=*/true); }
  // A machine sleep of `seconds`: uptime stands still; continuous timers due by the wake fire then.
  void suspend(double seconds) { step(toNanoseconds(seconds), /*uptimeMoves=*/false); }
  // A busy main thread: every clock moves `seconds` first, then the timers that fell due fire, late.
  void advanceLate(double seconds) {
    {
      std::lock_guard guard(mutex_);
      move(toNanoseconds(seconds), /*uptimeMoves=*/true);
    }
    step(0, /*uptimeMoves=*/true);
  }

  // Timers still waiting.
  [[nodiscard]] std::size_t waiting() {
    std::lock_guard guard(mutex_);
    std::erase_if(pending_, [](const auto& p) { return p->cancelled; });
    return pending_.size();
  }

  void sleepUntil(std::int64_t deadline) override {
    std::unique_lock lock(mutex_);
    deadlines_.push_back(deadline);
    sleeping_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || now_[0] >= deadline; });
    sleeping_ = false;
  }

  [[nodiscard]] std::uint64_t uptimeNanoseconds() const {
    return static_cast<std::uint64_t>(nanoseconds(session::ClockKind::uptime));
  }
  // Moves every clock so that uptime reads `uptime` (nanoseconds) and waits (up to a bound, so a broken
  // worker fails the test rather than hanging it) until the worker sleeps towards a later deadline.
  // Moves no main-thread timer.
  [[nodiscard]] bool advanceSleeperTo(std::uint64_t uptime) {
    std::unique_lock lock(mutex_);
    const std::int64_t delta = static_cast<std::int64_t>(uptime) - now_[0];
    for (auto& now : now_) now += delta;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return sleeping_ && !deadlines_.empty() && deadlines_.back() > now_[0]; });
  }
  [[nodiscard]] bool advanceSleeperBy(std::uint64_t nanoseconds) {
    return advanceSleeperTo(uptimeNanoseconds() + nanoseconds);
  }
  // Waits for the worker's first sleep (it runs its first step at once when it starts).
  [[nodiscard]] bool waitForSleeper() { return advanceSleeperTo(uptimeNanoseconds()); }
  // Lets every sleep return at once, now and from now on (for tearing the worker down).
  void releaseSleepers() {
    std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Every deadline a worker slept towards, in order.
  [[nodiscard]] std::vector<std::uint64_t> sleepDeadlines() const {
    std::lock_guard guard(mutex_);
    return {deadlines_.begin(), deadlines_.end()};
  }

 private:
  struct Pending {
    session::ClockKind kind;
    std::int64_t due;
    std::uint64_t order;
    std::function<void()> fire;
    bool cancelled = false;
  };
  struct PendingTimer final : Timer {
    explicit PendingTimer(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
    ~PendingTimer() override { pending->cancelled = true; }
    std::shared_ptr<Pending> pending;
  };

  static std::int64_t toNanoseconds(double seconds) { return std::llround(seconds * 1e9); }
  static std::size_t index(session::ClockKind kind) {
    switch (kind) {
      case session::ClockKind::uptime:
        return 0;
      case session::ClockKind::continuous:
        return 1;
      case session::ClockKind::wall:
        return 2;
    }
    return 0;
  }

  void step(std::int64_t total, bool uptimeMoves) {
    std::unique_lock lock(mutex_);
    std::int64_t moved = 0;
    for (;;) {
      std::erase_if(pending_, [](const auto& p) { return p->cancelled; });
      // How far each timer is from due, on its own clock; uptime timers stand still during a suspend.
      const auto wait = [&](const Pending& p) -> std::int64_t {
        if (!uptimeMoves && p.kind == session::ClockKind::uptime) return p.due > now_[0] ? total + 1 : 0;
        return std::max<std::int64_t>(p.due - now_[index(p.kind)], 0);
      };
      const auto due = std::ranges::min_element(pending_, [&](const auto& a, const auto& b) {
        const auto wa = wait(*a), wb = wait(*b);
        return wa != wb ? wa < wb : a->order < b->order;
      });
      if (due == pending_.end() || moved + wait(**due) > total) break;
      const std::int64_t delta = wait(**due);
      move(delta, uptimeMoves);
      moved += delta;
      auto pending = *due;
      pending_.erase(due);
      pending->cancelled = true;
      auto fire = std::exchange(pending->fire, nullptr);
      lock.unlock();
      if (fire) fire();
      lock.lock();
    }
    move(total - moved, uptimeMoves);
    changed_.notify_all();
  }
  void move(std::int64_t delta, bool uptimeMoves) {
    if (uptimeMoves) now_[0] += delta;
    now_[1] += delta;
    now_[2] += delta;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t now_[3];  // uptime, continuous, wall
  std::uint64_t next_ = 0;
  std::vector<std::shared_ptr<Pending>> pending_;
  bool sleeping_ = false;
  bool released_ = false;
  std::vector<std::int64_t> deadlines_;
};

}  // namespace varnex::testing_support
