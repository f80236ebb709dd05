#include "platform/capture_scheduler.h"

#include "platform/screen_capture.h"

#include <algorithm>
#include <cmath>

namespace varnex::platform {

CaptureScheduler::CaptureScheduler(int frameRate, Tolerance tolerance, std::int64_t idleRepeatNanoseconds)
    : tolerance_{std::clamp(tolerance.keptLateness, 0.0, 1.0),
                 std::clamp(tolerance.earliness, 0.0, 1.0 - std::clamp(tolerance.keptLateness, 0.0, 1.0))},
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
    if (at > now) return {Action::wait, at};
    // This change waited for the cadence as the one before did: rather than keep every later change
    // waiting, it goes with the next one.
    const std::int64_t allowed = cadenceAt();
    if (heldBack_ && firstSeen_ && *firstSeen_ < allowed && lastSeen_ < allowed && now < allowed + interval_)
      return {Action::renew, allowed + interval_};
    return {Action::grab, now};
  }
  const std::int64_t repeat = repeatAt();
  return now >= repeat ? Step{Action::repeat, now} : Step{Action::wait, repeat};
}

void CaptureScheduler::changeSeen(std::int64_t at) {
  if (!firstSeen_) firstSeen_ = at;
  lastSeen_ = std::max(lastSeen_, at);
}

std::int64_t CaptureScheduler::nextGrabAt(std::int64_t now) const {
  if (!started_) return now;
  return std::max(now, cadenceAt());
}

std::int64_t CaptureScheduler::cadenceAt() const {
  // Never later than an interval after the last frame, even when that one went early at another rate.
  return std::min(slot_ + interval_ - earliness_, lastLeft_ + interval_);
}

void CaptureScheduler::grabbed(std::int64_t start) {
  heldBack_ = started_ && firstSeen_ && *firstSeen_ < cadenceAt();
  firstSeen_.reset();
  // On time, early or a little late: the frame takes its slot. Later: the cadence moves by what the
  // frame was late beyond the tolerance, no more.
  slot_ = started_ ? std::max(slot_ + interval_, start - keptLateness_) : start;
  lastLeft_ = start;
  started_ = true;
}

}  // namespace varnex::platform
