#pragma once

#include "platform/idle_sleep_inhibitor.h"

#include <expected>

namespace varnex::platform {

// Turns sleeping displays on, as local user activity would, and restarts the screen saver's idle count.
// Main thread only.
class DisplayWake {
 public:
  virtual ~DisplayWake() = default;
  [[nodiscard]] virtual std::expected<void, PowerFailure> declareUserActivity() = 0;
};

}  // namespace varnex::platform
