#pragma once

#include "session/json.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace varnex::session {

// The point size of a virtual display fitted to a viewer's screen. A viewer computes it for its screen
// (forViewer); the host validates it and may enlarge a small one (enlargedForViewer).
struct AdaptiveDesktopSize {
  static constexpr std::int64_t kMinSide = 320;
  static constexpr std::int64_t kMaxSide = 1920;
  static constexpr std::int64_t kMaxArea = 2'000'000;

  // The viewer's desktop size class: its base width in points.
  enum class SizeClass : std::int64_t { standard = 1280, larger = 1600, largest = 1920 };

  struct PixelSize {
    double width = 0;
    double height = 0;
  };

  std::int64_t width = 0;   // points
  std::int64_t height = 0;  // points

  friend bool operator==(const AdaptiveDesktopSize&, const AdaptiveDesktopSize&) = default;

  // 320 to 1920 per side and at most 2,000,000 points.
  [[nodiscard]] bool isValid() const {
    return width >= kMinSide && width <= kMaxSide && height >= kMinSide && height <= kMaxSide &&
           width * height <= kMaxArea;
  }

  // A larger desktop for a small viewer: the short side grows toward 540 points or the long side toward
  // 1200, whichever is larger, within the side and area limits; sides even. Nullopt for an invalid
  // size or one that would not grow.
  [[nodiscard]] static std::optional<AdaptiveDesktopSize> enlargedForViewer(std::int64_t width,
                                                                            std::int64_t height);

  // The size a viewer asks for its screen (points), from its size class and, when known, its scale.
  // With `exactPixels` and a native pixel size that matches points × scale, the native pixels are used.
  [[nodiscard]] static std::optional<AdaptiveDesktopSize> forViewer(SizeClass sizeClass,
                                                                    std::optional<double> screenScale,
                                                                    bool exactPixels,
                                                                    std::optional<PixelSize> nativePixelSize,
                                                                    double screenWidth, double screenHeight);

  // (width, the smaller of height and width ÷ 1.5).
  [[nodiscard]] static std::pair<double, double> limitedHeight(double width, double height);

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
