#pragma once

#include "session/clock.h"

#include <functional>

// The clocks of the account store, in one place: wall time for session expiries, retry dates and the
// resend pacing, and the clock's timers for request time-outs. Tests give stepped ones.
namespace varnex::account {

struct AccountTime {
  std::function<double()> wallTime;  // seconds since 1970
  session::Clock* timers = nullptr;
};

}  // namespace varnex::account
