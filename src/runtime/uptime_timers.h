#pragma once

#include <functional>
#include <memory>

// One-shot timers on the uptime clock, for the reply and transfer time-outs of the live session.
// Injected into every class whose behaviour depends on time, so that tests step time instead of
// sleeping. Main thread only: callbacks run there.
namespace varnex::runtime {

class UptimeTimers {
 public:
  // A scheduled call; destroying the handle before it fires cancels it. Destroying it from inside its
  // own callback is allowed.
  class Handle {
   public:
    virtual ~Handle() = default;
  };

  virtual ~UptimeTimers() = default;
  // Seconds on a clock that keeps running while the machine is suspended.
  [[nodiscard]] virtual double uptime() const = 0;
  // Calls `fire` once, `seconds` from now, unless the handle is destroyed first.
  [[nodiscard]] virtual std::unique_ptr<Handle> after(double seconds, std::function<void()> fire) = 0;
};

// The real clock: CLOCK_BOOTTIME, so a reply time-out still ends on time across a suspend; each timer is
// a timerfd watched by the event loop.
class SystemUptimeTimers final : public UptimeTimers {
 public:
  [[nodiscard]] double uptime() const override;
  [[nodiscard]] std::unique_ptr<Handle> after(double seconds, std::function<void()> fire) override;
};

}  // namespace varnex::runtime
