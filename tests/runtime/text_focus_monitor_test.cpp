/*
 * Tests the text-focus monitor against a fake reader that queues each read and completes it only
 * when the test calls `answer`, and a stepped clock that fires timers only when advanced. This
 * lets each test choose exactly when a read finishes and what focus it reports. The fixture wires
 * two fields into the monitor: `usable_` for the display and `front_` for the process in front. It
 * records every snapshot the monitor sends in `sent_`. The tests cover poll pacing, the repeat of
 * an unchanged focus, confirming a lost focus, input-triggered reads, dropping stale answers, and
 * destroying the monitor mid-read.
 */
#include "runtime/text_focus_monitor.h"

#include "support/stepped_clock.h"

#include <gtest/gtest.h>

#include <deque>

namespace varnex::runtime {
namespace {

using session::TextFocusRect;
using session::TextFocusSnapshot;
using State = TextFocusSnapshot::State;

// Answers reads when the test says so, with the focus the test sets.
struct FakeReader final : platform::TextFocusReader {
  // A pending read keeps its callback, so the monitor sees a read in flight until the test answers
  // it.
  struct Read {
    std::int64_t processID;
    Done done;
  };
  std::deque<Read> reads;
  TextFocusSnapshot focus{State::none, 0, std::nullopt, std::nullopt};
  // Counts `forgetPrevious` calls; stopping with a read pending must make exactly one.
  int forgets = 0;

  bool tracksFocus() const override { return true; }
  // Only queues the request; nothing is reported until `answer`.
  void read(std::int64_t processID, const platform::PixelRect&, Done done) override {
    reads.push_back({processID, std::move(done)});
  }
  void forgetPrevious() override { ++forgets; }
  // Completes the oldest read with the current focus.
  void answer() {
    // A read must be queued; `front()` on an empty deque is undefined.
    auto read = std::move(reads.front());
    reads.pop_front();
    // Reports the focus as it is now, not as it was when the read began, so a test can change
    // `front_` or `focus` between the two.
    read.done(focus);
  }
};

// The two fields differ in their rectangle, which the monitor sends at once as a change.
const TextFocusSnapshot kField{State::editable, 1, TextFocusRect{0.1, 0.1, 0.5, 0.05}, std::nullopt};
const TextFocusSnapshot kOtherField{State::editable, 2, TextFocusRect{0.1, 0.3, 0.5, 0.05}, std::nullopt};
const TextFocusSnapshot kNone{State::none, 2, std::nullopt, std::nullopt};

class FocusMonitor : public testing::Test {
 protected:
  // The lambdas read `usable_` and `front_` at call time, so a test can flip them mid-run.
  FocusMonitor()
      : monitor_({{0, 0}, {800, 600}}, [this](const TextFocusSnapshot& s) { sent_.push_back(s); },
                 {timers_, reader_, [this] { return usable_; }, [this] { return front_; }}) {}

  // Lets the poll run and answers its read.
  void poll() {
    timers_.advance(TextFocusMonitor::kPollSeconds);
    // A failed ASSERT here returns only from `poll`, not from the calling test.
    ASSERT_EQ(reader_.reads.size(), 1u);
    reader_.answer();
  }

  testing_support::SteppedClock timers_;
  FakeReader reader_;
  bool usable_ = true;
  std::int64_t front_ = 77;
  std::vector<TextFocusSnapshot> sent_;
  // Declared last, so it is built after everything its lambdas and references use and destroyed
  // before them.
  TextFocusMonitor monitor_;
};

TEST_F(FocusMonitor, ReadsAtOnceThenEveryQuarterSecondAndRepeatsAnUnchangedFocusEveryTwoSeconds) {
  reader_.focus = kField;
  monitor_.start();
  // `start` reads at once, for the process in `front_` (77).
  ASSERT_EQ(reader_.reads.size(), 1u);
  EXPECT_EQ(reader_.reads.front().processID, 77);
  reader_.answer();
  EXPECT_EQ(sent_, (std::vector<TextFocusSnapshot>{kField}));
  // 7 polls of 0.25 s each; only the eighth, at 2 s, resends the unchanged field.
  for (int i = 0; i < 7; ++i) poll();  // 1.75 s: unchanged, not repeated yet
  EXPECT_EQ(sent_.size(), 1u);
  poll();  // 2 s
  EXPECT_EQ(sent_, (std::vector<TextFocusSnapshot>{kField, kField}));
  monitor_.start();  // already running: nothing new
  EXPECT_TRUE(reader_.reads.empty());
}

TEST_F(FocusMonitor, AnotherFieldIsSentAtOnceAndALossOnlyWhenTwoReadsAgree) {
  reader_.focus = kField;
  monitor_.start();
  reader_.answer();
  reader_.focus = kOtherField;
  poll();
  EXPECT_EQ(sent_.back(), kOtherField);
  reader_.focus = kNone;
  poll();
  EXPECT_EQ(sent_.size(), 2u);  // the first "none" waits for confirmation
  poll();
  EXPECT_EQ(sent_, (std::vector<TextFocusSnapshot>{kField, kOtherField, kNone}));
}

TEST_F(FocusMonitor, InputBringsAReadSixtyMillisecondsLaterButNotWithinTheSpacing) {
  monitor_.start();
  reader_.answer();
  monitor_.inputChanged();
  // The refresh comes due 0.06 s after the start's read, closer than the spacing allows.
  timers_.advance(0.06);
  EXPECT_TRUE(reader_.reads.empty());  // 0.06 s after the last read: too soon
  timers_.advance(0.1);
  monitor_.inputChanged();
  monitor_.inputChanged();  // one refresh at a time
  // The second input arrived at 0.16 s, so its read is due at 0.22 s: not at 0.219 s, but by 0.221
  // s.
  timers_.advance(0.059);
  EXPECT_TRUE(reader_.reads.empty());
  timers_.advance(0.002);
  EXPECT_EQ(reader_.reads.size(), 1u);
  // A read in flight holds back the next: the poll finds the monitor busy.
  timers_.advance(TextFocusMonitor::kPollSeconds);
  EXPECT_EQ(reader_.reads.size(), 1u);
}

TEST_F(FocusMonitor, ReadsOverTakenByAnotherApplicationOrAStopAreDropped) {
  reader_.focus = kField;
  monitor_.start();
  front_ = 78;  // another application came to the front while the read ran
  reader_.answer();
  EXPECT_TRUE(sent_.empty());
  poll();
  EXPECT_EQ(sent_.size(), 1u);
  timers_.advance(TextFocusMonitor::kPollSeconds);
  // Stopping with a read pending tells the reader to forget it, and the later answer is dropped.
  monitor_.stop();
  EXPECT_EQ(reader_.forgets, 1);
  reader_.answer();
  EXPECT_EQ(sent_.size(), 1u);
  timers_.advance(5);
  EXPECT_TRUE(reader_.reads.empty());
  // Stop also cancels the pending poll timer.
  EXPECT_EQ(timers_.waiting(), 0u);
}

TEST_F(FocusMonitor, AnUnusableDisplayReportsUnavailableOnceAndStops) {
  monitor_.start();
  reader_.answer();
  usable_ = false;
  timers_.advance(TextFocusMonitor::kPollSeconds);
  EXPECT_EQ(sent_.back(), (TextFocusSnapshot{State::unavailable, 0, std::nullopt, std::nullopt}));
  EXPECT_FALSE(monitor_.running());
  const auto count = sent_.size();
  timers_.advance(5);
  EXPECT_EQ(sent_.size(), count);
  EXPECT_TRUE(reader_.reads.empty());
}

TEST_F(FocusMonitor, DestroyedWhileAReadRunsDropsTheAnswer) {
  auto monitor = std::make_unique<TextFocusMonitor>(
      platform::PixelRect{{0, 0}, {10, 10}}, [this](const TextFocusSnapshot& s) { sent_.push_back(s); },
      TextFocusMonitor::Desktop{timers_, reader_, [] { return true; }, [] { return std::int64_t{1}; }});
  monitor->start();
  monitor.reset();
  // The fake still holds the destroyed monitor's callback; answering it must reach nothing.
  reader_.answer();
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(timers_.waiting(), 0u);
}

}  // namespace
}  // namespace varnex::runtime
