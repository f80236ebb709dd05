/*
 * Pure sizing and pacing rules for display capture. The owner's frame rate is clamped, and a
 * default rate comes from the display's refresh rate. The capture and output sizes are built with
 * session::StreamProfile and StreamResolution helpers, and both end with the 720 short-side floor.
 */
#include "runtime/capture_sizing.h"

#include "session/stream_profile.h"

#include <algorithm>
#include <cmath>

namespace varnex::runtime {

using session::StreamResolution;

int heldCaptureFrameRate(int framesPerSecond) {
  return std::clamp(framesPerSecond, kMinCaptureFrameRate, kMaxCaptureFrameRate);
}

int preferredFrameRate(double refreshRateHertz) {
  // Displays that do not know their rate report 0; a NaN fails the comparison too.
  if (!(refreshRateHertz > 0) || !std::isfinite(refreshRateHertz)) return 60;
  // Example: 59.94 Hz rounds to 60, 144 Hz is held to 120, and 24 Hz is raised to 30.
  return static_cast<int>(std::clamp(std::round(refreshRateHertz), 30.0, 120.0));
}

std::optional<StreamResolution> captureSizeFor(const std::optional<StreamResolution>& native,
                                               const std::optional<StreamResolution>& monitorPixels,
                                               int desiredFrameRate) {
  if (!native) return std::nullopt;
  StreamResolution size =
      session::StreamProfile::fitWithinLimit(monitorPixels, native->width, native->height);
  // The test is strictly above 60. At 60 fps the monitor-fitted size stands, while at 90 or 120
  // fps it is fitted to full HD.
  if (desiredFrameRate > kFullHDCaptureAbove)
    size = session::fittedSize(session::StreamingResolution::fullHD, size.width, size.height);
  return StreamResolution::minimumShortSide(size.width, size.height);
}

StreamResolution outputSizeFor(const std::optional<StreamResolution>& videoResolution,
                               std::int64_t frameWidth, std::int64_t frameHeight) {
  const StreamResolution size =
      videoResolution
          ? *videoResolution
          : StreamResolution::evenSize(static_cast<double>(frameWidth), static_cast<double>(frameHeight));
  return StreamResolution::minimumShortSide(size.width, size.height);
}

}  // namespace varnex::runtime
