/*
 * Checks DesktopViewport, which places a remote desktop of a given size in a local viewport. It
 * uses a scale mode, a zoom clamped to 1–4 and a normalised centre, and exposes the content size
 * and frame. It also maps local points to desktop fractions, turns scroll points into whole
 * desktop units, and returns new viewports from panned, zoomed, following and revealing. Further
 * tests cover Rect intersection and inset, cursor source parsing and scale mode names. A seeded
 * random walk checks that the centre stays within the desktop and that the frame covers or centres
 * the content on each axis.
 */
#include "viewer/desktop_viewport.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace varnex::viewer {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A 16:10 desktop in a square viewport, so fit and fill give different scales.
constexpr Size kRemote{1600, 1000};
constexpr Size kSquare{800, 800};

struct BuildCase {
  const char* name;
  Size remote;
  Size viewport;
  DesktopScaleMode mode;
  double zoom;
  Point requested;
  Size content;
  Rect frame;
  Point center;
  double zoomKept;
};

// Worked numbers for fit: scale min(800/1600, 800/1000) = 0.5 gives 800×500, letterboxed by
// (800−500)/2 = 150. Fill uses max = 0.8, giving 1280×800. The centre x is then limited to
// 400/1280 = 0.3125 .. 0.6875, and the frame x is 400 − centre × 1280, so −240 in the middle and
// −480 at the right. At zoom 2, fit gives 1600×1000, and a requested y of 0.25 clamps to 400/1000
// = 0.4. Degenerate sizes give empty content and a centre of 0.5, but keep the clamped zoom.
const BuildCase kBuilds[] = {
    {"FitLetterboxes",
     kRemote,
     kSquare,
     DesktopScaleMode::fit,
     1,
     {0.5, 0.5},
     {800, 500},
     {{0, 150}, {800, 500}},
     {0.5, 0.5},
     1},
    {"FitIgnoresRequestedCentreWhenItFits",
     kRemote,
     kSquare,
     DesktopScaleMode::fit,
     1,
     {0, 1},
     {800, 500},
     {{0, 150}, {800, 500}},
     {0.5, 0.5},
     1},
    {"FillAtTheLeftEdge",
     kRemote,
     kSquare,
     DesktopScaleMode::fill,
     1,
     {0, 0.5},
     {1280, 800},
     {{0, 0}, {1280, 800}},
     {0.3125, 0.5},
     1},
    {"FillAtTheRightEdge",
     kRemote,
     kSquare,
     DesktopScaleMode::fill,
     1,
     {1, 0.5},
     {1280, 800},
     {{-480, 0}, {1280, 800}},
     {0.6875, 0.5},
     1},
    {"FillInTheMiddle",
     kRemote,
     kSquare,
     DesktopScaleMode::fill,
     1,
     {0.5, 0.5},
     {1280, 800},
     {{-240, 0}, {1280, 800}},
     {0.5, 0.5},
     1},
    {"FitWidthUsesTheWidth",
     kRemote,
     {400, 1000},
     DesktopScaleMode::fitWidth,
     1,
     {0.5, 0.5},
     {400, 250},
     {{0, 375}, {400, 250}},
     {0.5, 0.5},
     1},
    {"ZoomTwiceFit",
     kRemote,
     kSquare,
     DesktopScaleMode::fit,
     2,
     {0.25, 0.25},
     {1600, 1000},
     {{0, 0}, {1600, 1000}},
     {0.25, 0.4},
     2},
    {"ZoomBelowOneIsOne",
     kRemote,
     kSquare,
     DesktopScaleMode::fit,
     0.5,
     {0.5, 0.5},
     {800, 500},
     {{0, 150}, {800, 500}},
     {0.5, 0.5},
     1},
    {"ZoomAboveFourIsFour",
     kRemote,
     kSquare,
     DesktopScaleMode::fit,
     9,
     {0.5, 0.5},
     {3200, 2000},
     {{-1200, -600}, {3200, 2000}},
     {0.5, 0.5},
     4},
    {"ZoomNotFiniteIsOne",
     kRemote,
     kSquare,
     DesktopScaleMode::fit,
     kNaN,
     {0.5, 0.5},
     {800, 500},
     {{0, 150}, {800, 500}},
     {0.5, 0.5},
     1},
    {"CentreNotFiniteIsMiddle",
     kRemote,
     kSquare,
     DesktopScaleMode::fill,
     1,
     {kNaN, kInf},
     {1280, 800},
     {{-240, 0}, {1280, 800}},
     {0.5, 0.5},
     1},
    {"ZeroRemote", {0, 1000}, kSquare, DesktopScaleMode::fit, 1, {0.2, 0.2}, {0, 0}, {}, {0.5, 0.5}, 1},
    {"ZeroViewport", kRemote, {800, 0}, DesktopScaleMode::fill, 3, {0.2, 0.2}, {0, 0}, {}, {0.5, 0.5}, 3},
    {"NonFiniteViewport",
     kRemote,
     {kInf, 800},
     DesktopScaleMode::fit,
     1,
     {0.2, 0.2},
     {0, 0},
     {},
     {0.5, 0.5},
     1},
};

class ViewportBuild : public testing::TestWithParam<BuildCase> {};

TEST_P(ViewportBuild, ScalesCentresAndClamps) {
  const auto& c = GetParam();
  // Constructor order is remote size, viewport size, mode, zoom, then the requested centre.
  const DesktopViewport v(c.remote, c.viewport, c.mode, c.zoom, c.requested);
  EXPECT_EQ(v.content(), c.content);
  EXPECT_EQ(v.frame(), c.frame);
  EXPECT_DOUBLE_EQ(v.center().x, c.center.x);
  EXPECT_DOUBLE_EQ(v.center().y, c.center.y);
  EXPECT_EQ(v.zoom(), c.zoomKept);
  EXPECT_EQ(v.viewport(), c.viewport);
  EXPECT_EQ(v.remote(), c.remote);
  EXPECT_EQ(v.mode(), c.mode);
}

INSTANTIATE_TEST_SUITE_P(Table, ViewportBuild, testing::ValuesIn(kBuilds), testing_support::NamedCase{});

// Content is 800×500 at frame origin (0, 150).
const DesktopViewport kFitted(kRemote, kSquare, DesktopScaleMode::fit, 1, {0.5, 0.5});

TEST(DesktopViewport, PointsMapOnlyOnTheDesktopWhileDragsPullToItsEdge) {
  // (400, 150) is 400/800 across and on the top edge; (800, 650) shows that the far edges count as
  // on the desktop.
  EXPECT_EQ(kFitted.remotePoint({400, 150}), (Point{0.5, 0}));
  EXPECT_EQ(kFitted.remotePoint({800, 650}), (Point{1, 1}));
  EXPECT_EQ(kFitted.remotePoint({400, 50}), std::nullopt);  // the empty band above
  EXPECT_EQ(kFitted.remotePoint({-1, 300}), std::nullopt);
  EXPECT_EQ(kFitted.remotePoint({kNaN, 300}), std::nullopt);
  // Drag points clamp to the desktop edge instead of failing: y 50 becomes 0, and (−100, 900)
  // becomes (0, 1). Non-finite input still fails.
  EXPECT_EQ(kFitted.remoteDragPoint({400, 50}), (Point{0.5, 0}));
  EXPECT_EQ(kFitted.remoteDragPoint({-100, 900}), (Point{0, 1}));
  EXPECT_EQ(kFitted.remoteDragPoint({kInf, 0}), std::nullopt);

  // Filled and panned to the right edge, only the visible part counts.
  const DesktopViewport filled(kRemote, kSquare, DesktopScaleMode::fill, 1, {1, 0.5});
  // The frame origin is −480, and x −50 clamps to the viewport's left edge at 0. That is content x
  // 480, so 480/1280 = 0.375.
  EXPECT_EQ(filled.remoteDragPoint({-50, 400}), (Point{480.0 / 1280, 0.5}));

  // With a zero-size desktop, neither mapping gives a point.
  const DesktopViewport empty({0, 0}, kSquare, DesktopScaleMode::fit, 1, {0.5, 0.5});
  EXPECT_EQ(empty.remotePoint({0, 0}), std::nullopt);
  EXPECT_EQ(empty.remoteDragPoint({0, 0}), std::nullopt);
}

TEST(DesktopViewport, WheelDeltasBecomeVertical) {
  // A horizontal-only delta becomes vertical, any nonzero y wins and x is dropped, and a
  // non-finite component zeroes the result.
  EXPECT_EQ(DesktopViewport::verticalMouseWheelDelta({3, 0}), (Point{0, 3}));
  EXPECT_EQ(DesktopViewport::verticalMouseWheelDelta({3, 2}), (Point{0, 2}));
  EXPECT_EQ(DesktopViewport::verticalMouseWheelDelta({kNaN, 2}), (Point{0, 0}));
}

TEST(DesktopViewport, ScrollingCarriesFractionsAndCapsEachStep) {
  // The fitted desktop shows 1600 units in 800 points: two units a point.
  Point rest;
  // Each step adds points × 2 to rest, emits the whole part toward zero and keeps the fraction. So
  // 0.6 emits 0, then 0.6 + 0.6 = 1.2 emits 1 with 0.2 left. Then y 0 − 1.4 emits −1 with −0.4
  // left, while x 0.2 − 0.6 = −0.4 emits nothing.
  EXPECT_EQ(kFitted.remoteScrollDelta({0.3, 0}, rest), (Point{0, 0}));
  EXPECT_NEAR(rest.x, 0.6, 1e-12);
  EXPECT_EQ(kFitted.remoteScrollDelta({0.3, 0}, rest), (Point{1, 0}));
  EXPECT_NEAR(rest.x, 0.2, 1e-12);
  EXPECT_EQ(kFitted.remoteScrollDelta({-0.3, -0.7}, rest), (Point{0, -1}));
  EXPECT_NEAR(rest.x, -0.4, 1e-12);
  EXPECT_NEAR(rest.y, -0.4, 1e-12);
  rest = {};
  // 10000 units cap at 1000 per step, and the remainder is cleared rather than carried.
  EXPECT_EQ(kFitted.remoteScrollDelta({5000, -5000}, rest), (Point{1000, -1000}));
  EXPECT_EQ(rest, (Point{0, 0}));
  rest = {0.5, 0.5};
  // A non-finite input emits nothing and also resets the carried remainder.
  EXPECT_EQ(kFitted.remoteScrollDelta({kNaN, 1}, rest), (Point{0, 0}));
  EXPECT_EQ(rest, (Point{0, 0}));
}

TEST(DesktopViewport, PanZoomAndFollow) {
  const DesktopViewport filled(kRemote, kSquare, DesktopScaleMode::fill, 1, {0.5, 0.5});
  // Dragging the content right shows the left part, up to the edge.
  EXPECT_DOUBLE_EQ(filled.panned({128, 0}).center().x, 0.4);
  EXPECT_DOUBLE_EQ(filled.panned({10000, 0}).center().x, 0.3125);
  EXPECT_DOUBLE_EQ(filled.panned({kNaN, 0}).center().x, 0.5);

  // The desktop position under the fingers stays under them.
  const Point fingers{200, 300};
  // (200, 300) maps to x 200/800 = 0.25 and y (300 − 150)/500 = 0.3.
  const auto under = *kFitted.remotePoint(fingers);
  const auto zoomed = kFitted.zoomed(2, fingers);
  EXPECT_EQ(zoomed.zoom(), 2);
  const auto after = zoomed.remotePoint(fingers);
  ASSERT_TRUE(after.has_value());
  EXPECT_NEAR(after->x, under.x, 1e-12);
  EXPECT_NEAR(after->y, under.y, 1e-12);
  // Outside the desktop there is nothing to hold: the zoom keeps the centre.
  EXPECT_EQ(kFitted.zoomed(2, {400, 10}).center(), (Point{0.5, 0.5}));

  // Content 1600×1000 with frame origin (−400, −100).
  const DesktopViewport zoomedIn(kRemote, kSquare, DesktopScaleMode::fit, 2, {0.5, 0.5});
  // Inside the 15 % band nothing moves; a point near the edge comes back to the band.
  EXPECT_EQ(zoomedIn.following({0.5, 0.5}).center(), zoomedIn.center());
  // Viewport x 160 and y 640 lie inside the 0.15–0.85 band. Converted back, they are desktop
  // (0.35, 0.74).
  const Point inside{
      (zoomedIn.viewport().width * 0.2 - zoomedIn.frame().origin.x) / zoomedIn.content().width,
      (zoomedIn.viewport().height * 0.8 - zoomedIn.frame().origin.y) / zoomedIn.content().height};
  EXPECT_EQ(zoomedIn.following(inside).center(), zoomedIn.center());
  const auto followed = zoomedIn.following({0.8, 0.5});
  // Desktop x 0.8 sits at −400 + 1280 = 880 local, past 680. The frame shifts to origin −600 so
  // that it lands exactly at 800 × 0.85.
  EXPECT_DOUBLE_EQ(followed.frame().origin.x + 0.8 * followed.content().width, 800 * 0.85);
  // Past what the frame can show, the edge stops it: no gap opens.
  EXPECT_DOUBLE_EQ(zoomedIn.following({1, 0.5}).frame().maxX(), 800);
  EXPECT_EQ(zoomedIn.following({kNaN, 0.5}).center(), zoomedIn.center());
}

TEST(DesktopViewport, RevealMovesTheFrameAboveAKeyboardAndKeepsTheCentre) {
  // The field spans local y 500–550, behind a keyboard from 400 down. The free area is 0–400,
  // inset by 10 on each side.
  const DesktopViewport zoomedIn(kRemote, kSquare, DesktopScaleMode::fit, 2, {0.5, 0.5});
  // A text field low on the desktop, under a keyboard covering the lower half.
  const Rect field{{0.45, 0.6}, {0.1, 0.05}};
  const std::vector<Rect> keyboard{{{0, 400}, {800, 400}}};
  const auto revealed = zoomedIn.revealing(field, keyboard);
  const double top = revealed.frame().minY() + 0.6 * revealed.content().height;
  const double bottom = top + 0.05 * revealed.content().height;
  EXPECT_LE(bottom, 400 - 10);  // inside the free area above, with its inset
  EXPECT_GE(top, 10);
  // The field's local x 320–480 is already visible, so only the vertical position changes.
  EXPECT_EQ(revealed.frame().minX(), zoomedIn.frame().minX());  // it already showed horizontally
  // revealing moves the frame alone; centre and content are unchanged, so the next pan restores
  // the unrevealed frame.
  EXPECT_EQ(revealed.center(), zoomedIn.center());
  EXPECT_EQ(revealed.content(), zoomedIn.content());
  // A pan rebuilds the frame from the centre.
  EXPECT_EQ(revealed.panned({0, 0}).frame(), zoomedIn.frame());
}

TEST(DesktopViewport, RevealIgnoresAFifthObstructionAndNeedsRoom) {
  const DesktopViewport zoomedIn(kRemote, kSquare, DesktopScaleMode::fit, 2, {0.5, 0.5});
  const Rect field{{0.45, 0.6}, {0.1, 0.05}};
  const Rect tiny{{0, 0}, {1, 1}};
  // Four obstructions that leave the whole viewport free, then one over everything: ignored.
  const std::vector<Rect> five{tiny, tiny, tiny, tiny, {{0, 0}, {800, 800}}};
  const std::vector<Rect> four{tiny, tiny, tiny, tiny};
  EXPECT_EQ(zoomedIn.revealing(field, five).frame(), zoomedIn.revealing(field, four).frame());
  // Covered everywhere but strips under 32 points: unchanged.
  const std::vector<Rect> covered{{{20, 20}, {770, 770}}};
  EXPECT_EQ(zoomedIn.revealing(field, covered).frame(), zoomedIn.frame());
  // A target without area is refused.
  EXPECT_EQ(zoomedIn.revealing({{0.4, 0.6}, {0, 0.1}}, four).frame(), zoomedIn.frame());
  // A viewport too small to inset has nowhere to reveal into.
  const DesktopViewport small(kRemote, {15, 15}, DesktopScaleMode::fit, 4, {0.5, 0.5});
  EXPECT_EQ(small.revealing(field, {}).frame(), small.frame());
}

struct IntersectionCase {
  const char* name;
  Rect a;
  Rect b;
  bool null;
  Rect common;
};

// Touching edges give a zero-width rect rather than null. A negative size is standardised first,
// so {10,10,−10,−10} acts as {0,0,10,10}.
const IntersectionCase kIntersections[] = {
    {"Overlap", {{0, 0}, {10, 10}}, {{5, 5}, {10, 10}}, false, {{5, 5}, {5, 5}}},
    {"Apart", {{0, 0}, {10, 10}}, {{20, 0}, {10, 10}}, true, {}},
    {"TouchingIsEmptyNotNull", {{0, 0}, {10, 10}}, {{10, 0}, {10, 10}}, false, {{10, 0}, {0, 10}}},
    {"NegativeSizeIsStandardised", {{10, 10}, {-10, -10}}, {{5, 5}, {10, 10}}, false, {{5, 5}, {5, 5}}},
    {"WithNull", Rect::null(), {{0, 0}, {10, 10}}, true, {}},
};

class RectIntersection : public testing::TestWithParam<IntersectionCase> {};

TEST_P(RectIntersection, NullOnlyWhenApart) {
  const auto& c = GetParam();
  const Rect common = c.a.intersection(c.b);
  EXPECT_EQ(common.isNull(), c.null);
  // A null result must also count as empty.
  EXPECT_TRUE(common.isEmpty() || !c.null);
  if (!c.null) {
    EXPECT_EQ(common, c.common);
  }
  // Nullness must not depend on operand order.
  EXPECT_EQ(c.b.intersection(c.a).isNull(), c.null);
}

INSTANTIATE_TEST_SUITE_P(Table, RectIntersection, testing::ValuesIn(kIntersections),
                         testing_support::NamedCase{});

TEST(Rect, InsetBeyondTheSizeIsNull) {
  // 30 − 2×10 = 10 and 40 − 20 = 20; a width of 15 would go to −5, so the result is null.
  EXPECT_EQ((Rect{{0, 0}, {30, 40}}.insetBy(10, 10)), (Rect{{10, 10}, {10, 20}}));
  EXPECT_TRUE((Rect{{0, 0}, {15, 40}}.insetBy(10, 10)).isNull());
}

TEST(DesktopCursorSource, SavedValuesAndPointerChoice) {
  // Saved names match case-sensitively, and any unknown or missing value falls back to automatic.
  // desktopCursorSource instead reports an unknown name as nullopt.
  EXPECT_EQ(desktopCursorSourceFromSaved("device"), DesktopCursorSource::device);
  EXPECT_EQ(desktopCursorSourceFromSaved("mac"), DesktopCursorSource::mac);
  EXPECT_EQ(desktopCursorSourceFromSaved("Device"), DesktopCursorSource::automatic);
  EXPECT_EQ(desktopCursorSourceFromSaved(std::nullopt), DesktopCursorSource::automatic);
  EXPECT_EQ(desktopCursorSource("Device"), std::nullopt);
  EXPECT_EQ(desktopCursorSource("automatic"), DesktopCursorSource::automatic);

  using enum DesktopCursorSource;
  // Under automatic, the fourth argument decides here. device still needs the second argument true
  // and the third false, and mac gives false in this case.
  EXPECT_TRUE(usesDevicePointer(automatic, true, false, true));
  EXPECT_FALSE(usesDevicePointer(automatic, true, false, false));
  EXPECT_TRUE(usesDevicePointer(device, true, false, false));
  EXPECT_FALSE(usesDevicePointer(mac, true, false, true));
  EXPECT_FALSE(usesDevicePointer(device, false, false, true));
  EXPECT_FALSE(usesDevicePointer(device, true, true, true));
}

TEST(DesktopScaleMode, NamesAndTitles) {
  // Every mode round-trips through its raw value, and names are case-sensitive.
  for (const auto mode : kDesktopScaleModes) EXPECT_EQ(desktopScaleMode(rawValue(mode)), mode);
  EXPECT_EQ(title(DesktopScaleMode::fill), "Fill & pan");
  EXPECT_EQ(title(DesktopScaleMode::fit), "Fit entire screen");
  EXPECT_EQ(desktopScaleMode("Fit"), std::nullopt);
}

// Over generated viewports and moves: the centre shown is a desktop position, and on an axis where the
// desktop is larger than the viewport it covers the viewport with no gap; where smaller, it is centred.
TEST(DesktopViewport, CentreStaysOnTheDesktopAndLargerContentLeavesNoGap) {
  std::mt19937 random(8104);
  std::uniform_real_distribution<double> side(50, 4000);
  // Ranges go past the valid ones, with centres from −0.5 to 1.5 and zoom from 0.5 to 5, to
  // exercise the clamps.
  std::uniform_real_distribution<double> unit(-0.5, 1.5);
  std::uniform_real_distribution<double> zoom(0.5, 5);
  std::uniform_real_distribution<double> move(-3000, 3000);
  auto check = [](const DesktopViewport& v, int run) {
    // The tolerance scales with content size, since frame edges are computed from products of
    // large values.
    const double tolerance = 1e-9 * std::max(v.content().width, v.content().height);
    ASSERT_GE(v.center().x, -1e-12) << run;
    ASSERT_LE(v.center().x, 1 + 1e-12) << run;
    ASSERT_GE(v.center().y, -1e-12) << run;
    ASSERT_LE(v.center().y, 1 + 1e-12) << run;
    const Rect f = v.frame();
    const Size view = v.viewport();
    // Larger content must cover the whole viewport; smaller content must have equal margins on
    // both sides.
    if (v.content().width > view.width) {
      ASSERT_LE(f.minX(), tolerance) << run;
      ASSERT_GE(f.maxX(), view.width - tolerance) << run;
    } else {
      ASSERT_NEAR(f.minX(), view.width - f.maxX(), tolerance) << run;
    }
    if (v.content().height > view.height) {
      ASSERT_LE(f.minY(), tolerance) << run;
      ASSERT_GE(f.maxY(), view.height - tolerance) << run;
    } else {
      ASSERT_NEAR(f.minY(), view.height - f.maxY(), tolerance) << run;
    }
  };
  for (int run = 0; run < 2000; ++run) {
    const auto mode = kDesktopScaleModes[static_cast<std::size_t>(random() % 3)];
    DesktopViewport v({side(random), side(random)}, {side(random), side(random)}, mode, zoom(random),
                      {unit(random), unit(random)});
    ASSERT_NO_FATAL_FAILURE(check(v, run));
    for (int step = 0; step < 4; ++step) {
      switch (random() % 3) {
        case 0:
          v = v.panned({move(random), move(random)});
          break;
        case 1:
          v = v.zoomed(zoom(random), {side(random) / 4, side(random) / 4});
          break;
        default:
          v = v.following({unit(random), unit(random)});
          break;
      }
      ASSERT_NO_FATAL_FAILURE(check(v, run));
    }
  }
}

}  // namespace
}  // namespace varnex::viewer
