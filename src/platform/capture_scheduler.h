#pragma once

#include <cstdint>
#include <optional>

namespace varnex::platform {

// Decides when a screen capture grabs the screen and when it hands its last picture out again; the
// capture thread asks it with the time and does what it says. A plain value with no clock of its own,
// so tests drive it on the stepped clock.
//
// Frames leave on a cadence of one interval (the ceiling): each frame has a slot, the next slot is one
// interval after the last. A frame that starts up to `keptLateness` after its slot keeps the cadence, so
// the next may start an interval after that slot rather than an interval after the frame: counting from
// the end of each grab instead would put every frame a read later than the one before, until two changes
// fell into one frame. A later frame (after an idle spell or a stall) moves the cadence only by what it
// was late beyond that, so one change seen very late does not hold every later one back.
//
// When to grab: as soon as a change is seen, unless the last frame started less than an interval ago.
// Then a change that was first seen late in that interval (the desktop changes at about the ceiling's
// rate) may go up to `earliness` before its slot; one seen early in the interval (a flood of damage)
// waits for the slot. Frames never come closer than an interval less the larger of the two, and over
// any run of frames never more than the ceiling allows plus one.
//
// Times are nanoseconds on the capture's uptime clock; a grab's time is when it started (when the pending
// damage was taken), not when its read ended.
class CaptureScheduler {
 public:
  struct Tolerance {
    double keptLateness = 0;  // in intervals (0 to 1): how late a frame may start and keep the cadence
    double earliness = 0;     // in intervals (0 to 1): how early a change seen late in an interval may go
  };
  // `idleRepeatNanoseconds`: how long an unchanged picture waits before it is handed out again.
  CaptureScheduler(int frameRate, Tolerance tolerance, std::int64_t idleRepeatNanoseconds);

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

  // A change was seen at `at` (the first sighting since the last grab counts; later ones are ignored).
  // A capture that grabs every interval whatever changed does not call it.
  void changeSeen(std::int64_t at);

  // When the next grab may start, at `now` or later.
  [[nodiscard]] std::int64_t nextGrabAt(std::int64_t now) const;
  // When an unchanged picture is handed out again.
  [[nodiscard]] std::int64_t repeatAt() const { return lastLeft_ + idleRepeat_; }

  // A grab started at `start` (its frame leaves once read); the changes seen so far are in it.
  void grabbed(std::int64_t start);
  // The last picture was handed out again at `at`: a frame, for the ceiling as for the idle repeat.
  void repeated(std::int64_t at) { grabbed(at); }
  // New settings: the interval changes from the next frame on; the cadence counts from the last slot.
  void setFrameRate(int frameRate);

  [[nodiscard]] std::int64_t interval() const { return interval_; }

 private:
  Tolerance tolerance_;
  std::int64_t idleRepeat_;
  std::int64_t interval_ = 0;
  std::int64_t keptLateness_ = 0;
  std::int64_t earliness_ = 0;
  bool started_ = false;
  std::int64_t slot_ = 0;               // the slot of the last frame: the cadence's time for it
  std::int64_t lastLeft_ = 0;           // when the last frame (grabbed or repeated) started
  std::optional<std::int64_t> seenAt_;  // when the change waiting now was first seen
};

}  // namespace varnex::platform
