#pragma once

#include "session/json.h"

#include <cstdint>
#include <optional>

// A pixel size of the stream and the sizing rules that the capture, the session and the stream policy
// all apply the same way. The rules never fail: degenerate input yields 2 × 2.
namespace varnex::session {

// The largest stream: 3840 × 2160 pixels in area, 3840 on the long side.
inline constexpr std::int64_t kMaxStreamLongSide = 3840;
inline constexpr std::int64_t kMaxStreamArea = 3840 * 2160;  // 8,294,400
// Smaller captures are raised to this short side so that text stays readable after scaling.
inline constexpr std::int64_t kMinStreamShortSide = 720;

struct StreamResolution {
  std::int64_t width = 0;
  std::int64_t height = 0;

  friend bool operator==(const StreamResolution&, const StreamResolution&) = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<StreamResolution> fromJson(const Json& value);

  // Scaled down (never up) to the area and long-side limits, each side rounded down to an even number
  // of at least 2; 2 × 2 when a side is not finite or below 2.
  [[nodiscard]] static StreamResolution evenSize(double width, double height);
  // A size whose short side is below 720 scaled up to a 720 short side (long side at most 3840,
  // orientation kept), then made even; larger sizes unchanged.
  [[nodiscard]] static StreamResolution minimumShortSide(std::int64_t width, std::int64_t height);
  // True when the size already fits 1920 × 1080 (in its own orientation) and is even.
  [[nodiscard]] static bool fitsFullHD(std::int64_t width, std::int64_t height);
  // Scaled down into the box long × short, oriented like the size, then made even; never enlarged.
  [[nodiscard]] static StreamResolution fittedIntoBox(std::int64_t width, std::int64_t height,
                                                      std::int64_t boxLong, std::int64_t boxShort);
};

}  // namespace varnex::session
