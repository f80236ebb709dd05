#pragma once

#include "session/clock.h"

#include <coroutine>
#include <memory>

namespace varnex::usb {

// Suspends a main-thread coroutine for `seconds` of the clock's `kind`, so tests step the clock
// instead of sleeping. The coroutine's owner must keep the clock alive while it waits.
class ClockSleep {
 public:
  ClockSleep(session::Clock& clock, session::ClockKind kind, double seconds)
      : clock_(clock), kind_(kind), seconds_(seconds) {}

  [[nodiscard]] bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    timer_ = clock_.after(kind_, seconds_, [handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  session::Clock& clock_;
  session::ClockKind kind_;
  double seconds_;
  std::unique_ptr<session::Clock::Timer> timer_;
};

}  // namespace varnex::usb
