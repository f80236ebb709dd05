#pragma once

#include "runtime/uptime_timers.h"

#include <functional>

// The clocks of the account store, in one place: wall time for session expiries, retry dates and the
// resend pacing, and uptime timers for request time-outs. Tests give stepped ones.
namespace varnex::account {

struct AccountTime {
  std::function<double()> wallTime;  // seconds since 1970
  runtime::UptimeTimers* timers = nullptr;
};

// The system's wall clock.
[[nodiscard]] double systemWallTime();

}  // namespace varnex::account
