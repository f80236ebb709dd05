#include "rtc/frame_rate_ceiling.h"

#include <algorithm>
#include <cmath>

namespace varnex::rtc {

void FrameRateCeiling::setMaximum(double framesPerSecond) {
  if (!(framesPerSecond > 0) || !std::isfinite(framesPerSecond)) return;
  framesPerSecond_ = std::clamp(framesPerSecond, 1.0, 240.0);
}

bool FrameRateCeiling::admit(std::int64_t timestampNs) {
  const auto interval = static_cast<std::int64_t>(std::llround(1e9 / framesPerSecond_));
  if (nextSlotNs_ && timestampNs < *nextSlotNs_ - interval) return false;
  // An early picture takes its slot; a late one moves the schedule to itself.
  nextSlotNs_ = std::max(nextSlotNs_.value_or(timestampNs), timestampNs) + interval;
  return true;
}

}  // namespace varnex::rtc
