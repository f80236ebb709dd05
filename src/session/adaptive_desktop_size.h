#pragma once

#include "session/json.h"

#include <cstdint>
#include <optional>

namespace varnex::session {

// The point size of a virtual display fitted to a viewer's screen.
struct AdaptiveDesktopSize {
  static constexpr std::int64_t kMinSide = 320;
  static constexpr std::int64_t kMaxSide = 1920;
  static constexpr std::int64_t kMaxArea = 2'000'000;

  std::int64_t width = 0;   // points
  std::int64_t height = 0;  // points

  friend bool operator==(const AdaptiveDesktopSize&, const AdaptiveDesktopSize&) = default;

  // 320 to 1920 per side and at most 2,000,000 points.
  [[nodiscard]] bool isValid() const {
    return width >= kMinSide && width <= kMaxSide && height >= kMinSide && height <= kMaxSide &&
           width * height <= kMaxArea;
  }

  [[nodiscard]] Json toJson() const { return Json{{"width", width}, {"height", height}}; }
  // Keys and integer types only; validity is the caller's check.
  [[nodiscard]] static std::optional<AdaptiveDesktopSize> fromJson(const Json& value) {
    JsonReader r(value);
    auto w = r.requiredInt("width");
    auto h = r.requiredInt("height");
    if (!r.ok()) return std::nullopt;
    return AdaptiveDesktopSize{*w, *h};
  }
};

}  // namespace varnex::session
