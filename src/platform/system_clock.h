#pragma once

#include "session/clock.h"

#include <memory>

namespace varnex::platform {

// The machine's clocks: CLOCK_MONOTONIC, CLOCK_BOOTTIME and CLOCK_REALTIME. Its timers are timerfds on
// the same clocks, watched by the event loop of the thread that starts them (the main thread), so a
// continuous timer still fires on time across a suspend. One instance serves the whole process.
[[nodiscard]] std::shared_ptr<session::Clock> systemClock();

}  // namespace varnex::platform
