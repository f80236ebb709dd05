/*
 * Computes virtual desktop sizes in points. forViewer turns a viewer's screen, size class and
 * scale into the size it asks for, and enlargedForViewer lets the host grow a small request. Both
 * choose one factor: the smallest of an area limit, a long-side limit and a wanted growth. They
 * apply it to both sides, so the aspect ratio holds, and then round down.
 */
#include "session/adaptive_desktop_size.h"

#include <algorithm>
#include <cmath>

namespace varnex::session {
namespace {

constexpr double kMinSidePoints = static_cast<double>(AdaptiveDesktopSize::kMinSide);
constexpr double kMaxSidePoints = static_cast<double>(AdaptiveDesktopSize::kMaxSide);
constexpr double kMaxAreaPoints = static_cast<double>(AdaptiveDesktopSize::kMaxArea);
// A small viewer's desktop grows toward this short side or long side, whichever is larger.
constexpr double kEnlargedShortSide = 540;
constexpr double kEnlargedLongSide = 1200;
// The scale × base width that a desktop of factor 1 stands for.
constexpr double kScaleBaseDivisor = 3200;

// Rounds down to an even number: 901.4 becomes 900 and 899 becomes 898.
double evenFloor(double value) { return 2 * std::floor(value / 2); }

// Scales from 1 to 4 count; any other or missing scale makes forViewer size by the long side
// instead.
bool isUsableScale(std::optional<double> scale) { return scale && *scale >= 1 && *scale <= 4; }

}  // namespace

std::optional<AdaptiveDesktopSize> AdaptiveDesktopSize::enlargedForViewer(std::int64_t width,
                                                                          std::int64_t height) {
  const AdaptiveDesktopSize input{width, height};
  if (!input.isValid()) return std::nullopt;
  const auto w = static_cast<double>(width);
  const auto h = static_cast<double>(height);
  const double longSide = std::max(w, h);
  const double shortSide = std::min(w, h);
  // For 400×300 the three terms are about 4.08 for area, 4.8 for the side and max(1.8, 3.0) = 3.0,
  // so the result is 1200×900.
  const double factor = std::min({std::sqrt(kMaxAreaPoints / (w * h)), kMaxSidePoints / longSide,
                                  std::max(kEnlargedShortSide / shortSide, kEnlargedLongSide / longSide)});
  // A factor of 1 or less means the size is already large enough; this function never shrinks.
  if (factor <= 1) return std::nullopt;
  const AdaptiveDesktopSize result{static_cast<std::int64_t>(evenFloor(w * factor)),
                                   static_cast<std::int64_t>(evenFloor(h * factor))};
  // Rounding can land back on the input, or outside the limits; both give nullopt.
  if (!result.isValid() || result == input) return std::nullopt;
  return result;
}

std::optional<AdaptiveDesktopSize> AdaptiveDesktopSize::forViewer(SizeClass sizeClass,
                                                                  std::optional<double> screenScale,
                                                                  bool exactPixels,
                                                                  std::optional<PixelSize> nativePixelSize,
                                                                  double screenWidth, double screenHeight) {
  if (!std::isfinite(screenWidth) || !std::isfinite(screenHeight) || !(screenWidth > 0) ||
      !(screenHeight > 0))
    return std::nullopt;
  double w = screenWidth;
  double h = screenHeight;
  auto scale = screenScale;

  if (scale && exactPixels && isUsableScale(scale) && nativePixelSize) {
    // Native pixels are reported in the panel's own orientation; turn them to the screen's.
    auto native = *nativePixelSize;
    // Step 1's rule for the screen holds for the panel too: a side that is not a positive number
    // cannot replace one that is.
    const bool usable =
        std::isfinite(native.width) && std::isfinite(native.height) && native.width > 0 && native.height > 0;
    // A landscape screen with a portrait native size, or the reverse, has its native sides
    // swapped.
    if ((w > h && native.width < native.height) || (w < h && native.width > native.height))
      std::swap(native.width, native.height);
    const double s = *scale;
    // Each side must lie within one scale unit of points × scale: 390×844 points at scale 3 match
    // 1170×2532, which then replace the points, with scale 1.
    if (usable && std::fabs(native.width - w * s) <= s && std::fabs(native.height - h * s) <= s) {
      w = native.width;
      h = native.height;
      scale = 1.0;
    }
  }

  const double longSide = std::max(w, h);
  const double shortSide = std::min(w, h);
  const auto base = static_cast<double>(static_cast<std::int64_t>(sizeClass));
  // With a usable scale, the factor is scale × base / 3200, so scale 2 and class 1280 give 0.8.
  // Without one, the long side is scaled to the base width.
  const double wanted = isUsableScale(scale) ? *scale * base / kScaleBaseDivisor : base / longSide;
  const double factor = std::min({std::sqrt(kMaxAreaPoints / (w * h)), kMaxSidePoints / longSide,
                                  std::max(wanted, kMinSidePoints / shortSide)});
  // Exact pixels are only floored to whole units; otherwise each side is floored to an even
  // number.
  const double width = exactPixels ? std::floor(w * factor) : evenFloor(w * factor);
  const double height = exactPixels ? std::floor(h * factor) : evenFloor(h * factor);
  // The comparisons also refuse NaN from a degenerate native size.
  if (!(width >= kMinSidePoints && width <= kMaxSidePoints && height >= kMinSidePoints &&
        height <= kMaxSidePoints))
    return std::nullopt;
  return AdaptiveDesktopSize{static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)};
}

std::pair<double, double> AdaptiveDesktopSize::limitedHeight(double width, double height) {
  // Caps height at two-thirds of width: width 1200 allows at most 800.
  return {width, std::min(height, width / 1.5)};
}

}  // namespace varnex::session
