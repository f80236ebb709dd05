/*
 * Turns a StreamProfile into the size the capture should run at. captureSize applies, in order,
 * the viewer's monitor limit, the resolution preset for the current interaction state, the
 * profile's downscale and the minimum short side. Each stage works on the width and height the
 * previous stage produced.
 */
#include "session/stream_profile.h"

#include <algorithm>
#include <cmath>

namespace varnex::session {

StreamingResolution StreamProfile::effectiveResolution(double secondsSinceInteractiveInput) const {
  // The reading resolution replaces the normal one only when it is set and at least
  // kReadingDelaySeconds have passed; exactly 0.5 s already counts as reading.
  if (readingResolution && secondsSinceInteractiveInput >= kReadingDelaySeconds) return *readingResolution;
  return resolution;
}

StreamResolution StreamProfile::fitWithinLimit(const std::optional<StreamResolution>& limit,
                                               std::int64_t width, std::int64_t height) {
  if (!limit) return {width, height};
  const auto limitLong = std::max(limit->width, limit->height);
  const auto limitShort = std::min(limit->width, limit->height);
  // The limit is turned to match the size's orientation; a square size counts as landscape and
  // gets the limit's long side as its width.
  const bool landscape = width >= height;
  const double limitWidth = static_cast<double>(landscape ? limitLong : limitShort);
  const double limitHeight = static_cast<double>(landscape ? limitShort : limitLong);
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  if (w <= limitWidth && h <= limitHeight) return {width, height};
  // The smaller ratio keeps the aspect ratio: 3840x2160 into a 2560x1440 limit gives the factor
  // 2/3, so exactly 2560x1440.
  const double factor = std::min(limitWidth / w, limitHeight / h);
  const double scaledWidth = w * factor;
  const double scaledHeight = h * factor;
  // Rounding must not leave a frame a pixel or two short of a limit it was meant to fill.
  if (std::abs(scaledWidth - limitWidth) <= 2 && std::abs(scaledHeight - limitHeight) <= 2)
    return StreamResolution::evenSize(limitWidth, limitHeight);
  return StreamResolution::evenSize(scaledWidth, scaledHeight);
}

StreamResolution StreamProfile::captureSize(std::int64_t displayWidth, std::int64_t displayHeight,
                                            double secondsSinceInteractiveInput) const {
  StreamResolution size = fitWithinLimit(monitorPixels, displayWidth, displayHeight);
  size = fittedSize(effectiveResolution(secondsSinceInteractiveInput), size.width, size.height);
  // The downscale divides each side, so a scale of 2.0 halves both sides before they are made
  // even.
  size = StreamResolution::evenSize(static_cast<double>(size.width) / scale,
                                    static_cast<double>(size.height) / scale);
  // This runs last so that neither the preset nor the downscale can leave the short side below
  // kMinStreamShortSide.
  return StreamResolution::minimumShortSide(size.width, size.height);
}

}  // namespace varnex::session
