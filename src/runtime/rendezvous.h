#pragma once

#include <coroutine>
#include <optional>
#include <utility>

namespace varnex::runtime {

// One value handed to one waiting coroutine: `co_await rendezvous.wait()` suspends until `deliver`,
// which resumes the waiter right there. Main thread only. `deliver` touches nothing after resuming, so
// the waiter may destroy the rendezvous once it runs again. The awaiter refers to the rendezvous instead
// of being it, since the coroutine library copies what it is given to await.
template <class T>
class Rendezvous {
 public:
  Rendezvous() = default;
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  class Awaiter {
   public:
    explicit Awaiter(Rendezvous* owner) : owner_(owner) {}
    [[nodiscard]] bool await_ready() const noexcept { return owner_->value_.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { owner_->waiter_ = waiter; }
    T await_resume() { return std::move(*owner_->value_); }

   private:
    Rendezvous* owner_;
  };

  [[nodiscard]] Awaiter wait() { return Awaiter(this); }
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
