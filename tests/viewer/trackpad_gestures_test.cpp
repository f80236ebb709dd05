/*
 * Tests the touch gesture trackers: a single contact with slop and hold-to-drag, two-finger
 * classification into pinch, rotation or pan with scale, rotation and velocity, a four-finger
 * spread or pinch test, and a clamped scroll accumulator. Finger positions are built with polar()
 * around a known centre, so distances and angles in each case are exact and the expected numbers
 * follow directly. The table rows pin behaviour on both sides of each threshold rather than
 * stating the thresholds themselves. Non-finite coordinates appear throughout to show each type
 * drops such input without changing its state.
 */
#include "viewer/trackpad_gestures.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace varnex::viewer {
namespace {

constexpr double kTrackpadGesturesNaN = std::numeric_limits<double>::quiet_NaN();

// A (5,5) move, 7.07 points, stays inside the slop and leaves lastPoint at touch-down. At (6,6),
// 8.49 points, the full offset from touch-down is reported, so the slop lies between those two
// distances. After that every move reports the step from the previous point, and a zero step
// reports nothing.
TEST(TrackpadPrimaryContact, SlopThenEveryStep) {
  TrackpadPrimaryContact contact({100, 100});
  EXPECT_EQ(contact.move({105, 105}), std::nullopt);  // 7.07 points
  EXPECT_EQ(contact.lastPoint(), (Point{100, 100}));
  // The NaN point is dropped without moving lastPoint: the next report is still (6,6) measured
  // from (100,100).
  EXPECT_EQ(contact.move({kTrackpadGesturesNaN, 0}), std::nullopt);
  EXPECT_EQ(contact.move({106, 106}), (Point{6, 6}));  // 8.49 points: the whole way from touch-down
  EXPECT_EQ(contact.phase(), TrackpadPrimaryContact::Phase::moving);
  EXPECT_EQ(contact.move({107, 106}), (Point{1, 0}));
  EXPECT_EQ(contact.move({107, 106}), std::nullopt);  // no movement
  EXPECT_FALSE(contact.recognizeHold());
  EXPECT_EQ(contact.phase(), TrackpadPrimaryContact::Phase::moving);
}

// A hold recognised before any movement enters dragging, after which even a one-point move is
// reported; a second hold is refused.
TEST(TrackpadPrimaryContact, AHoldDragsWithoutSlop) {
  TrackpadPrimaryContact contact({0, 0});
  EXPECT_TRUE(contact.recognizeHold());
  EXPECT_EQ(contact.phase(), TrackpadPrimaryContact::Phase::dragging);
  EXPECT_EQ(contact.move({1, 0}), (Point{1, 0}));
  EXPECT_FALSE(contact.recognizeHold());
}

// Angle 0 points along +x. Two points at the same radius and at angles a and a+pi sit on opposite
// sides of the centre, 2*radius apart, with the centre as their midpoint.
Point polar(Point centre, double radius, double angle) {
  return {centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle)};
}

// turnDegrees turns the line through the fingers; midpointMove shifts their midpoint.
struct TwoFingerCase {
  const char* name;
  double startDistance;
  double distanceChange;  // fraction of the start distance
  double turnDegrees;
  Point midpointMove;
  TwoFingerMotion::Kind kind;
};

// Against a start distance of 100, a 5% change is a pinch even with a 20-point pan, while 4% is
// not. A 20 degree turn is rotation with a 4-point drift and pan with 12; 14 degrees stays
// undecided. A (6,8) drift, 10 points, is pan. Fingers 6 apart are below kMinDistance and never
// update.
const TwoFingerCase kTwoFingers[] = {
    {"StillIsUndecided", 100, 0, 0, {0, 0}, TwoFingerMotion::Kind::undecided},
    {"FivePercentIsPinchEvenWhenMoving", 100, 0.05, 0, {20, 0}, TwoFingerMotion::Kind::pinch},
    {"FourPercentIsNoPinch", 100, 0.04, 0, {0, 0}, TwoFingerMotion::Kind::undecided},
    {"TwistInPlaceIsRotation", 100, 0, 20, {4, 0}, TwoFingerMotion::Kind::rotation},
    {"TwistWhileMovingIsPan", 100, 0, 20, {12, 0}, TwoFingerMotion::Kind::pan},
    {"FourteenDegreesInPlaceIsUndecided", 100, 0, 14, {4, 0}, TwoFingerMotion::Kind::undecided},
    {"TenPointsIsPan", 100, 0, 0, {6, 8}, TwoFingerMotion::Kind::pan},
    {"SixPointsApartNeverUpdate", 6, 1, 90, {50, 0}, TwoFingerMotion::Kind::undecided},
};

class TwoFingers : public testing::TestWithParam<TwoFingerCase> {};

TEST_P(TwoFingers, DecideOnce) {
  const auto& c = GetParam();
  const Point centre{300, 300};
  // The fingers start on a horizontal line through (300,300), the left one at angle pi and the
  // right at 0, at time 10.0.
  TwoFingerMotion motion(polar(centre, c.startDistance / 2, std::numbers::pi),
                         polar(centre, c.startDistance / 2, 0), 10.0);
  const Point moved = centre + c.midpointMove;
  // The radius is half the new distance: with 100 and 0.05 it is 52.5, placing the fingers 105
  // apart.
  const double radius = c.startDistance * (1 + c.distanceChange) / 2;
  const double turn = c.turnDegrees * std::numbers::pi / 180;
  motion.update(polar(moved, radius, std::numbers::pi + turn), polar(moved, radius, turn), 10.016);
  EXPECT_EQ(motion.kind(), c.kind);
  // When the fingers start too close, update is ignored entirely, so location and time keep their
  // starting values.
  if (c.startDistance < TwoFingerMotion::kMinDistance) {
    EXPECT_EQ(motion.location(), centre);
    EXPECT_EQ(motion.lastUpdateTime(), 10.0);
  } else {
    // Measurements are reported whatever kind was decided; the 1e-9 tolerance absorbs the cos/sin
    // rounding from polar().
    EXPECT_NEAR(motion.translation().x, c.midpointMove.x, 1e-9);
    EXPECT_NEAR(motion.scale(), 1 + c.distanceChange, 1e-9);
    EXPECT_NEAR(motion.rotation(), turn, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TwoFingers, testing::ValuesIn(kTwoFingers), testing_support::NamedCase{});

// Start distance is 100 at t=1.0. At 1.01 it is 106, a 6% change, so pinch is decided. At 1.02 the
// distance is back to 100 and the midpoint has moved from 50 to 80, yet the kind stays pinch and
// scale reads 1.
TEST(TwoFingerMotion, TheDecisionStaysAndVelocityIgnoresStaleSamples) {
  TwoFingerMotion motion({0, 0}, {100, 0}, 1.0);
  motion.update({-3, 0}, {103, 0}, 1.01);  // 6 % wider: pinch
  ASSERT_EQ(motion.kind(), TwoFingerMotion::Kind::pinch);
  motion.update({30, 0}, {130, 0}, 1.02);  // back to scale 1 and panned 30
  EXPECT_EQ(motion.kind(), TwoFingerMotion::Kind::pinch);
  EXPECT_DOUBLE_EQ(motion.scale(), 1);
  // 30 points in 10 ms, after a still first step.
  EXPECT_NEAR(motion.velocity().x, 0.65 * 30 / 0.01, 1e-6);
  const Point kept = motion.velocity();
  // After a 0.5 s gap velocity is kept, but time and lastLocation still advance, the midpoint of
  // 40 and 140 being 90.
  motion.update({40, 0}, {140, 0}, 1.52);  // half a second later: velocity kept, time moved
  EXPECT_EQ(motion.velocity(), kept);
  EXPECT_EQ(motion.lastUpdateTime(), 1.52);
  EXPECT_EQ(motion.lastLocation(), (Point{90, 0}));
  motion.update({41, 0}, {141, 0}, 1.521);  // 1 ms: too close to measure
  EXPECT_EQ(motion.velocity(), kept);
  // The NaN sample is dropped whole, so lastUpdateTime stays at the previous 1.521.
  motion.update({kTrackpadGesturesNaN, 0}, {141, 0}, 1.6);
  EXPECT_EQ(motion.lastUpdateTime(), 1.521);
}

// A non-finite start zeroes the stored start values while scale still reports the neutral 1.
TEST(TwoFingerMotion, NonFiniteStartIsAllZero) {
  const TwoFingerMotion motion({kTrackpadGesturesNaN, 0}, {10, 0}, 5);
  EXPECT_EQ(motion.initialDistance(), 0);
  EXPECT_EQ(motion.origin(), (Point{0, 0}));
  EXPECT_EQ(motion.lastUpdateTime(), 0);
  EXPECT_EQ(motion.scale(), 1);
}

// Generated finger positions: scale stays within its bounds and rotation within -pi..pi, also when
// the fingers turn past the half circle.
TEST(TwoFingerMotion, ScaleAndRotationStayBoundedOverGeneratedMoves) {
  // A fixed seed makes the 300 generated runs repeat exactly.
  std::mt19937 random(8107);
  std::uniform_real_distribution<double> coordinate(-2000, 2000);
  for (int run = 0; run < 300; ++run) {
    // Starting 20 apart, random points up to 2000 away in each coordinate push the distance ratio
    // far outside both scale bounds, so the asserts exercise clamping.
    TwoFingerMotion motion({0, 0}, {20, 0}, 0);
    double t = 0;
    for (int step = 0; step < 20; ++step) {
      t += 0.01;
      motion.update({coordinate(random), coordinate(random)}, {coordinate(random), coordinate(random)}, t);
      ASSERT_GE(motion.scale(), TwoFingerMotion::kMinScale);
      ASSERT_LE(motion.scale(), TwoFingerMotion::kMaxScale);
      ASSERT_LE(std::abs(motion.rotation()), std::numbers::pi + 1e-12);
    }
  }
  // Both fingers lie on a circle of radius 50 around (50,0). The right finger at angle theta makes
  // the line's angle theta, starting at 0.
  TwoFingerMotion turning({0, 0}, {100, 0}, 0);  // start at angle 0, then 179 and 181 degrees
  turning.update(polar({50, 0}, 50, std::numbers::pi * 179 / 180 + std::numbers::pi),
                 polar({50, 0}, 50, std::numbers::pi * 179 / 180), 0.01);
  EXPECT_NEAR(turning.rotation(), std::numbers::pi * 179 / 180, 1e-9);
  turning.update(polar({50, 0}, 50, std::numbers::pi * 181 / 180 + std::numbers::pi),
                 polar({50, 0}, 50, std::numbers::pi * 181 / 180), 0.02);
  // A 181 degree turn is reported as -179 degrees, wrapped into -pi..pi rather than growing past
  // pi.
  EXPECT_NEAR(turning.rotation(), -std::numbers::pi * 179 / 180, 1e-9);
}

std::vector<Point> square(double radius, Point centre = {200, 200}) {
  // Four fingers at the ends of a cross: their mean is the centre, each exactly `radius` from it.
  return {{centre.x + radius, centre.y},
          {centre.x, centre.y + radius},
          {centre.x - radius, centre.y},
          {centre.x, centre.y - radius}};
}

// A radius of 15.9 is refused and 16 accepted, and radius is each finger's distance from the mean.
// Exactly four fingers are needed, and a NaN coordinate rejects the set.
TEST(FourFingerSpan, NeedsFourFingersWideEnough) {
  EXPECT_FALSE(FourFingerSpan::make(square(15.9)).has_value());
  const auto span = FourFingerSpan::make(square(16));
  ASSERT_TRUE(span.has_value());
  EXPECT_NEAR(span->radius, 16, 1e-9);
  auto five = square(40);
  five.push_back({0, 0});
  EXPECT_FALSE(FourFingerSpan::make(five).has_value());
  EXPECT_FALSE(FourFingerSpan::make(std::span(five).first(3)).has_value());
  auto broken = square(40);
  broken[2].x = kTrackpadGesturesNaN;
  EXPECT_FALSE(FourFingerSpan::make(broken).has_value());
}

// start and now are the radii passed to square(); drift shifts the current centre away from
// (200,200).
struct SpanCase {
  const char* name;
  double start;
  double now;
  Point drift;
  std::optional<FourFingerSpan::Direction> direction;
};

// From 40, growing by 12 spreads, shrinking by 11 does nothing and by 12 pinches. From 100, +20
// does nothing and +24 spreads, so the change needed grows with the span. A (10,10.1) drift, about
// 14.2 points, is refused while (0,14) is accepted. A current radius of 15 is too narrow, below
// the 16 that make() requires.
const SpanCase kSpans[] = {
    {"SpreadTwelve", 40, 52, {0, 0}, FourFingerSpan::Direction::spread},
    {"PinchElevenIsNothing", 40, 29, {0, 0}, std::nullopt},
    {"PinchTwelve", 40, 28, {0, 0}, FourFingerSpan::Direction::pinch},
    {"LargeSpanTwentyIsNothing", 100, 120, {0, 0}, std::nullopt},
    {"LargeSpanTwentyFourSpreads", 100, 124, {0, 0}, FourFingerSpan::Direction::spread},
    {"DriftedTooFar", 40, 60, {10, 10.1}, std::nullopt},
    {"DriftWithinFourteen", 40, 60, {0, 14}, FourFingerSpan::Direction::spread},
    {"CurrentTooNarrow", 40, 15, {0, 0}, std::nullopt},
};

class FourFingers : public testing::TestWithParam<SpanCase> {};

TEST_P(FourFingers, SpreadOrPinch) {
  const auto& c = GetParam();
  const auto start = FourFingerSpan::make(square(c.start));
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->direction(square(c.now, Point{200, 200} + c.drift)), c.direction);
}

INSTANTIATE_TEST_SUITE_P(Table, FourFingers, testing::ValuesIn(kSpans), testing_support::NamedCase{});

// Two 800 inputs sum to 1600 and are clamped to 1000 on x. The NaN input is dropped with its
// finite y of 100. Then -300 brings the clamped 1000 to 700, which shows the limit acts on the
// running sum. drain(false) returns zero and keeps the sum; drain(true) returns it and clears it.
TEST(ScrollAccumulator, LimitsTheSumAndDrainsOnlyWhenSending) {
  ScrollAccumulator scroll;
  scroll.append({800, -5});
  scroll.append({800, 0});
  scroll.append({kTrackpadGesturesNaN, 100});  // ignored whole
  EXPECT_EQ(scroll.delta, (Point{1000, -5}));
  scroll.append({-300, 0});  // the limit applied to the sum, not to each input
  EXPECT_EQ(scroll.delta, (Point{700, -5}));
  EXPECT_EQ(scroll.drain(false), (Point{0, 0}));
  EXPECT_EQ(scroll.delta, (Point{700, -5}));
  EXPECT_EQ(scroll.drain(true), (Point{700, -5}));
  EXPECT_EQ(scroll.delta, (Point{0, 0}));
}

}  // namespace
}  // namespace varnex::viewer
