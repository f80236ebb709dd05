#include "platform/capture_scheduler.h"

#include "platform/screen_capture.h"
#include "support/named_case.h"
#include "support/stepped_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace varnex::platform {
// Named, so that a batched build with the folder's other tests keeps these names apart.
namespace capture_pacing {
namespace {

using testing_support::SteppedClock;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMillisecond = 1'000'000;
constexpr std::int64_t kIdleRepeat = static_cast<std::int64_t>(ScreenCapture::kIdleRepeatSeconds * 1e9);
// What the capture paced by changes uses.
constexpr CaptureScheduler::Tolerance kTolerance{.keptLateness = 0.5, .earliness = 0.5};

// A desktop that changes on a schedule, and the capture loop around the scheduler as the capture thread
// runs it, on the stepped clock: a change is seen `seenAfter` after it happens, and the capture tells the
// scheduler when it first sees one; a grab takes the damage at its start and its read then takes `read`
// of the clock; a wait for a change ends when one is seen, a wait for a slot does not.
struct Desktop {
  std::vector<std::int64_t> changes;    // when each change happened
  std::vector<std::int64_t> seenAfter;  // and how long until the capture saw it
  [[nodiscard]] std::int64_t seenAt(std::size_t i) const { return changes[i] + seenAfter[i]; }
};

struct Frame {
  std::int64_t start;
  std::int64_t end;  // when it left: start plus the read
  bool repeat;
};

std::vector<Frame> runCapture(SteppedClock& clock, CaptureScheduler& pacing, const Desktop& desktop,
                              std::int64_t read, std::int64_t until) {
  const auto now = [&] { return static_cast<std::int64_t>(clock.uptimeNanoseconds()); };
  const auto advanceTo = [&](std::int64_t at) {
    if (at > now()) clock.advance(static_cast<double>(at - now()) / 1e9);
  };
  std::vector<Frame> frames;
  std::int64_t taken = 0;  // changes up to this time are in a frame
  while (now() < until) {
    const std::int64_t at = now();
    bool pending = false;
    std::optional<std::int64_t> nextSeen;
    for (std::size_t i = 0; i < desktop.changes.size(); ++i) {
      if (desktop.changes[i] <= taken) continue;
      if (desktop.seenAt(i) <= at)
        pending = true;
      else
        nextSeen = std::min(nextSeen.value_or(desktop.seenAt(i)), desktop.seenAt(i));
    }
    if (pending) pacing.changeSeen(at);
    const CaptureScheduler::Step step = pacing.next(at, pending || frames.empty());
    switch (step.action) {
      case CaptureScheduler::Action::grab:
        pacing.grabbed(at);
        taken = at;
        advanceTo(at + read);
        frames.push_back({at, now(), false});
        break;
      case CaptureScheduler::Action::repeat:
        pacing.repeated(at);
        frames.push_back({at, at, true});
        break;
      case CaptureScheduler::Action::wait: {
        EXPECT_GT(step.until, at) << "a wait that does not wait spins the capture thread";
        std::int64_t wake = std::min(step.until, until);
        if (!pending && nextSeen) wake = std::min(wake, *nextSeen);
        advanceTo(std::max(wake, at + 1));
        break;
      }
    }
  }
  return frames;
}

struct PacingCase {
  const char* name;
  int frameRate;
  std::int64_t read;         // how long each grab's read takes
  std::int64_t firstChange;  // after the first frame
  std::int64_t changeEvery;  // between changes
  int changes;
  std::int64_t seenLateBy;  // the most a change is seen late (spread over the changes, unevenly)
  int lateChange;           // one change (its index) seen `lateChangeBy` late instead; -1: none
  std::int64_t lateChangeBy;
  std::int64_t quietAfter;  // how long the run goes on after the last change
  // Expected:
  bool eachInAFrameOfItsOwn;   // no two changes merge into one frame
  std::int64_t latestLeaving;  // the most any change waits from being seen until its frame has left
  int fewestGrabs, mostGrabs;  // after the first frame
  int repeats;                 // idle repeats
  std::int64_t closestFrames;  // the least time between two frames' starts
  int promptFrom;              // from this change on, each leaves within one read of being seen; -1: none
};

constexpr std::int64_t k60 = kSecond / 60;
constexpr std::int64_t k30 = kSecond / 30;

const PacingCase kCases[] = {
    // A desktop changing at the ceiling's rate, each change seen at once, each read a third of an
    // interval: every change is captured, each within one read of its change.
    {"ChangesAtTheCeilingWithAReadOfAThirdOfAnInterval", 60, k60 / 3, k60 + k60 / 4, k60, 240, 0, -1, 0,
     500 * kMillisecond, true, k60 / 3, 240, 240, 0, k60, 0},
    {"ChangesAtTheCeilingOfThirty", 30, k30 / 3, k30 + k30 / 5, k30, 90, 0, -1, 0, 500 * kMillisecond, true,
     k30 / 3, 90, 90, 0, k30, 0},
    // Seen up to two fifths of an interval late, unevenly: still one frame a change, each taken once it
    // was seen (or no later than the slot the cadence set).
    {"ChangesAtTheCeilingSeenUnevenly", 60, k60 / 3, k60 + k60 / 4, k60, 240, 2 * k60 / 5, -1, 0,
     500 * kMillisecond, true, 2 * k60 / 5 + k60 / 3, 240, 240, 0, k60 - 2 * k60 / 5, -1},
    // One change seen most of an interval late (the machine was busy), the others at once: the change
    // after it waits for its slot, and from the one after that on each is taken as soon as it is seen.
    {"ChangesAtTheCeilingAfterOneSeenLate", 60, k60 / 3, k60 + k60 / 10, k60, 240, 0, 10, 9 * k60 / 10,
     500 * kMillisecond, true, k60 / 2 + k60 / 3, 240, 240, 0, k60 / 10, 12},
    // Slower than the ceiling: each change is grabbed the moment it is seen.
    {"SlowerChangesAreTakenAtOnce", 60, k60 / 3, 2 * k60, 5 * k60 / 2, 80, 0, -1, 0, 500 * kMillisecond, true,
     k60 / 3, 80, 80, 0, 2 * k60, 0},
    // A change every millisecond for two seconds: held to the ceiling, never two frames within an
    // interval, and no change waits longer than an interval and a read.
    {"AFloodOfDamageStaysAtTheCeiling", 60, k60 / 3, kMillisecond, kMillisecond, 2000, 0, -1, 0, 0, false,
     k60 + k60 / 3, 119, 121, 0, k60, -1},
    {"AFloodSeenUnevenlyStaysAtTheCeiling", 60, k60 / 3, kMillisecond, kMillisecond, 2000, k60 / 3, -1, 0, 0,
     false, k60 + k60 / 3 + k60 / 3, 118, 121, 0, k60 / 2, -1},
    // Reads longer than an interval: frames as fast as the reads allow, no burst to catch up.
    {"AFloodWithReadsLongerThanAnInterval", 60, 3 * k60 / 2, kMillisecond, kMillisecond, 2000, 0, -1, 0, 0,
     false, 3 * k60 + k60 / 2, 79, 81, 0, 3 * k60 / 2, -1},
    // Three changes, then three and a half quiet seconds: the last picture goes out again every second.
    {"AnUnchangedPictureIsRepeatedEverySecond", 60, k60 / 3, k60, 5 * k60, 3, 0, -1, 0,
     3 * kSecond + kSecond / 2, true, k60 / 3, 3, 3, 3, k60, 0},
};

class CapturePacing : public testing::TestWithParam<PacingCase> {};

TEST_P(CapturePacing, TakesEveryChangeInTimeWithoutPassingTheCeiling) {
  const PacingCase& c = GetParam();
  SteppedClock clock;
  const auto start = static_cast<std::int64_t>(clock.uptimeNanoseconds());
  Desktop desktop;
  for (int i = 0; i < c.changes; ++i) {
    desktop.changes.push_back(start + c.firstChange + i * c.changeEvery);
    // An uneven spread: 0, 3/4, 1/4, 1, 1/2 of the most, over and over.
    constexpr std::int64_t kSpread[] = {0, 3, 1, 4, 2};
    desktop.seenAfter.push_back(c.seenLateBy * kSpread[i % 5] / 4);
  }
  if (c.lateChange >= 0) desktop.seenAfter[static_cast<std::size_t>(c.lateChange)] = c.lateChangeBy;
  const std::int64_t end = desktop.changes.back() + c.quietAfter + c.read + k30;
  CaptureScheduler pacing(c.frameRate, kTolerance, kIdleRepeat);
  const std::vector<Frame> frames = runCapture(clock, pacing, desktop, c.read, end);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().start, start);  // the first frame at once

  int grabs = 0, repeats = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) ++(frames[i].repeat ? repeats : grabs);
  EXPECT_GE(grabs, c.fewestGrabs);
  EXPECT_LE(grabs, c.mostGrabs);
  EXPECT_EQ(repeats, c.repeats);

  // Each change: the first frame that started at or after it holds it.
  std::int64_t latest = 0;
  int merged = 0;
  std::optional<std::size_t> lastHolder;
  for (std::size_t i = 0; i < desktop.changes.size(); ++i) {
    const std::int64_t change = desktop.changes[i];
    const auto holder =
        std::ranges::find_if(frames, [&](const Frame& f) { return !f.repeat && f.start >= change; });
    ASSERT_NE(holder, frames.end()) << "a change at +" << (change - start) / 1000 << " us never captured";
    const std::int64_t leftAfterSeen = holder->end - std::min(desktop.seenAt(i), holder->start);
    latest = std::max(latest, leftAfterSeen);
    if (c.promptFrom >= 0 && i >= static_cast<std::size_t>(c.promptFrom)) {
      EXPECT_LE(leftAfterSeen, c.read) << "change " << i;
    }
    const auto index = static_cast<std::size_t>(holder - frames.begin());
    if (lastHolder == index) ++merged;
    lastHolder = index;
  }
  EXPECT_LE(latest, c.latestLeaving);
  if (c.eachInAFrameOfItsOwn) {
    EXPECT_EQ(merged, 0);
  }

  // The ceiling: never two frames closer than the case allows, and over any run of frames no more than
  // the rate allows plus one.
  const std::int64_t interval = kSecond / c.frameRate;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(frames[i].start - frames[i - 1].start, c.closestFrames) << "frame " << i;
    }
    for (std::size_t j = i + 1; j < frames.size(); ++j) {
      ASSERT_GE(frames[j].start - frames[i].start, static_cast<std::int64_t>(j - i - 1) * interval)
          << "frames " << i << " to " << j;
    }
  }
  // Each repeat a second after the frame before it.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].repeat) {
      EXPECT_EQ(frames[i].start - frames[i - 1].start, kIdleRepeat) << "frame " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CapturePacing, testing::ValuesIn(kCases), testing_support::NamedCase{});

// Counting from the end of each read, frames drift a read later each time until changes merge: the
// cadence must count from where each grab started.
TEST(CaptureScheduler, TheNextSlotCountsFromTheGrabsStartNotTheEndOfItsRead) {
  CaptureScheduler pacing(60, kTolerance, kIdleRepeat);
  const std::int64_t t = 5 * kSecond;
  pacing.grabbed(t);
  EXPECT_EQ(pacing.nextGrabAt(t + k60 / 3), t + k60);
  // A frame a little late keeps the cadence: the next may start an interval after its slot.
  pacing.grabbed(t + k60 + k60 / 4);
  EXPECT_EQ(pacing.nextGrabAt(t + k60 + k60 / 2), t + 2 * k60);
  EXPECT_EQ(pacing.next(t + 2 * k60, true).action, CaptureScheduler::Action::grab);
  // More than half an interval late: the cadence moves by the rest, no more.
  pacing.grabbed(t + 2 * k60 + 3 * k60 / 4);
  EXPECT_EQ(pacing.nextGrabAt(t + 2 * k60 + 3 * k60 / 4), t + 3 * k60 + k60 / 4);
  // A flood: changes seen at once after that grab wait for the slot.
  pacing.changeSeen(t + 2 * k60 + 3 * k60 / 4 + kMillisecond);
  const auto waiting = pacing.next(t + 3 * k60, true);
  EXPECT_EQ(waiting.action, CaptureScheduler::Action::wait);
  EXPECT_EQ(waiting.until, t + 3 * k60 + k60 / 4);
  // Nothing changed: a wait until the idle repeat, then the repeat.
  EXPECT_EQ(pacing.next(t + 4 * k60, false).until, t + 2 * k60 + 3 * k60 / 4 + kIdleRepeat);
  EXPECT_EQ(pacing.next(t + 2 * k60 + 3 * k60 / 4 + kIdleRepeat, false).action,
            CaptureScheduler::Action::repeat);
}

// A change first seen late in the interval may go up to half an interval before its slot; one seen
// early in it (more of a flood) may not.
TEST(CaptureScheduler, OnlyAChangeSeenLateInTheIntervalGoesBeforeItsSlot) {
  const std::int64_t t = 5 * kSecond;
  CaptureScheduler late(60, kTolerance, kIdleRepeat);
  late.grabbed(t);
  late.grabbed(t + k60 + k60 / 10);  // a little late: its slot is t + k60, the next t + 2 k60
  late.changeSeen(t + k60 + 8 * k60 / 10);
  EXPECT_EQ(late.nextGrabAt(t + k60 + 8 * k60 / 10), t + k60 + 8 * k60 / 10);
  CaptureScheduler early(60, kTolerance, kIdleRepeat);
  early.grabbed(t);
  early.grabbed(t + k60 + k60 / 10);
  early.changeSeen(t + k60 + k60 / 10 + k60 / 3);  // during that grab's read
  EXPECT_EQ(early.nextGrabAt(t + k60 + 8 * k60 / 10), t + 2 * k60);
  // A timer capture sees no changes: it never goes early.
  CaptureScheduler timer(60, {.keptLateness = 0.5, .earliness = 0}, kIdleRepeat);
  timer.grabbed(t);
  timer.changeSeen(t + 8 * k60 / 10);
  EXPECT_EQ(timer.nextGrabAt(t + 8 * k60 / 10), t + k60);
}

TEST(CaptureScheduler, ANewFrameRateCountsFromTheLastSlot) {
  CaptureScheduler pacing(60, kTolerance, kIdleRepeat);
  const std::int64_t t = 5 * kSecond;
  pacing.grabbed(t);
  pacing.setFrameRate(30);
  EXPECT_EQ(pacing.nextGrabAt(t), t + k30);
  pacing.setFrameRate(1000);  // held to the highest rate a capture takes
  EXPECT_EQ(pacing.nextGrabAt(t), t + kSecond / CaptureSettings::kMaxFrameRate);
}

}  // namespace
}  // namespace capture_pacing
}  // namespace varnex::platform
