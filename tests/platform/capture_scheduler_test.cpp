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
// What the capture paced by changes uses, and what the capture on a timer uses.
constexpr CaptureScheduler::Tolerance kTolerance{.keptLateness = 0, .earliness = 1};
constexpr CaptureScheduler::Tolerance kTimerTolerance{.keptLateness = 0.5, .earliness = 0};

// A desktop that changes on a schedule, and the capture loop around the scheduler as the capture thread
// runs it, on the stepped clock: a change is seen `seenAfter` after it happens; a grab takes the damage at
// its start and its read then takes `read` of the clock; the capture tells the scheduler of each new
// sighting; a wait for a change, and a renew, end when one is seen, a wait for a slot does not.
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
  const std::int64_t start = now();
  std::vector<Frame> frames;
  std::int64_t taken = 0;  // changes up to this time are in a frame
  // As the server reports damage: once, for the first change made after the damage was last taken (by
  // a grab, or kept by a renew), when that change is seen.
  std::int64_t armed = 0;
  bool told = false;
  const auto firstSeenAfter = [&](std::int64_t at) {
    std::optional<std::int64_t> seen;
    for (std::size_t i = 0; i < desktop.changes.size(); ++i) {
      if (desktop.changes[i] > at) seen = std::min(seen.value_or(desktop.seenAt(i)), desktop.seenAt(i));
    }
    return seen;
  };
  while (now() < until) {
    const std::int64_t at = now();
    bool pending = false;
    for (std::size_t i = 0; i < desktop.changes.size(); ++i) {
      if (desktop.changes[i] > taken && desktop.seenAt(i) <= at) pending = true;
    }
    const std::optional<std::int64_t> report = told ? std::nullopt : firstSeenAfter(armed);
    if (report && *report <= at) {
      pacing.changeSeen(at);
      told = true;
    }
    const CaptureScheduler::Step step = pacing.next(at, pending || frames.empty());
    switch (step.action) {
      case CaptureScheduler::Action::grab:
        pacing.grabbed(at);
        taken = armed = at;
        told = false;
        advanceTo(at + read);
        frames.push_back({at, now(), false});
        break;
      case CaptureScheduler::Action::repeat:
        pacing.repeated(at);
        frames.push_back({at, at, true});
        break;
      case CaptureScheduler::Action::wait:
      case CaptureScheduler::Action::renew: {
        // A wait that does not wait spins the capture thread: the loop would ask again at once, and get
        // the same answer, for as long as nothing else changes.
        if (step.until <= at) {
          ADD_FAILURE() << "a wait until +" << (step.until - start) / 1000 << " us asked at +"
                        << (at - start) / 1000 << " us spins the capture thread";
          return frames;
        }
        std::int64_t wake = std::min(step.until, until);
        // A wait with no change pending ends when one is seen; a renew, when one made after it is.
        if (step.action == CaptureScheduler::Action::renew) {
          armed = at;
          told = false;
        }
        const std::optional<std::int64_t> next = told ? std::nullopt : firstSeenAfter(armed);
        if ((!pending || step.action == CaptureScheduler::Action::renew) && next && *next > at)
          wake = std::min(wake, *next);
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
  int splitChange;          // one change (its index) that comes in two parts; -1: none
  std::int64_t splitAfter;  // the second part this long after the first (a change of its own)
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
     500 * kMillisecond, -1, 0, true, k60 / 3, 240, 240, 0, k60, 0},
    {"ChangesAtTheCeilingOfThirty", 30, k30 / 3, k30 + k30 / 5, k30, 90, 0, -1, 0, 500 * kMillisecond, -1, 0,
     true, k30 / 3, 90, 90, 0, k30, 0},
    // Seen up to two fifths of an interval late, unevenly: still one frame a change, each taken once it
    // was seen (or no later than the slot the cadence set).
    {"ChangesAtTheCeilingSeenUnevenly", 60, k60 / 3, k60 + k60 / 4, k60, 240, 2 * k60 / 5, -1, 0,
     500 * kMillisecond, -1, 0, true, 2 * k60 / 5 + k60 / 3, 240, 240, 0, k60 - 2 * k60 / 5, -1},
    // One change seen most of an interval late (the machine was busy), the others at once: the change
    // after it waits for its slot, and from the one after that on each is taken as soon as it is seen.
    {"ChangesAtTheCeilingAfterOneSeenLate", 60, k60 / 3, k60 + k60 / 10, k60, 240, 0, 10, 9 * k60 / 10,
     500 * kMillisecond, -1, 0, true, k60 / 2 + k60 / 3, 240, 240, 0, k60 / 10, 12},
    // A desktop changing at the ceiling's rate whose changes come a fifth of an interval after the
    // frames (the phase the two happened to start in): each change is taken at once, not held for a
    // cadence set before the desktop changed, which would keep every one of them waiting most of an
    // interval for as long as the two rates stay equal.
    {"ChangesAtTheCeilingJustAfterEachFrame", 60, k60 / 10, k60 / 5, k60, 240, 0, -1, 0, 500 * kMillisecond,
     -1, 0, true, k60 / 10, 240, 240, 0, k60 / 5, 0},
    // The same with each change made while the frame before it was being read: it goes once that read
    // has ended, and from the next change on each is taken the moment it is seen.
    {"ChangesAtTheCeilingEachMadeDuringARead", 60, k60 / 10, k60 / 20, k60, 240, 0, -1, 0, 500 * kMillisecond,
     -1, 0, true, k60 / 10 + k60 / 20, 240, 240, 0, k60 / 10, 1},
    // One change of a desktop at the ceiling's rate comes in two parts (a paint the server ran in two
    // goes on a busy machine): the first seen a third of an interval late, the second half an interval
    // after the change. The second part is a frame of its own, one more than the ceiling allows for as
    // long as the rates stay equal: the change after it waits for the cadence, the one after that goes
    // together with the next, and from then on each is taken at once again, instead of every later change
    // waiting a third of an interval for the cadence.
    {"ChangesAtTheCeilingOneInTwoParts", 60, k60 / 10, k60 + k60 / 5, k60, 240, 0, 20, k60 / 3,
     500 * kMillisecond, 20, k60 / 2, false, k60 + k60 / 10, 240, 240, 0, k60 / 6, 24},
    // The same desktop stopping two changes after the one in two parts: the last change, which would
    // have gone with the next, has none to go with. It goes an interval after its slot, not never, and
    // the capture waits for that time instead of asking again at once, over and over.
    {"TheLastChangeOfARunAfterOneInTwoParts", 60, k60 / 10, k60 + k60 / 5, k60, 23, 0, 20, k60 / 3,
     500 * kMillisecond, 20, k60 / 2, true, 3 * k60 / 2, 24, 24, 0, k60 / 6, -1},
    // Three changes only: the first seen late and in two parts, the second waits for the cadence, the
    // third, the last, is kept for a next change that never comes.
    {"AShortRunEndingTwoChangesAfterOneInTwoParts", 60, k60 / 10, k60 + k60 / 5, k60, 3, 0, 0, k60 / 3,
     500 * kMillisecond, 0, k60 / 2, true, 3 * k60 / 2, 4, 4, 0, k60 / 6, -1},
    // Slower than the ceiling: each change is grabbed the moment it is seen.
    {"SlowerChangesAreTakenAtOnce", 60, k60 / 3, 2 * k60, 5 * k60 / 2, 80, 0, -1, 0, 500 * kMillisecond, -1,
     0, true, k60 / 3, 80, 80, 0, 2 * k60, 0},
    // A change every millisecond for two seconds: held to the ceiling, and no change waits longer than an
    // interval, a read and the time to the next change (which it may go with). The first change, made
    // during the first frame's read, goes once that read has ended, as a change of a desktop at the
    // ceiling's rate made during a read must (at that moment the two look the same): one frame early
    // after the quiet spell, then frames an interval apart.
    {"AFloodOfDamageStaysAtTheCeiling", 60, k60 / 3, kMillisecond, kMillisecond, 2000, 0, -1, 0, 0, -1, 0,
     false, k60 + k60 / 3 + kMillisecond, 119, 122, 0, k60 / 3, -1},
    {"AFloodSeenUnevenlyStaysAtTheCeiling", 60, k60 / 3, kMillisecond, kMillisecond, 2000, k60 / 3, -1, 0, 0,
     -1, 0, false, k60 + k60 / 3 + k60 / 3, 118, 122, 0, k60 / 3, -1},
    // Reads longer than an interval: frames as fast as the reads allow, no burst to catch up.
    {"AFloodWithReadsLongerThanAnInterval", 60, 3 * k60 / 2, kMillisecond, kMillisecond, 2000, 0, -1, 0, 0,
     -1, 0, false, 3 * k60 + k60 / 2, 79, 81, 0, 3 * k60 / 2, -1},
    // Three changes, then three and a half quiet seconds: the last picture goes out again every second.
    {"AnUnchangedPictureIsRepeatedEverySecond", 60, k60 / 3, k60, 5 * k60, 3, 0, -1, 0,
     3 * kSecond + kSecond / 2, -1, 0, true, k60 / 3, 3, 3, 3, k60, 0},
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
  if (c.splitChange >= 0) {
    const auto at = static_cast<std::ptrdiff_t>(c.splitChange) + 1;
    desktop.changes.insert(desktop.changes.begin() + at,
                           desktop.changes[static_cast<std::size_t>(at - 1)] + c.splitAfter);
    desktop.seenAfter.insert(desktop.seenAfter.begin() + at, 0);
  }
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
// cadence must count from where each grab started. On a timer, where the cadence is the frames'.
TEST(CaptureScheduler, TheNextSlotCountsFromTheGrabsStartNotTheEndOfItsRead) {
  CaptureScheduler pacing(60, kTimerTolerance, kIdleRepeat);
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
  const auto waiting = pacing.next(t + 3 * k60, true);
  EXPECT_EQ(waiting.action, CaptureScheduler::Action::wait);
  EXPECT_EQ(waiting.until, t + 3 * k60 + k60 / 4);
  // Nothing changed: a wait until the idle repeat, then the repeat.
  EXPECT_EQ(pacing.next(t + 4 * k60, false).until, t + 2 * k60 + 3 * k60 / 4 + kIdleRepeat);
  EXPECT_EQ(pacing.next(t + 2 * k60 + 3 * k60 / 4 + kIdleRepeat, false).action,
            CaptureScheduler::Action::repeat);
}

// Paced by changes, a change is grabbed as soon as it is seen, however soon after the last frame,
// unless the frame before went early too: then it waits for the cadence, which the early frames did not
// move. A late frame moves the cadence to itself. A timer capture never goes early.
TEST(CaptureScheduler, AChangeGoesAtOnceUnlessTheFrameBeforeWentEarly) {
  const std::int64_t t = 5 * kSecond;
  CaptureScheduler pacing(60, kTolerance, kIdleRepeat);
  pacing.grabbed(t);
  EXPECT_EQ(pacing.next(t + k60 / 10, true).action, CaptureScheduler::Action::grab);  // seen during the read
  pacing.grabbed(t + k60 / 10);
  const auto waiting = pacing.next(t + k60 / 5, true);
  EXPECT_EQ(waiting.action, CaptureScheduler::Action::wait);
  EXPECT_EQ(waiting.until, t + k60);
  pacing.grabbed(t + k60);
  EXPECT_EQ(pacing.nextGrabAt(t + k60 + k60 / 10), t + 2 * k60);
  // A frame half an interval after its slot (t + 3 k60): a change seen after it goes at once again.
  pacing.grabbed(t + 3 * k60 + k60 / 2);
  EXPECT_EQ(pacing.nextGrabAt(t + 3 * k60 + k60 / 2 + k60 / 10), t + 3 * k60 + k60 / 2 + k60 / 10);
  CaptureScheduler timer(60, kTimerTolerance, kIdleRepeat);
  timer.grabbed(t);
  EXPECT_EQ(timer.nextGrabAt(t + 8 * k60 / 10), t + k60);
}

TEST(CaptureScheduler, ANewFrameRateCountsFromTheLastSlot) {
  CaptureScheduler pacing(60, kTimerTolerance, kIdleRepeat);
  const std::int64_t t = 5 * kSecond;
  pacing.grabbed(t);
  pacing.setFrameRate(30);
  EXPECT_EQ(pacing.nextGrabAt(t), t + k30);
  pacing.setFrameRate(1000);  // held to the highest rate a capture takes
  EXPECT_EQ(pacing.nextGrabAt(t), t + kSecond / CaptureSettings::kMaxFrameRate);
  // Paced by changes, frames that went early at a lower rate do not hold the first one at a higher rate
  // beyond an interval after the last frame.
  CaptureScheduler changes(30, kTolerance, kIdleRepeat);
  changes.grabbed(t);
  changes.grabbed(t + k30 / 10);  // early: its slot is t + k30
  changes.setFrameRate(60);
  EXPECT_EQ(changes.nextGrabAt(t + k30 / 10), t + k30 / 10 + k60);
}

}  // namespace
}  // namespace capture_pacing
}  // namespace varnex::platform
