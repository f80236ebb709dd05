#pragma once

#include "runtime/audio_host_clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace varnex::testing_support {

// An audio host clock that moves only when the test moves it, for a pump running on its own thread.
// `advanceTo` wakes the pump when its deadline has come and returns once the pump sleeps again, so every
// step a test causes has finished before the test looks. `release` lets every sleep return at once (for
// tearing the device down).
class SteppedAudioClock final : public runtime::AudioHostClock {
 public:
  explicit SteppedAudioClock(std::uint64_t start) : now_(start) {}

  std::uint64_t now() const override {
    std::lock_guard guard(mutex_);
    return now_;
  }

  void sleepUntil(std::uint64_t deadline) override {
    std::unique_lock lock(mutex_);
    deadlines_.push_back(deadline);
    sleeping_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || now_ >= deadline; });
    sleeping_ = false;
  }

  // Moves time forward to `time` and waits (up to a bound, so a broken pump fails the test rather than
  // hanging it) until the pump sleeps towards a deadline after `time`.
  [[nodiscard]] bool advanceTo(std::uint64_t time) {
    std::unique_lock lock(mutex_);
    now_ = time;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return sleeping_ && !deadlines_.empty() && deadlines_.back() > now_; });
  }
  [[nodiscard]] bool advanceBy(std::uint64_t duration) { return advanceTo(now() + duration); }
  // Waits for the pump's first sleep (it runs its first step at once when it starts).
  [[nodiscard]] bool waitForSleep() { return advanceTo(now()); }

  void release() {
    std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Every deadline the pump slept towards, in order.
  [[nodiscard]] std::vector<std::uint64_t> deadlines() const {
    std::lock_guard guard(mutex_);
    return deadlines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t now_;
  bool sleeping_ = false;
  bool released_ = false;
  std::vector<std::uint64_t> deadlines_;
};

}  // namespace varnex::testing_support
