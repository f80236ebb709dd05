#pragma once

#include "session/clock.h"

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

// Awaiting, inside a main-thread coroutine, the two kinds of waits a live session has: one completion
// callback of the peer-connection layer, and a pause on the uptime clock.
namespace varnex::runtime {

// Suspends until `start`'s callback runs, then returns what it was given. The peer-connection layer
// never completes inside the call itself, and completes on the main thread, so resuming from the
// callback is safe. When the callback is never called (the connection was destroyed), the coroutine
// stays suspended; the session keeps itself alive while it waits, so that cannot happen while the
// session exists.
template <class Result>
class CompletionAwaiter {
 public:
  using Callback = std::function<void(Result)>;
  explicit CompletionAwaiter(std::function<void(Callback)> start) : start_(std::move(start)) {}

  [[nodiscard]] bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    start_([this, handle](Result result) {
      result_.emplace(std::move(result));
      handle.resume();
    });
  }
  Result await_resume() { return std::move(*result_); }

 private:
  std::function<void(Callback)> start_;
  std::optional<Result> result_;
};

// Suspends for `seconds` of uptime through the session's timers, so tests step the clock instead of
// sleeping.
class UptimeSleep {
 public:
  UptimeSleep(session::Clock& timers, double seconds) : timers_(timers), seconds_(seconds) {}

  [[nodiscard]] bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    timer_ = std::shared_ptr<session::Clock::Timer>(timers_.after(session::ClockKind::uptime, seconds_, [handle] { handle.resume(); }));
  }
  void await_resume() const noexcept {}

 private:
  session::Clock& timers_;
  double seconds_;
  std::shared_ptr<session::Clock::Timer> timer_;  // shared only so the awaiter stays copyable
};

}  // namespace varnex::runtime
