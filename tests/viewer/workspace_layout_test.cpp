/*
 * Tests WorkspaceLayout and its neighbours: the settings each preset sets up, range and text
 * checks in valid(), the choice of viewing scale, JSON writing and reading, AdaptiveDisplayDensity
 * names, and the band heights KeyboardDeckSizing computes. Most tests are tables in which one
 * lambda changes a known-good layout or its JSON, so each row isolates a single rule. The deck
 * sizing rows give available width, height, orientation and a controls flag; their expected bands
 * sum to the given height whenever it allows. Each table is instantiated with NamedCase so
 * failures report the row name.
 */
#include "viewer/workspace_layout.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace varnex::viewer {
namespace {

// raw is the stored string form and title the display text; extras covers three flags that the
// presets always set together.
struct PresetCase {
  const char* name;
  WorkspacePreset preset;
  const char* raw;
  const char* title;
  double height;
  const char* trackpadStyle;
  bool split;
  bool extras;  // function row, shortcuts and round buttons
  bool toolbar;
  double floatingY;
  bool overlays;
};

// Only Laptop uses a dedicated trackpad, the extras and a 0.5 height. Only Full Screen drops the
// toolbar and sets floatingY to 1.0. Floating and Thumb overlay the desktop, and Thumb alone is
// split.
const PresetCase kPresets[] = {
    {"Compact", WorkspacePreset::compact, "compact", "Compact", 0.34, "space", false, false, true, 0.85,
     false},
    {"FullScreen", WorkspacePreset::fullScreen, "fullScreen", "Full Screen", 0.34, "space", false, false,
     false, 1.0, false},
    {"Laptop", WorkspacePreset::laptop, "laptop", "Laptop", 0.5, "dedicated", false, true, true, 0.85, false},
    {"Floating", WorkspacePreset::floating, "floating", "Floating", 0.4, "space", false, false, true, 0.85,
     true},
    {"Thumb", WorkspacePreset::thumb, "thumb", "Thumb", 0.32, "space", true, false, true, 0.85, true},
};

class Presets : public testing::TestWithParam<PresetCase> {};

TEST_P(Presets, StartValidWithTheirOwnSettings) {
  const auto& c = GetParam();
  const WorkspaceLayout layout(c.preset);
  EXPECT_TRUE(layout.valid());
  EXPECT_EQ(layout.preset, c.preset);
  // Conversions are checked both ways so a raw string can't drift from its enum value.
  EXPECT_EQ(rawValue(c.preset), c.raw);
  EXPECT_EQ(workspacePreset(c.raw), c.preset);
  EXPECT_EQ(title(c.preset), c.title);
  EXPECT_EQ(layout.height, c.height);
  EXPECT_EQ(layout.trackpadStyle, c.trackpadStyle);
  EXPECT_EQ(layout.split, c.split);
  EXPECT_EQ(layout.functionRow, c.extras);
  EXPECT_EQ(layout.shortcuts, c.extras);
  EXPECT_EQ(layout.roundButtons, c.extras);
  EXPECT_EQ(layout.toolbar, c.toolbar);
  EXPECT_EQ(layout.floatingY, c.floatingY);
  EXPECT_EQ(layout.overlaysDesktop(), c.overlays);
  // Shared by every preset.
  EXPECT_EQ(layout.scale, DesktopScaleMode::fit);
  EXPECT_EQ(layout.scaleChosen, std::nullopt);
  EXPECT_EQ(layout.trackpadPosition, "below");
  EXPECT_EQ(layout.floatingWidth, 0.8);
  EXPECT_EQ(layout.floatingX, 0.5);
  EXPECT_EQ(layout.trackpadFraction, std::nullopt);
  EXPECT_EQ(layout.standaloneTrackpadFraction, std::nullopt);
  EXPECT_EQ(layout.edgeActions, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, Presets, testing::ValuesIn(kPresets), testing_support::NamedCase{});

// A default-constructed layout names fullScreen but keeps the member default toolbar true; only
// the preset constructor turns it off, so the two differ.
TEST(WorkspaceLayout, TheDeclaredDefaultIsTheFullScreenPreset) {
  EXPECT_EQ(WorkspaceLayout{}.preset, WorkspacePreset::fullScreen);
  EXPECT_TRUE(WorkspaceLayout{}.toolbar);  // the declared default; the preset turns it off
  EXPECT_FALSE(WorkspaceLayout(WorkspacePreset::fullScreen).toolbar);
}

struct ValidCase {
  const char* name;
  std::function<void(WorkspaceLayout&)> change;
  bool valid;
};

// These rows pin the bounds of valid(). Height accepts 0.22 and 0.65 but not 0.2 or NaN, and
// infinity fails for floatingY too. Style and position texts must match exactly, including case,
// and "beside" isn't a position. floatingWidth 0.5 is refused. trackpadFraction accepts 0.55 but
// not 0.11, while the standalone fraction refuses that same 0.55 and tops out at 0.5.
const ValidCase kWorkspaceLayoutValidity[] = {
    {"HeightTooLow", [](auto& l) { l.height = 0.2; }, false},
    {"HeightAtLowest", [](auto& l) { l.height = 0.22; }, true},
    {"HeightAtHighest", [](auto& l) { l.height = 0.65; }, true},
    {"HeightNotFinite", [](auto& l) { l.height = std::numeric_limits<double>::quiet_NaN(); }, false},
    {"StyleCapitalised", [](auto& l) { l.trackpadStyle = "Dedicated"; }, false},
    {"StyleDedicated", [](auto& l) { l.trackpadStyle = "dedicated"; }, true},
    {"PositionAbove", [](auto& l) { l.trackpadPosition = "above"; }, true},
    {"PositionBeside", [](auto& l) { l.trackpadPosition = "beside"; }, false},
    {"FloatingWidthHalf", [](auto& l) { l.floatingWidth = 0.5; }, false},
    {"FloatingXOutside", [](auto& l) { l.floatingX = 1.01; }, false},
    {"FloatingYInfinite", [](auto& l) { l.floatingY = std::numeric_limits<double>::infinity(); }, false},
    {"TrackpadFractionAtTop", [](auto& l) { l.trackpadFraction = 0.55; }, true},
    {"TrackpadFractionTooLow", [](auto& l) { l.trackpadFraction = 0.11; }, false},
    {"StandaloneFractionAtTrackpadTop", [](auto& l) { l.standaloneTrackpadFraction = 0.55; }, false},
    {"StandaloneFractionAtTop", [](auto& l) { l.standaloneTrackpadFraction = 0.5; }, true},
};

class LayoutValidity : public testing::TestWithParam<ValidCase> {};

TEST_P(LayoutValidity, RangesAndTexts) {
  // Compact is valid on its own, as the Presets table shows, so the single change decides the
  // result.
  WorkspaceLayout layout(WorkspacePreset::compact);
  GetParam().change(layout);
  EXPECT_EQ(layout.valid(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Table, LayoutValidity, testing::ValuesIn(kWorkspaceLayoutValidity),
                         testing_support::NamedCase{});

// With the bool true and no user choice, a fit scale becomes fill, and an explicit false choice
// still does. A true choice keeps the stored fit. With the choice cleared and the scale set to
// fitWidth, that value is returned as is.
TEST(WorkspaceLayout, ViewingScaleFillsATabletUnlessTheUserChose) {
  WorkspaceLayout layout;
  EXPECT_EQ(layout.viewingScale(true), DesktopScaleMode::fill);
  EXPECT_EQ(layout.viewingScale(false), DesktopScaleMode::fit);
  layout.scaleChosen = false;
  EXPECT_EQ(layout.viewingScale(true), DesktopScaleMode::fill);
  layout.scaleChosen = true;
  EXPECT_EQ(layout.viewingScale(true), DesktopScaleMode::fit);
  layout.scaleChosen.reset();
  layout.scale = DesktopScaleMode::fitWidth;
  EXPECT_EQ(layout.viewingScale(true), DesktopScaleMode::fitWidth);
}

// Laptop writes 13 keys, none of them optional and none null. Setting scaleChosen, both fractions
// and edgeActions adds exactly those four, 17 in all. Both forms round-trip through fromJson, and
// the full one also through encoded text and decode.
TEST(WorkspaceLayout, JsonKeepsEveryFieldAndLeavesAbsentOnesOut) {
  WorkspaceLayout layout(WorkspacePreset::laptop);
  const auto plain = layout.toJson();
  EXPECT_EQ(plain.size(), 13u);
  EXPECT_FALSE(plain.contains("edgeActions"));
  EXPECT_EQ(plain.at("scale"), "fit");
  EXPECT_EQ(WorkspaceLayout::fromJson(plain), layout);

  layout.scaleChosen = true;
  layout.trackpadFraction = 0.3;
  layout.standaloneTrackpadFraction = 0.2;
  layout.edgeActions = false;
  layout.scale = DesktopScaleMode::fill;
  const auto full = layout.toJson();
  EXPECT_EQ(full.size(), 17u);
  EXPECT_EQ(WorkspaceLayout::fromJson(full), layout);
  EXPECT_EQ(WorkspaceLayout::decode(*session::encodeJson(full)), layout);
}

struct WorkspaceLayoutDecodeCase {
  const char* name;
  std::function<void(session::Json&)> change;
  bool decodes;
};

// Optional keys may be missing or null, and unknown keys are ignored. Height 1 decodes although
// valid() would refuse it, since reading does no range check. A missing or wrongly typed required
// key fails, as does an enum string that differs in case or is unknown, or an optional of the
// wrong type.
const WorkspaceLayoutDecodeCase kWorkspaceLayoutDecodes[] = {
    {"WithoutEdgeActions", [](auto& j) { j.erase("edgeActions"); }, true},
    {"NullOptionalIsAbsent", [](auto& j) { j["trackpadFraction"] = nullptr; }, true},
    {"IntegerHeight", [](auto& j) { j["height"] = 1; }, true},  // no range check when reading
    {"UnknownKeyIgnored", [](auto& j) { j["later"] = 1; }, true},
    {"WithoutToolbar", [](auto& j) { j.erase("toolbar"); }, false},
    {"ToolbarAsText", [](auto& j) { j["toolbar"] = "true"; }, false},
    {"UnknownPreset", [](auto& j) { j["preset"] = "tablet"; }, false},
    {"UnknownScale", [](auto& j) { j["scale"] = "Fill"; }, false},
    {"OptionalOfWrongType", [](auto& j) { j["edgeActions"] = 1; }, false},
};

class LayoutDecoding : public testing::TestWithParam<WorkspaceLayoutDecodeCase> {};

TEST_P(LayoutDecoding, RequiresEveryNonOptionalKey) {
  WorkspaceLayout layout;
  // Setting edgeActions makes the JSON contain that optional key, so rows can erase it or change
  // its type.
  layout.edgeActions = true;
  auto json = layout.toJson();
  GetParam().change(json);
  EXPECT_EQ(WorkspaceLayout::fromJson(json).has_value(), GetParam().decodes);
}

INSTANTIATE_TEST_SUITE_P(Table, LayoutDecoding, testing::ValuesIn(kWorkspaceLayoutDecodes),
                         testing_support::NamedCase{});

TEST(AdaptiveDisplayDensity, NamesAndTitles) {
  EXPECT_EQ(title(AdaptiveDisplayDensity::standard), "Default");
  EXPECT_EQ(title(AdaptiveDisplayDensity::largerText), "Larger Text");
  EXPECT_EQ(title(AdaptiveDisplayDensity::moreSpace), "More Space");
  for (const auto density : kAdaptiveDisplayDensities)
    EXPECT_EQ(adaptiveDisplayDensity(rawValue(density)), density);
  // The standard density's title is "Default", but "default" isn't its raw value, so the lookup
  // fails.
  EXPECT_EQ(adaptiveDisplayDensity("default"), std::nullopt);
}

struct DeckCase {
  const char* name;
  WorkspacePreset preset;
  std::function<void(WorkspaceLayout&)> change;
  double width;
  double height;
  bool landscape;
  bool controls;
  KeyboardDeckSizing expected;
};

// Arguments follow the aggregate's field order: minimum height, keys, trackpad, actions, pad
// handle, and app keys beside the trackpad.
KeyboardDeckSizing deck(double minimum, double keys, double trackpad, double actions, double handle,
                        bool beside) {
  return {minimum, keys, trackpad, actions, handle, beside};
}

// At 700x400 in landscape, Laptop gives 276 keys, a 112 trackpad and a 12 handle, exactly 400,
// with its actions placed beside the trackpad. At 600 they no longer fit beside, so a 48 action
// band comes out of the keys (228) and the minimum rises from 271 to 319. A 0.5 fraction takes 200
// of the whole 400, leaving 188 keys. At 230 the trackpad shrinks first (159+59+12). At 150 it
// disappears (138+12). At 5 only the 12 handle remains.
const DeckCase kDecks[] = {
    {"LaptopWideLandscape",
     WorkspacePreset::laptop,
     {},
     700,
     400,
     true,
     true,
     deck(271, 276, 112, 0, 12, true)},
    {"LaptopNarrowerLandscape",
     WorkspacePreset::laptop,
     {},
     600,
     400,
     true,
     true,
     deck(319, 228, 112, 48, 12, false)},
    {"LaptopPortraitControls",
     WorkspacePreset::laptop,
     {},
     700,
     400,
     false,
     true,
     deck(279, 228, 112, 48, 12, false)},
    {"LaptopPortraitNoControlsRoundButtons",
     WorkspacePreset::laptop,
     {},
     700,
     400,
     false,
     false,
     deck(279, 228, 112, 48, 12, false)},
    {"LaptopLandscapeNoControls",
     WorkspacePreset::laptop,
     {},
     700,
     400,
     true,
     false,
     deck(271, 276, 112, 0, 12, false)},
    {"CompactPortraitHidden",
     WorkspacePreset::compact,
     {},
     500,
     300,
     false,
     false,
     deck(134, 300, 0, 0, 0, false)},
    {"CompactNarrow", WorkspacePreset::compact, {}, 499, 300, false, false, deck(126, 300, 0, 0, 0, false)},
    {"CompactWithControls",
     WorkspacePreset::compact,
     {},
     500,
     300,
     false,
     true,
     deck(182, 252, 0, 48, 0, false)},
    {"NarrowSixRows", WorkspacePreset::compact, [](auto& l) { l.functionRow = true; }, 400, 300, false, false,
     deck(149, 300, 0, 0, 0, false)},
    {"SplitLandscapeHasNoTrackpad", WorkspacePreset::laptop, [](auto& l) { l.split = true; }, 700, 400, true,
     true, deck(207, 352, 0, 48, 0, false)},
    {"SplitPortraitKeepsTrackpad", WorkspacePreset::laptop, [](auto& l) { l.split = true; }, 700, 400, false,
     true, deck(279, 228, 112, 48, 12, false)},
    {"PlainButtonsFitAt580", WorkspacePreset::laptop, [](auto& l) { l.roundButtons = false; }, 580, 400, true,
     true, deck(231, 276, 112, 0, 12, true)},
    {"OwnFraction", WorkspacePreset::laptop, [](auto& l) { l.trackpadFraction = 0.5; }, 700, 400, true, true,
     deck(271, 188, 200, 0, 12, true)},  // half of the whole 400, not of the 388 left
    {"ShortDeckShrinksTrackpadFirst",
     WorkspacePreset::laptop,
     {},
     700,
     230,
     true,
     true,
     deck(271, 159, 59, 0, 12, true)},
    {"TooShortForKeysLeavesNoTrackpad",
     WorkspacePreset::laptop,
     {},
     700,
     150,
     true,
     true,
     deck(271, 138, 0, 0, 12, true)},
    {"NoRoomAtAll", WorkspacePreset::laptop, {}, 700, 5, true, false, deck(271, 0, 0, 0, 12, false)},
};

class DeckSizing : public testing::TestWithParam<DeckCase> {};

TEST_P(DeckSizing, Bands) {
  const auto& c = GetParam();
  WorkspaceLayout layout(c.preset);
  // Rows without a change hold an empty std::function, which would throw if called, so it is
  // tested first.
  if (c.change) c.change(layout);
  const auto sized = KeyboardDeckSizing::compute(layout, c.width, c.height, c.landscape, c.controls);
  EXPECT_EQ(sized.minimumHeight, c.expected.minimumHeight);
  // keys and trackpad can come from fractional arithmetic, so they are compared as doubles, while
  // the other bands are compared exactly.
  EXPECT_DOUBLE_EQ(sized.keys, c.expected.keys);
  EXPECT_DOUBLE_EQ(sized.trackpad, c.expected.trackpad);
  EXPECT_EQ(sized.actions, c.expected.actions);
  EXPECT_EQ(sized.padHandle, c.expected.padHandle);
  EXPECT_EQ(sized.appKeysBesideTrackpad, c.expected.appKeysBesideTrackpad);
}

INSTANTIATE_TEST_SUITE_P(Table, DeckSizing, testing::ValuesIn(kDecks), testing_support::NamedCase{});

// With the third argument true, 680 is the narrowest fit and 679 fails; with it false, the bound
// drops to 580, matching the PlainButtonsFitAt580 row. Outside landscape nothing fits, even at
// 2000.
TEST(KeyboardDeckSizing, AppKeysFitBesideTheTrackpadOnlyInWideLandscape) {
  EXPECT_TRUE(KeyboardDeckSizing::fitsAppKeysBesideTrackpad(680, true, true));
  EXPECT_FALSE(KeyboardDeckSizing::fitsAppKeysBesideTrackpad(679, true, true));
  EXPECT_TRUE(KeyboardDeckSizing::fitsAppKeysBesideTrackpad(580, true, false));
  EXPECT_FALSE(KeyboardDeckSizing::fitsAppKeysBesideTrackpad(579, true, false));
  EXPECT_FALSE(KeyboardDeckSizing::fitsAppKeysBesideTrackpad(2000, false, false));
}

}  // namespace
}  // namespace varnex::viewer
