#pragma once

#include "session/stream_resolution.h"
#include "session/streaming_preferences.h"

#include <cstdint>
#include <optional>

// The stream policy's decision that the session applies to the encoder and the capture, with the rules
// that turn it into a capture size. In memory only.
namespace varnex::session {

// After this long without interactive input the viewer is reading, and the reading resolution applies.
inline constexpr double kReadingDelaySeconds = 0.5;

struct StreamProfile {
  std::int64_t bitrate = 0;  // maximum encoder bitrate, bits per second
  std::int64_t fps = 0;
  double scale = 1.0;  // capture downscale factor, 1.0 = none
  StreamingResolution resolution = StreamingResolution::automatic;
  std::optional<StreamResolution> monitorPixels{};  // the viewer's screen, when it matters
  std::optional<StreamingResolution> readingResolution{};
  std::optional<StreamResolution> capturePixelLimit{};  // a box the capture must fit in

  friend bool operator==(const StreamProfile&, const StreamProfile&) = default;

  [[nodiscard]] StreamingResolution effectiveResolution(double secondsSinceInteractiveInput) const;
  [[nodiscard]] StreamResolution captureSize(std::int64_t displayWidth, std::int64_t displayHeight,
                                             double secondsSinceInteractiveInput) const;

  // The size scaled down into the limit turned to the size's orientation, snapped to the limit when
  // within 2 pixels of it on both sides, then made even; a size within the limit is unchanged.
  [[nodiscard]] static StreamResolution fitWithinLimit(const std::optional<StreamResolution>& limit,
                                                       std::int64_t width, std::int64_t height);
};

}  // namespace varnex::session
