#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// The one clock of the system. Every class whose behaviour depends on time takes a `Clock&` (or a
// shared one), so that tests step time with the stepped clock instead of sleeping.
namespace varnex::session {

// The kinds of time the system keeps.
enum class ClockKind {
  uptime,      // stops while the machine is suspended (CLOCK_MONOTONIC): leases, rate limits, most deadlines
  continuous,  // counts through suspend (CLOCK_BOOTTIME): the waits that must end on time across a sleep
  wall,        // Unix time (CLOCK_REALTIME): `expiresAt` and times in messages; may jump either way
};

class Clock {
 public:
  // A pending one-shot timer; destroying it before it fires cancels it. It may be destroyed from inside
  // its own callback.
  class Timer {
   public:
    virtual ~Timer() = default;
  };

  virtual ~Clock() = default;

  // The current time of `kind` in nanoseconds. Any thread.
  [[nodiscard]] virtual std::int64_t nanoseconds(ClockKind kind) const = 0;

  // Calls `fire` once, on the main thread, when `seconds` have passed on the `kind` clock (negative
  // delays fire as soon as possible), unless the returned timer is destroyed first. Main thread only.
  [[nodiscard]] virtual std::unique_ptr<Timer> after(ClockKind kind, double seconds,
                                                     std::function<void()> fire) = 0;

  // Returns once the uptime clock has reached `deadline` (absolute nanoseconds, so a late wake-up does
  // not push the next deadline back). For worker threads that pace themselves; never the main thread.
  virtual void sleepUntil(std::int64_t deadline) = 0;

  // The same readings in seconds.
  [[nodiscard]] double seconds(ClockKind kind) const { return static_cast<double>(nanoseconds(kind)) / 1e9; }
  [[nodiscard]] double uptime() const { return seconds(ClockKind::uptime); }
  [[nodiscard]] double continuous() const { return seconds(ClockKind::continuous); }
  [[nodiscard]] double wallTime() const { return seconds(ClockKind::wall); }
  [[nodiscard]] std::int64_t uptimeNanoseconds() const { return nanoseconds(ClockKind::uptime); }
};

}  // namespace varnex::session
