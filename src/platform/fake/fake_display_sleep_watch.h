#pragma once

#include "platform/display_sleep_watch.h"

namespace varnex::platform {

// Plays the displays' side: a test puts them to sleep or wakes them, and the watch reports the change
// at the next `check`, as the power level's reading does, or at once with `simulateEvent`.
struct FakeDisplaySleepWatch final : DisplaySleepWatch {
  bool asleep = false;  // what the next check reads
  int checks = 0;

  void check() override {
    ++checks;
    report();
  }
  bool sleeping() const override { return reported_; }

  // The screen saver's own announcement: reported without waiting for a check.
  void simulateEvent(bool nowAsleep) {
    asleep = nowAsleep;
    report();
  }

 private:
  void report() {
    if (asleep == reported_) return;
    reported_ = asleep;
    const auto callback = asleep ? displaysDidSleep : displaysDidWake;
    if (callback) callback();
  }
  bool reported_ = false;
};

}  // namespace varnex::platform
