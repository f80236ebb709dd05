/*
 * Size arithmetic for stream frames: JSON conversion plus helpers that compute a target size in
 * doubles. Each helper hands that target to evenSize, which makes both sides even, at least 2,
 * within kMaxStreamLongSide and within kMaxStreamArea in area. minimumShortSide and fittedIntoBox
 * both end in evenSize. fitsFullHD asks whether fitting into 1920x1080 would leave a size
 * unchanged.
 */
#include "session/stream_resolution.h"

#include <algorithm>
#include <cmath>

namespace varnex::session {

Json StreamResolution::toJson() const { return Json{{"width", width}, {"height", height}}; }

std::optional<StreamResolution> StreamResolution::fromJson(const Json& value) {
  JsonReader r(value);
  const auto width = r.requiredInt("width");
  const auto height = r.requiredInt("height");
  if (!r.ok()) return std::nullopt;
  return StreamResolution{*width, *height};
}

StreamResolution StreamResolution::evenSize(double width, double height) {
  // Non-finite input and sides under 2 fall back to 2x2.
  if (!std::isfinite(width) || !std::isfinite(height) || width < 2 || height < 2) return {2, 2};
  const double areaFactor = std::sqrt(static_cast<double>(kMaxStreamArea) / (width * height));
  // sideFactor is capped at 1 and the smaller factor wins, so evenSize never enlarges a frame,
  // even when the area factor alone exceeds 1.
  const double sideFactor = std::min(1.0, static_cast<double>(kMaxStreamLongSide) / std::max(width, height));
  const double factor = std::min(areaFactor, sideFactor);
  const auto even = [factor](double side) {
    // Each side is floored to an even number after scaling; e.g. 1281.7 at factor 1 becomes 1280.
    return std::max<std::int64_t>(2, 2 * static_cast<std::int64_t>(std::floor(side * factor / 2)));
  };
  return {even(width), even(height)};
}

StreamResolution StreamResolution::minimumShortSide(std::int64_t width, std::int64_t height) {
  const auto shortSide = std::min(width, height);
  if (shortSide >= kMinStreamShortSide) return {width, height};
  if (shortSide <= 0) return {2, 2};  // degenerate: there is no side to scale from
  const auto longSide = std::max(width, height);
  // The long side is scaled by the ratio that lifts the short side to kMinStreamShortSide, then
  // capped at kMaxStreamLongSide, so the cap can change the aspect ratio.
  const double raisedLong =
      std::min(static_cast<double>(longSide) * static_cast<double>(kMinStreamShortSide) /
                   static_cast<double>(shortSide),
               static_cast<double>(kMaxStreamLongSide));
  const double raisedShort = static_cast<double>(kMinStreamShortSide);
  return width >= height ? evenSize(raisedLong, raisedShort) : evenSize(raisedShort, raisedLong);
}

StreamResolution StreamResolution::fittedIntoBox(std::int64_t width, std::int64_t height,
                                                 std::int64_t boxLong, std::int64_t boxShort) {
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  // Including 1.0 means a size already inside the box is never enlarged. The long side is compared
  // with boxLong and the short side with boxShort, so portrait and landscape sizes are treated
  // alike.
  const double factor = std::min(
      {1.0, static_cast<double>(boxLong) / std::max(w, h), static_cast<double>(boxShort) / std::min(w, h)});
  return evenSize(w * factor, h * factor);
}

bool StreamResolution::fitsFullHD(std::int64_t width, std::int64_t height) {
  // True only when fitting changes nothing, which requires an even size inside 1920x1080 in either
  // orientation that evenSize also leaves as it is.
  return fittedIntoBox(width, height, 1920, 1080) == StreamResolution{width, height};
}

}  // namespace varnex::session
