#pragma once

#include "platform/pointer_monitor.h"

#include <optional>

namespace varnex::platform {

// A monitor a test plays the local mouse through; events reach the handler on the caller's thread.
struct FakePointerMonitor final : PointerMonitor {
  std::optional<PlatformError> startFailure;
  int starts = 0;

  [[nodiscard]] bool running() const { return static_cast<bool>(handler_); }

  std::expected<void, PlatformError> start(Handler handler) override {
    stop();
    if (startFailure) return std::unexpected(*startFailure);
    ++starts;
    handler_ = std::move(handler);
    return {};
  }
  void stop() override { handler_ = nullptr; }

  void simulateLocalPointer(LocalPointerEvent event) {
    if (handler_) handler_(event);
  }

 private:
  Handler handler_;
};

}  // namespace varnex::platform
