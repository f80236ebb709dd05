#pragma once

#include "platform/platform_error.h"

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

namespace varnex::platform {

// What the local mouse did.
enum class LocalPointerAction { moved, pressed };

struct LocalPointerEvent {
  LocalPointerAction action = LocalPointerAction::moved;
  double uptime = 0;  // CLOCK_MONOTONIC seconds when the event was read
};

// Watches the desktop's pointer and reports what real pointing devices do, leaving out the events
// injected by synthetic input (ours or another injector's). Runs on a thread of its own while started.
class PointerMonitor {
 public:
  using Handler = std::function<void(const LocalPointerEvent&)>;

  virtual ~PointerMonitor() = default;

  // Starts watching; `handler` is called on the monitor's thread for every move and button press of a
  // real device. A running monitor is stopped first.
  [[nodiscard]] virtual std::expected<void, PlatformError> start(Handler handler) = 0;
  // After it returns the handler is not called again. Must not be called from the handler.
  virtual void stop() = 0;
};

[[nodiscard]] std::expected<std::unique_ptr<PointerMonitor>, PlatformError> createPointerMonitor(
    std::string_view x11Display = {});

}  // namespace varnex::platform
