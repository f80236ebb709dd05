/*
 * Checks the session's stream measurement rules against fixed inputs and expected outputs. It
 * covers when a run of feedback reports lets the iPad rule prefer detail and which single figure
 * cancels that. It covers how two cumulative counter samples become loss, decode, jitter and
 * frame-drop figures, and the delay a bulk transfer waits under a flag or a poor link. It also
 * covers how the latency window filters, trims and summarises its samples. Every test builds its
 * own objects, so no state passes between tests.
 */
#include "session/stream_measurements.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnex::session {
namespace {

using std::chrono::milliseconds;

// The figures of a viewer's feedback report that the iPad rule reads, with healthy defaults; they become
// a real feedback report where the rule takes one.
struct Figures {
  bool constrained = false;
  double loss = 0;
  double rtt = 0.03;
  double decodeMilliseconds = 5;
  std::optional<double> jitterMilliseconds = std::nullopt;

  // Each figure is copied over a default report, so a table entry only has to name the figure it
  // changes and the rest stay at the healthy values above.
  operator StreamFeedback() const {  // NOLINT: implicit on purpose, the tables read better
    auto feedback = StreamFeedback::makeDefault("6f1c1f0e-4d55-4b8a-9a43-3c4f5b1f2a10");
    feedback.constrained = constrained;
    feedback.loss = loss;
    feedback.rtt = rtt;
    feedback.decodeMilliseconds = decodeMilliseconds;
    feedback.jitterMilliseconds = jitterMilliseconds;
    return feedback;
  }
};

// The rule needs three healthy samples in a row. A sample that is neither healthy nor stressed
// resets the count without clearing an earned preference, so the two healthy samples before it are
// wasted.
TEST(IPadStreamPreferenceRule, ThreeHealthySamplesInARowPreferDetail) {
  IPadStreamPreference preference;
  const Figures healthy;
  preference.update(healthy);
  preference.update(healthy);
  EXPECT_FALSE(preference.prefersDetail);
  preference.update(Figures{.rtt = 0.1});  // neither healthy nor stressed: the run starts again
  EXPECT_EQ(preference.healthySamples, 0);
  preference.update(healthy);
  // Every figure here is raised, yet the sample still counts as healthy: it is the second of the
  // three in a row that earn the preference two lines later.
  preference.update(Figures{.loss = 0.01, .rtt = 0.06, .decodeMilliseconds = 12, .jitterMilliseconds = 30});
  EXPECT_FALSE(preference.prefersDetail);
  preference.update(healthy);
  EXPECT_TRUE(preference.prefersDetail);
  // Once set, unremarkable samples keep it.
  preference.update(Figures{.rtt = 0.1});
  EXPECT_TRUE(preference.prefersDetail);
  // One stressed sample clears it.
  preference.update(Figures{.rtt = 0.15});
  // Comparing with a freshly constructed preference shows the stressed sample cleared both the
  // count and the flag, not just the flag.
  EXPECT_EQ(preference, IPadStreamPreference{});
}

struct StressCase {
  const char* name;
  Figures figures;
  // Only the name is printed, so a failing row is reported by its label instead of a dump of its
  // figures.
  friend void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }
};

// Each entry moves a single figure out of the healthy range and leaves every other figure at the
// Figures defaults, so each row shows that figure alone is enough.
const StressCase kStressCases[] = {
    {"Constrained", {.constrained = true}}, {"Loss", {.loss = 0.026}},
    {"RoundTrip", {.rtt = 0.141}},          {"Decode", {.decodeMilliseconds = 18.5}},
    {"Jitter", {.jitterMilliseconds = 76}},
};

class IPadStress : public testing::TestWithParam<StressCase> {};

TEST_P(IPadStress, ResetsPreference) {
  // Starting from an earned preference with a count of five shows that one stressed sample wipes
  // both the count and the flag at once.
  IPadStreamPreference preference{5, true};
  preference.update(GetParam().figures);
  EXPECT_EQ(preference, IPadStreamPreference{});
}

INSTANTIATE_TEST_SUITE_P(Table, IPadStress, testing::ValuesIn(kStressCases), testing_support::NamedCase{});

// Only the automatic choice is upgraded to detail, and only once the preference is earned; every
// explicit choice passes through unchanged in both states.
TEST(IPadStreamPreferenceRule, EffectivePreferenceOnlyUpgradesAutomatic) {
  IPadStreamPreference earned{3, true};
  IPadStreamPreference fresh;
  EXPECT_EQ(earned.effectivePreference(StreamingPreference::automatic), StreamingPreference::detail);
  EXPECT_EQ(fresh.effectivePreference(StreamingPreference::automatic), StreamingPreference::automatic);
  for (const auto chosen : {StreamingPreference::responsiveness, StreamingPreference::detail,
                            StreamingPreference::maximum, StreamingPreference::dataSaver}) {
    EXPECT_EQ(earned.effectivePreference(chosen), chosen);
    EXPECT_EQ(fresh.effectivePreference(chosen), chosen);
  }
}

TEST(IPadStreamPreferenceRule, ZeroRoundTripIsNotHealthy) {
  // A zero round trip sends a partly built run back to the fresh state instead of adding to it.
  IPadStreamPreference preference{2, false};
  preference.update(Figures{.rtt = 0});  // an unmeasured round trip proves nothing
  EXPECT_EQ(preference, IPadStreamPreference{});
}

struct CounterCase {
  const char* name;
  std::optional<StreamCounterSample> previous;
  StreamCounterSample current;
  StreamCounterFeedback expected;
  friend void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }
};

const StreamCounterSample kPrevious{1000, 10, 100, 1.0, 2.0, 100, 5};

// Ordinary shows how each figure comes from differences. Ten lost against 90 received gives 10 /
// 100 = 0.1, and 0.05 s of decode time over 10 frames gives 5 ms. A 0.3 rise in the jitter total
// over 10 gives 30 ms, and 2 dropped against 10 decoded gives 2 / 12. A previous sample ahead in
// packets or decode time yields the default feedback. A counter that went down gives zero for that
// figure. The drop fraction stays empty unless both samples carry a finite, non-decreasing count
// over more frames than the six in TooFewFramesForDrops.
const CounterCase kCounterCases[] = {
    {"NoPrevious", std::nullopt, kPrevious, {}},
    {"Ordinary",
     kPrevious,
     {1090, 20, 110, 1.05, 2.3, 110, 7},
     {.lossFraction = 0.1, .decodeMilliseconds = 5, .jitterMilliseconds = 30, .frameDropFraction = 2.0 / 12}},
    {"PreviousAheadInPackets",
     StreamCounterSample{2000, 10, 100, 1.0, 2.0, 100, 5},
     {1090, 20, 110, 1.05, 2.3, 110, 7},
     {}},
    {"PreviousAheadInDecodeTime",
     StreamCounterSample{1000, 10, 100, 9.0, 2.0, 100, 5},
     {1090, 20, 110, 1.05, 2.3, 110, 7},
     {}},
    {"LostWentDown",
     kPrevious,
     {1100, 5, 100, 1.0, 2.0, 100, std::nullopt},
     {.lossFraction = 0,
      .decodeMilliseconds = 0,
      .jitterMilliseconds = 0,
      .frameDropFraction = std::nullopt}},
    {"JitterTotalWentDown",
     kPrevious,
     {1000, 10, 110, 1.1, 1.0, 110, std::nullopt},
     {.lossFraction = 0,
      .decodeMilliseconds = 10,
      .jitterMilliseconds = 0,
      .frameDropFraction = std::nullopt}},
    {"TooFewFramesForDrops",
     kPrevious,
     {1000, 10, 106, 1.06, 2.0, 100, 10},
     {.lossFraction = 0,
      .decodeMilliseconds = 10,
      .jitterMilliseconds = 0,
      .frameDropFraction = std::nullopt}},
    {"DropsNeedBothSamples",
     StreamCounterSample{1000, 10, 100, 1.0, 2.0, 100, std::nullopt},
     {1000, 10, 110, 1.1, 2.0, 100, 7},
     {.lossFraction = 0,
      .decodeMilliseconds = 10,
      .jitterMilliseconds = 0,
      .frameDropFraction = std::nullopt}},
    {"DroppedWentDown",
     kPrevious,
     {1000, 10, 120, 1.2, 2.0, 100, 1},
     {.lossFraction = 0,
      .decodeMilliseconds = 10,
      .jitterMilliseconds = 0,
      .frameDropFraction = std::nullopt}},
    {"DroppedNotFinite",
     kPrevious,
     {1000, 10, 120, 1.2, 2.0, 100, std::numeric_limits<double>::infinity()},
     {.lossFraction = 0,
      .decodeMilliseconds = 10,
      .jitterMilliseconds = 0,
      .frameDropFraction = std::nullopt}},
};

class CounterFeedback : public testing::TestWithParam<CounterCase> {};

TEST_P(CounterFeedback, FromTwoSamples) {
  const auto result = GetParam().current.feedback(GetParam().previous);
  const auto& expected = GetParam().expected;
  EXPECT_NEAR(result.lossFraction, expected.lossFraction, 1e-9);
  EXPECT_NEAR(result.decodeMilliseconds, expected.decodeMilliseconds, 1e-9);
  EXPECT_NEAR(result.jitterMilliseconds, expected.jitterMilliseconds, 1e-9);
  // ASSERT rather than EXPECT, so a mismatch in presence ends the test before the dereference
  // below can touch an empty optional.
  ASSERT_EQ(result.frameDropFraction.has_value(), expected.frameDropFraction.has_value());
  if (result.frameDropFraction) {
    EXPECT_NEAR(*result.frameDropFraction, *expected.frameDropFraction, 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CounterFeedback, testing::ValuesIn(kCounterCases),
                         testing_support::NamedCase{});

// Values exactly at 0.2, 0.025 and 100 add nothing, and going just past any one of them costs 60
// ms. The flag alone costs 30 ms; with a value also past its limit the delay is still 60 ms, not
// 90.
TEST(BulkTransferPacingDelay, SlowsOnBadLinksAndWhileBusy) {
  EXPECT_EQ(BulkTransferPacing::delay(false, 0.2, 0.025, 100),
            milliseconds(0));  // limits themselves are fine
  EXPECT_EQ(BulkTransferPacing::delay(true, 0.2, 0.025, 100), milliseconds(30));
  EXPECT_EQ(BulkTransferPacing::delay(false, 0.21, 0, 0), milliseconds(60));
  EXPECT_EQ(BulkTransferPacing::delay(true, 0, 0.03, 0), milliseconds(60));
  EXPECT_EQ(BulkTransferPacing::delay(false, 0, 0, 101), milliseconds(60));
}

TEST(LatencyWindowSamples, KeepsTheLast120ValidSamples) {
  LatencyWindow window;
  EXPECT_EQ(window.median(), std::nullopt);
  EXPECT_EQ(window.p95(), std::nullopt);
  // Samples arrive in seconds and are stored in milliseconds. Negative, NaN and infinite values
  // are dropped, and so is 10.5, while 10 is still kept below.
  for (const double ignored :
       {10.5, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    window.add(ignored);
  EXPECT_TRUE(window.milliseconds.empty());
  window.add(0);
  window.add(10);
  EXPECT_EQ(window.milliseconds, (std::deque<double>{0, 10'000}));

  LatencyWindow full;
  // The window keeps 120 entries, so the 121st add pushes out the first one (1 ms) and leaves 2 ms
  // at the front.
  for (int i = 1; i <= 121; ++i) full.add(i / 1000.0);
  ASSERT_EQ(full.milliseconds.size(), 120u);
  EXPECT_DOUBLE_EQ(full.milliseconds.front(), 2);
  EXPECT_DOUBLE_EQ(full.milliseconds.back(), 121);
}

TEST(LatencyWindowSamples, MedianAndPercentile) {
  LatencyWindow window;
  // With an even count the median averages the middle two, here 2 and 3 giving 2.5; after a fifth
  // sample it is the middle value, 3.
  for (const double ms : {3, 1, 2, 4}) window.add(ms / 1000);
  EXPECT_DOUBLE_EQ(*window.median(), 2.5);
  window.add(0.005);
  EXPECT_DOUBLE_EQ(*window.median(), 3);

  LatencyWindow twenty;
  // Adding in descending order shows the window sorts before picking. The results fit a
  // nearest-rank pick: ceil(0.95 × 20) = 19th gives 19, ceil(0.95 × 21) = 20th gives 20, and a
  // single sample gives itself.
  for (int i = 20; i >= 1; --i) twenty.add(i / 1000.0);
  EXPECT_DOUBLE_EQ(*twenty.p95(), 19);
  twenty.add(0.021);
  EXPECT_DOUBLE_EQ(*twenty.p95(), 20);

  LatencyWindow one;
  one.add(0.007);
  EXPECT_DOUBLE_EQ(*one.p95(), 7);
  EXPECT_DOUBLE_EQ(*one.median(), 7);
}

}  // namespace
}  // namespace varnex::session
