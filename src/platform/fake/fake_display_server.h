#pragma once

#include "platform/display_server.h"

#include <optional>
#include <vector>

namespace varnex::platform {

// Displays a test sets up; `failure` makes the next listings fail.
struct FakeDisplayServer final : DisplayServer {
  std::vector<DisplayInfo> list;
  std::optional<PlatformError> failure;
  int listings = 0;

  std::expected<std::vector<DisplayInfo>, PlatformError> displays() override {
    ++listings;
    if (failure) return std::unexpected(*failure);
    return list;
  }
};

}  // namespace varnex::platform
