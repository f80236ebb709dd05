/*
 * Serves the windows, active window and work area a test sets, and records activations. With
 * failure set, every method returns it before anything else.
 */
#pragma once

#include "platform/window_list.h"

#include <optional>
#include <vector>

namespace varnex::platform {

// Windows a test sets up, frontmost first; records activations. `failure` makes every call fail.
struct FakeWindowList final : WindowList {
  std::vector<DesktopWindow> list;
  std::uint64_t active = 0;
  std::optional<PixelRect> area;
  std::vector<std::uint64_t> activated;
  std::optional<PlatformError> failure;

  std::expected<std::vector<DesktopWindow>, PlatformError> windows() override {
    if (failure) return std::unexpected(*failure);
    return list;
  }
  std::expected<std::uint64_t, PlatformError> activeWindow() override {
    if (failure) return std::unexpected(*failure);
    return active;
  }
  // Only an id present in list can be activated. Any other id fails with eventRefused and leaves
  // active and activated unchanged.
  std::expected<void, PlatformError> activate(std::uint64_t window) override {
    if (failure) return std::unexpected(*failure);
    for (const auto& w : list) {
      if (w.id == window) {
        activated.push_back(window);
        active = window;
        return {};
      }
    }
    return std::unexpected(PlatformError::eventRefused);
  }
  // An unset area is returned as a success carrying no rectangle.
  std::expected<std::optional<PixelRect>, PlatformError> workArea() override {
    if (failure) return std::unexpected(*failure);
    return area;
  }
};

}  // namespace varnex::platform
