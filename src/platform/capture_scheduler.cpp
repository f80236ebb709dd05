#include "platform/capture_scheduler.h"

#include "platform/screen_capture.h"

#include <algorithm>
#include <cmath>

namespace varnex::platform {

CaptureScheduler::CaptureScheduler(int frameRate, double keptLateness, std::int64_t idleRepeatNanoseconds)
    : keptFraction_(std::clamp(keptLateness, 0.0, 1.0)), idleRepeat_(idleRepeatNanoseconds) {
  setFrameRate(frameRate);
}

void CaptureScheduler::setFrameRate(int frameRate) {
  interval_ =
      1'000'000'000 / std::clamp(frameRate, CaptureSettings::kMinFrameRate, CaptureSettings::kMaxFrameRate);
  keptLateness_ = std::llround(static_cast<double>(interval_) * keptFraction_);
}

CaptureScheduler::Step CaptureScheduler::next(std::int64_t now, bool changed) const {
  if (!started_) return {Action::grab, now};
  if (changed) {
    const std::int64_t at = nextGrabAt(now);
    return at <= now ? Step{Action::grab, now} : Step{Action::wait, at};
  }
  const std::int64_t repeat = repeatAt();
  return now >= repeat ? Step{Action::repeat, now} : Step{Action::wait, repeat};
}

std::int64_t CaptureScheduler::nextGrabAt(std::int64_t now) const {
  return started_ ? std::max(now, slot_ + interval_) : now;
}

void CaptureScheduler::grabbed(std::int64_t start) {
  const std::int64_t due = slot_ + interval_;
  // Strictly less: a frame exactly `keptLateness` late, with a lateness of a whole interval, would
  // otherwise let the next one start at once.
  slot_ = started_ && start - due < keptLateness_ ? due : start;
  lastLeft_ = start;
  started_ = true;
}

}  // namespace varnex::platform
