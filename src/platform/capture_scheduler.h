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
// was late beyond that.
//
// A frame may start up to `earliness` before its slot, and one that does keeps the cadence as it was, so
// the frames after it pay for it: over any run of frames never more than the ceiling allows plus one
// (the two tolerances together are at most an interval). A capture paced by changes goes a whole
// interval early and keeps no lateness: a change is grabbed the moment it is seen unless that would pass
// the ceiling, and the cadence is set by the changes themselves. A cadence fixed by the frames before a
// desktop started changing at the ceiling's rate would otherwise hold every change of it for the same
// part of an interval, for as long as the two rates stay equal (a change seen just after a frame, or
// during its read, waited most of an interval each time). A flood of damage costs one frame early after
// a quiet spell, then frames an interval apart.
//
// At equal rates a frame more than the changes (a change that came in two parts, the second its own
// frame) spends that interval for good: every later change would wait for the cadence by the same part
// of an interval. So when the change of the frame before waited for the cadence and this one would too,
// it is not grabbed at its slot but goes with the next change seen after it (or an interval after its
// slot, when none comes): the two changes share a frame once, and the cadence then has room again. A
// flood (changes all the time) loses nothing by it: the next change comes at once.
//
// Times are nanoseconds on the capture's uptime clock; a grab's time is when it started (when the pending
// damage was taken), not when its read ended.
class CaptureScheduler {
 public:
  struct Tolerance {
    double keptLateness = 0;  // in intervals (0 to 1): how late a frame may start and keep the cadence
    double earliness = 0;     // in intervals (0 to 1 less keptLateness): how early a frame may start
  };
  // `idleRepeatNanoseconds`: how long an unchanged picture waits before it is handed out again.
  CaptureScheduler(int frameRate, Tolerance tolerance, std::int64_t idleRepeatNanoseconds);

  enum class Action {
    grab,    // take the screen now
    repeat,  // hand the last picture out again now
    wait,    // nothing until `until` (or until a change is seen, when none was pending)
    renew,   // keep what changed so far for the next frame; grab when a further change is seen, or at `until`
  };
  struct Step {
    Action action = Action::wait;
    std::int64_t until = 0;  // for wait: absolute time
  };
  // What to do at `now`, with `changed` when a change has been seen and not yet grabbed (a capture that
  // grabs every interval whatever changed passes true). Before the first frame, a grab.
  [[nodiscard]] Step next(std::int64_t now, bool changed) const;

  // A change was seen at `at`: each new sighting (the capture sees one when the damage it had not yet
  // taken grows again after a renew). A capture that grabs every interval whatever changed does not call it.
  void changeSeen(std::int64_t at);
  // What was seen changed nothing to grab (damage elsewhere, or read already): no change is waiting.
  void changeDropped() { firstSeen_.reset(); }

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
  std::int64_t slot_ = 0;  // the slot of the last frame: the cadence's time for it
  [[nodiscard]] std::int64_t cadenceAt() const;

  std::int64_t lastLeft_ = 0;              // when the last frame (grabbed or repeated) started
  std::optional<std::int64_t> firstSeen_;  // when the change waiting now was first seen
  std::int64_t lastSeen_ = 0;              // the last sighting of a change
  bool heldBack_ = false;                  // the last frame's change waited for the cadence
};

}  // namespace varnex::platform
