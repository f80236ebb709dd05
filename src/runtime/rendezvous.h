#pragma once

#include <coroutine>
#include <optional>
#include <utility>

namespace varnex::runtime {

// One value handed to one waiting coroutine: `co_await rendezvous` suspends until `deliver`, which
// resumes the waiter right there. Main thread only. `deliver` touches nothing after resuming, so the
// waiter may destroy the rendezvous once it runs again.
template <class T>
class Rendezvous {
 public:
  [[nodiscard]] bool await_ready() const noexcept { return value_.has_value(); }
  void await_suspend(std::coroutine_handle<> waiter) noexcept { waiter_ = waiter; }
  T await_resume() { return std::move(*value_); }

  [[nodiscard]] bool delivered() const { return value_.has_value(); }
  void deliver(T value) {
    if (value_) return;
    value_ = std::move(value);
    if (auto waiter = std::exchange(waiter_, nullptr)) waiter.resume();
  }

 private:
  std::optional<T> value_;
  std::coroutine_handle<> waiter_;
};

}  // namespace varnex::runtime
