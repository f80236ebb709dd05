#pragma once

#include <functional>

namespace varnex::platform {

// Tells the controller that the computer is about to sleep and that it woke. Main thread only; both
// callbacks are called on the main thread, `willSleep` before the system suspends and `didWake` after
// it resumed.
class SystemSleepEvents {
 public:
  virtual ~SystemSleepEvents() = default;
  // False where nothing reports sleep (no login manager reachable): the callbacks are then never called.
  [[nodiscard]] virtual bool available() const = 0;

  std::function<void()> willSleep;
  std::function<void()> didWake;
};

}  // namespace varnex::platform
