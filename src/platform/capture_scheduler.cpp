#include "platform/capture_scheduler.h"

#include "platform/screen_capture.h"

#include <algorithm>
#include <cmath>

namespace varnex::platform {

CaptureScheduler::CaptureScheduler(int frameRate, Tolerance tolerance, std::int64_t idleRepeatNanoseconds)
    : tolerance_{std::clamp(tolerance.keptLateness, 0.0, 1.0), std::clamp(tolerance.earliness, 0.0, 1.0)},
      idleRepeat_(idleRepeatNanoseconds) {
  setFrameRate(frameRate);
}

void CaptureScheduler::setFrameRate(int frameRate) {
  interval_ =
      1'000'000'000 / std::clamp(frameRate, CaptureSettings::kMinFrameRate, CaptureSettings::kMaxFrameRate);
  keptLateness_ = std::llround(static_cast<double>(interval_) * tolerance_.keptLateness);
  earliness_ = std::llround(static_cast<double>(interval_) * tolerance_.earliness);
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
  if (!started_) return now;
  const std::int64_t due = slot_ + interval_;
  // Never later than an interval after the last frame, even when that one went early.
  std::int64_t at = std::min(due, lastLeft_ + interval_);
  // A change first seen late in the interval is the desktop's own next change, not more of a flood:
  // it may go before its slot, so a cadence set by a late frame does not hold every later change back.
  if (seenAt_ && *seenAt_ >= lastLeft_ + interval_ - earliness_)
    at = std::min(at, std::max(*seenAt_, due - earliness_));
  return std::max(now, at);
}

void CaptureScheduler::changeSeen(std::int64_t at) {
  if (!seenAt_) seenAt_ = at;
}

void CaptureScheduler::grabbed(std::int64_t start) {
  // On time, early or a little late: the frame takes its slot. Later: the cadence moves by what the
  // frame was late beyond the tolerance, no more.
  slot_ = started_ ? std::max(slot_ + interval_, start - keptLateness_) : start;
  lastLeft_ = start;
  seenAt_.reset();
  started_ = true;
}

}  // namespace varnex::platform
