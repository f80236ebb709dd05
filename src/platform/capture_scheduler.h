#pragma once

#include <cstdint>

namespace varnex::platform {

// Decides when a screen capture grabs the screen and when it hands its last picture out again; the
// capture thread asks it with the time and does what it says. A plain value with no clock of its own,
// so tests drive it on the stepped clock.
//
// Frames leave on a cadence of one interval (the ceiling). A frame is placed in the first free slot; one
// that leaves no later than `keptLateness` after its slot keeps the cadence, so the next frame may start
// one interval after that slot rather than one interval after the frame. That is what lets a desktop
// changing at the ceiling's rate be captured at that rate although each change is seen, and grabbed, a
// little late: counting from the end of each grab instead would put every frame a read later than the
// one before until two changes fall into one frame. A frame later than that (after an idle spell or a
// stall) starts a fresh cadence from itself instead of letting a burst catch up. So frame k never starts
// earlier than (k - j) intervals less `keptLateness` after frame j, and never later than one interval
// after the frame before it, once a change is waiting.
//
// Times are nanoseconds on the capture's uptime clock; the grab's time is when it started (the moment
// the pending damage was taken), not when its read ended.
class CaptureScheduler {
 public:
  // `keptLateness` in intervals (0 to 1): how late a frame may leave and still keep the cadence.
  // `idleRepeatNanoseconds`: how long an unchanged picture waits before it is handed out again.
  CaptureScheduler(int frameRate, double keptLateness, std::int64_t idleRepeatNanoseconds);

  enum class Action {
    grab,    // take the screen now
    repeat,  // hand the last picture out again now
    wait,    // nothing until `until` (or until a change is seen, when none was pending)
  };
  struct Step {
    Action action = Action::wait;
    std::int64_t until = 0;  // for wait: absolute time
  };
  // What to do at `now`, with `changed` when a change has been seen and not yet grabbed. Before the
  // first frame, a grab.
  [[nodiscard]] Step next(std::int64_t now, bool changed) const;

  // When the next grab may start, at `now` or later.
  [[nodiscard]] std::int64_t nextGrabAt(std::int64_t now) const;
  // When an unchanged picture is handed out again.
  [[nodiscard]] std::int64_t repeatAt() const { return lastLeft_ + idleRepeat_; }

  // A grab started at `start` (its frame leaves once read).
  void grabbed(std::int64_t start);
  // The last picture was handed out again at `at`: a frame, for the ceiling as for the idle repeat.
  void repeated(std::int64_t at) { grabbed(at); }
  // New settings: the interval changes from the next frame on; the cadence counts from the last slot.
  void setFrameRate(int frameRate);

  [[nodiscard]] std::int64_t interval() const { return interval_; }

 private:
  double keptFraction_;
  std::int64_t idleRepeat_;
  std::int64_t interval_ = 0;
  std::int64_t keptLateness_ = 0;
  bool started_ = false;
  std::int64_t slot_ = 0;      // the slot of the last frame: the cadence's time for it
  std::int64_t lastLeft_ = 0;  // when the last frame (grabbed or repeated) started
};

}  // namespace varnex::platform
