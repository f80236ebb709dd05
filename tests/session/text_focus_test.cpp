/*
 * Tests text-focus snapshots and the viewer's automatic keyboard rule.
 * TextFocusSnapshot::normalized maps a frame in global coordinates to fractions of a display, and
 * TextFocusRect::isValid bounds those fractions. Whether a snapshot is valid depends on its state,
 * its focus ID and which rects it carries, and every table row also round-trips through toJson and
 * fromJson. AutomaticKeyboardState records why the keyboard is shown (hidden, textField, layout or
 * manual) and changes that through updateFocus, updateLayout and setManual. A manual keyboard in
 * these tests yields only to reset or setManual(false).
 */
#include "session/text_focus.h"

#include "support/json_keys.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnex::session {
namespace {

using testing_support::keysOf;
using Keys = std::set<std::string>;
using State = TextFocusSnapshot::State;

constexpr double kTextFocusInf = std::numeric_limits<double>::infinity();
constexpr double kTextFocusNaN = std::numeric_limits<double>::quiet_NaN();

struct TextFocusNormalizeCase {
  const char* name;
  GlobalRect frame;
  GlobalRect display;
  std::optional<TextFocusRect> expected;
  friend void PrintTo(const TextFocusNormalizeCase& c, std::ostream* os) { *os << c.name; }
};

// A display 1000 wide and 500 tall at the origin, so x and width divide by 1000, and y and height
// by 500.
const GlobalRect kTextFocusDisplay{0, 0, 1000, 500};

// Worked rows: a frame at (100,50) gives x 0.1 and y 0.1. A caret zero or one point wide is
// widened to 2 points, a width of 0.002, with height 20/500 = 0.04. A field at (900,400) sized 200
// is clipped to 100 by 100, giving 0.1 and 0.2. Negative sizes are standardised first, so
// (180,110,-80,-60) becomes (100,50,80,60). Positions are taken relative to the display origin:
// (1400,300) on a display at x 1000 and width 800 gives 400/800 = 0.5.
const TextFocusNormalizeCase kNormalizeCases[] = {
    {"ZeroWidthCaretWidened", {100, 50, 0, 20}, kTextFocusDisplay, TextFocusRect{0.1, 0.1, 0.002, 0.04}},
    {"OnePointCaretWidened", {100, 50, 1, 20}, kTextFocusDisplay, TextFocusRect{0.1, 0.1, 0.002, 0.04}},
    {"FieldClippedAtCorner", {900, 400, 200, 200}, kTextFocusDisplay, TextFocusRect{0.9, 0.8, 0.1, 0.2}},
    {"WholeDisplay", {0, 0, 1000, 500}, kTextFocusDisplay, TextFocusRect{0, 0, 1, 1}},
    {"SecondDisplayOrigin", {1400, 300, 80, 60}, {1000, 0, 800, 600}, TextFocusRect{0.5, 0.5, 0.1, 0.1}},
    {"NegativeSizeStandardised",
     {180, 110, -80, -60},
     kTextFocusDisplay,
     TextFocusRect{0.1, 0.1, 0.08, 0.12}},
    {"NegativeDisplayOrigin",
     {-500, -100, 100, 50},
     {-1000, -200, 1000, 400},
     TextFocusRect{0.5, 0.25, 0.1, 0.125}},
    {"EntirelyOutside", {1200, 100, 50, 20}, kTextFocusDisplay, std::nullopt},
    {"TouchingRightEdgeOnly", {1000, 100, 50, 20}, kTextFocusDisplay, std::nullopt},
    {"ZeroHeight", {100, 50, 40, 0}, kTextFocusDisplay, std::nullopt},
    {"InfiniteX", {kTextFocusInf, 50, 40, 10}, kTextFocusDisplay, std::nullopt},
    {"NaNHeight", {100, 50, 40, kTextFocusNaN}, kTextFocusDisplay, std::nullopt},
    {"DisplayWidthZero", {100, 50, 40, 10}, {0, 0, 0, 500}, std::nullopt},
    {"DisplayInfinite", {100, 50, 40, 10}, {0, 0, kTextFocusInf, 500}, std::nullopt},
};

class Normalize : public testing::TestWithParam<TextFocusNormalizeCase> {};

// Fields are compared within 1e-12 because the divisions leave rounding. Each result must also
// pass isValid, which ties normalized to the validity rule. Rows expecting nullopt are frames
// outside the display or only touching its right edge, zero height, non-finite values, and
// displays of zero or infinite width.
TEST_P(Normalize, FrameToDisplayFractions) {
  const auto rect = TextFocusSnapshot::normalized(GetParam().frame, GetParam().display);
  // ASSERT ends the row when presence differs, so the dereferences below never reach an empty
  // optional.
  ASSERT_EQ(rect.has_value(), GetParam().expected.has_value());
  if (!rect) return;
  EXPECT_NEAR(rect->x, GetParam().expected->x, 1e-12);
  EXPECT_NEAR(rect->y, GetParam().expected->y, 1e-12);
  EXPECT_NEAR(rect->width, GetParam().expected->width, 1e-12);
  EXPECT_NEAR(rect->height, GetParam().expected->height, 1e-12);
  EXPECT_TRUE(rect->isValid());
}

INSTANTIATE_TEST_SUITE_P(Table, Normalize, testing::ValuesIn(kNormalizeCases), testing_support::NamedCase{});

struct RectCase {
  const char* name;
  TextFocusRect rect;
  bool valid;
  friend void PrintTo(const RectCase& c, std::ostream* os) { *os << c.name; }
};

// Fractions must be finite, width and height must be positive, and the origin must not be
// negative. The right and bottom edges may pass 1 only by a small rounding allowance:
// 0.5+0.5000005 passes, while 0.5+0.500002 and 0.9+0.100002 fail.
const RectCase kRectCases[] = {
    {"WithinRoundingAllowance", {0.5, 0.0, 0.5000005, 0.1}, true},
    {"BeyondRoundingAllowance", {0.5, 0.0, 0.500002, 0.1}, false},
    {"BottomBeyondAllowance", {0.0, 0.9, 0.1, 0.100002}, false},
    {"ZeroWidth", {0.1, 0.1, 0.0, 0.1}, false},
    {"ZeroHeight", {0.1, 0.1, 0.1, 0.0}, false},
    {"NegativeX", {-0.000001, 0.1, 0.1, 0.1}, false},
    {"NegativeY", {0.1, -0.1, 0.1, 0.1}, false},
    {"NaN", {kTextFocusNaN, 0.1, 0.1, 0.1}, false},
    {"Infinite", {0.1, 0.1, kTextFocusInf, 0.1}, false},
    {"OriginCorner", {0.0, 0.0, 1.0, 1.0}, true},
};

class FocusRectValidity : public testing::TestWithParam<RectCase> {};

TEST_P(FocusRectValidity, Bounds) { EXPECT_EQ(GetParam().rect.isValid(), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(Table, FocusRectValidity, testing::ValuesIn(kRectCases),
                         testing_support::NamedCase{});

// kField lies inside the unit square. kBadRect runs from 0.9 to 1.4 across, so isValid refuses it
// and any snapshot that carries it.
const TextFocusRect kField{0.1, 0.1, 0.5, 0.1};
const TextFocusRect kBadRect{0.9, 0.1, 0.5, 0.1};

struct SnapshotCase {
  const char* name;
  TextFocusSnapshot snapshot;
  bool valid;
  friend void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.name; }
};

// Editable needs a nonzero focus ID and a valid field; a caret may be missing but must be valid
// when present. None is refused with either a field or a caret. Unavailable with no rects passes
// even with focus ID 99.
const SnapshotCase kSnapshotCases[] = {
    {"EditableWithFieldAndCaret", {State::editable, 7, kField, kField}, true},
    {"EditableWithoutCaret", {State::editable, 7, kField, std::nullopt}, true},
    {"EditableFocusZero", {State::editable, 0, kField, std::nullopt}, false},
    {"EditableWithoutField", {State::editable, 7, std::nullopt, kField}, false},
    {"EditableBadField", {State::editable, 7, kBadRect, std::nullopt}, false},
    {"EditableBadCaret", {State::editable, 7, kField, kBadRect}, false},
    {"NoneWithCaret", {State::none, 7, std::nullopt, kField}, false},
    {"NoneWithField", {State::none, 0, kField, std::nullopt}, false},
    {"NoneBare", {State::none, 0, std::nullopt, std::nullopt}, true},
    {"UnavailableAnyFocusID", {State::unavailable, 99, std::nullopt, std::nullopt}, true},
};

class SnapshotValidity : public testing::TestWithParam<SnapshotCase> {};

TEST_P(SnapshotValidity, ByState) {
  EXPECT_EQ(GetParam().snapshot.isValid(), GetParam().valid);
  // Rows whose isValid is false still round-trip, so fromJson checks the JSON's shape rather than
  // the state rules.
  EXPECT_EQ(TextFocusSnapshot::fromJson(GetParam().snapshot.toJson()), GetParam().snapshot);
}

INSTANTIATE_TEST_SUITE_P(Table, SnapshotValidity, testing::ValuesIn(kSnapshotCases),
                         testing_support::NamedCase{});

// Absent field and caret are left out of the JSON rather than written as null, and the exact
// encoded text of the bare snapshot is pinned.
TEST(TextFocusJson, KeySetAndDecoding) {
  const TextFocusSnapshot bare{State::unavailable, 3, std::nullopt, std::nullopt};
  EXPECT_EQ(keysOf(bare.toJson()), (Keys{"state", "focusID"}));
  EXPECT_EQ(encodeJson(bare.toJson()), R"({"focusID":3,"state":"unavailable"})");
  // The largest uint64 focus ID survives encode, parse and decode, so the JSON number path keeps
  // all 64 bits.
  const TextFocusSnapshot full{State::editable, std::numeric_limits<std::uint64_t>::max(), kField, kField};
  EXPECT_EQ(keysOf(full.toJson()), (Keys{"state", "focusID", "field", "caret"}));
  EXPECT_EQ(keysOf(full.toJson()["caret"]), (Keys{"x", "y", "width", "height"}));
  EXPECT_EQ(TextFocusSnapshot::fromJson(*parseJson(*encodeJson(full.toJson()))), full);
  // Refused inputs are a state spelled with a capital letter, a missing focusID, a negative
  // focusID, and a field rect lacking its other members.
  for (const char* bad :
       {R"({"state":"Editable","focusID":1})", R"({"state":"none"})", R"({"state":"none","focusID":-1})",
        R"({"state":"none","focusID":1,"field":{"x":0}})"})
    EXPECT_EQ(TextFocusSnapshot::fromJson(*parseJson(bad)), std::nullopt) << bad;
}

// --- The viewer's keyboard rule --------------------------------------------------------------------------

using Source = AutomaticKeyboardState::Source;

const TextFocusSnapshot kEditable{State::editable, 1, kField, std::nullopt};
const TextFocusSnapshot kNone{State::none, 0, std::nullopt, std::nullopt};
const TextFocusSnapshot kUnavailable{State::unavailable, 0, std::nullopt, std::nullopt};

struct FocusStep {
  const char* name;
  Source from;
  std::optional<TextFocusSnapshot> focus;
  bool follows;
  bool blocked;
  bool reset;
  Source to;
  friend void PrintTo(const FocusStep& c, std::ostream* os) { *os << c.name; }
};

// After the starting source, the columns are the focus, follows, blocked and reset arguments to
// updateFocus, and then the expected source. An editable focus raises a hidden keyboard to
// textField, and none lowers textField; both keep layout and manual. Unavailable or no focus
// leaves the source as it was. Blocked hides layout, and not following hides textField but keeps
// layout. Manual ignores blocked and not following, but reset hides even manual.
const FocusStep kFocusSteps[] = {
    {"EditableRaises", Source::hidden, kEditable, true, false, false, Source::textField},
    {"NoneLowersTextField", Source::textField, kNone, true, false, false, Source::hidden},
    {"NoneKeepsLayout", Source::layout, kNone, true, false, false, Source::layout},
    {"EditableKeepsLayout", Source::layout, kEditable, true, false, false, Source::layout},
    {"UnavailableChangesNothing", Source::textField, kUnavailable, true, false, false, Source::textField},
    {"NoFocusChangesNothing", Source::hidden, std::nullopt, true, false, false, Source::hidden},
    {"BlockedHides", Source::layout, kEditable, true, true, false, Source::hidden},
    {"NotFollowingEndsTextField", Source::textField, kEditable, false, false, false, Source::hidden},
    {"NotFollowingKeepsLayout", Source::layout, kNone, false, false, false, Source::layout},
    {"ManualIgnoresBlocked", Source::manual, kNone, true, true, false, Source::manual},
    {"ManualIgnoresNotFollowing", Source::manual, kNone, false, false, false, Source::manual},
    {"ResetHidesManual", Source::manual, kEditable, true, false, true, Source::hidden},
};

class KeyboardFocus : public testing::TestWithParam<FocusStep> {};

TEST_P(KeyboardFocus, Transition) {
  AutomaticKeyboardState state{GetParam().from};
  state.updateFocus(GetParam().focus, GetParam().follows, GetParam().blocked, GetParam().reset);
  EXPECT_EQ(state.source, GetParam().to);
  // Every row checks that isVisible is exactly "source is not hidden".
  EXPECT_EQ(state.isVisible(), GetParam().to != Source::hidden);
}

INSTANTIATE_TEST_SUITE_P(Table, KeyboardFocus, testing::ValuesIn(kFocusSteps), testing_support::NamedCase{});

TEST(KeyboardLayout, LayoutAndManualRules) {
  AutomaticKeyboardState state;
  state.updateLayout(/*shows=*/true, /*blocked=*/false, /*reset=*/false);
  EXPECT_EQ(state.source, Source::layout);
  // Blocked wins over shows, so a layout that shows the keyboard still ends hidden.
  state.updateLayout(true, /*blocked=*/true, false);
  EXPECT_EQ(state.source, Source::hidden);
  state.updateFocus(kEditable, true, false, false);
  ASSERT_EQ(state.source, Source::textField);
  state.updateLayout(false, false, false);  // the layout decides: a text-field keyboard ends too
  EXPECT_EQ(state.source, Source::hidden);
  state.setManual(true);
  state.updateLayout(false, true, false);
  EXPECT_EQ(state.source, Source::manual);  // only reset or the user hides a manual keyboard
  state.updateLayout(true, false, /*reset=*/true);
  EXPECT_EQ(state.source, Source::hidden);
  // Turning manual off again leaves nothing showing, since no other source was active.
  state.setManual(true);
  state.setManual(false);
  EXPECT_FALSE(state.isVisible());
}

}  // namespace
}  // namespace varnex::session
