/*
 * Table-driven tests pin down the pure display-list helpers: titles, online and shareable
 * filtering, the picker's default row, when a running share must stop, which blocked marks survive
 * saving the access sheet, capped and first published geometry, and the sorted records and sheet
 * rows. Each row is a case struct that prints only its name, and NamedCase is passed as the name
 * generator of each instantiation. The `display` helper fills in an online, non-main 1920 × 1080
 * "Panel", so rows spell out only what they vary.
 */
#include "app/display_list.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <ostream>

namespace varnex::app {
namespace {

// Takes the name last but places it third, which is where ListedDisplay's aggregate order puts it:
// id, identifier, name, width, height, online, main.
ListedDisplay display(std::uint32_t id, std::optional<std::string> identifier, int width = 1920,
                      int height = 1080, bool online = true, bool main = false, std::string name = "Panel") {
  return ListedDisplay{id, std::move(identifier), std::move(name), width, height, online, main};
}

// Reduces a list to its display IDs so that one EXPECT_EQ checks both membership and order.
std::vector<std::uint32_t> ids(const std::vector<ListedDisplay>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& d : list) out.push_back(d.displayID);
  return out;
}

struct TitleCase {
  const char* name;
  ListedDisplay display;
  // The rows use VirtualDisplays positionally. A display named in the first or second slot is
  // titled "Varnex Adaptive", and the third slot is a set of IDs. In the shareable table the first
  // slot's display stays offered, while the second slot's display and the third set's displays are
  // dropped.
  VirtualDisplays virtuals;
  const char* title;
  friend void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }
};

// The title is name, " · ", width, " × ", height. An empty name becomes "Display". An ID matching
// either virtual slot replaces the "Panel" name, for example display 7 at 1600 × 1000 gives
// "Varnex Adaptive · 1600 × 1000".
const TitleCase kTitles[] = {
    {"NamedPanel", display(1, "a", 2560, 1440, true, false, "DELL U2720Q"), {}, "DELL U2720Q · 2560 × 1440"},
    {"NamelessIsDisplay", display(1, "a", 800, 600, true, false, ""), {}, "Display · 800 × 600"},
    {"ModelsVirtualDisplay",
     display(7, "a", 1600, 1000),
     {7, std::nullopt, {}},
     "Varnex Adaptive · 1600 × 1000"},
    {"SessionsVirtualDisplay",
     display(8, "a", 1280, 800),
     {std::nullopt, 8, {}},
     "Varnex Adaptive · 1280 × 800"},
};

class Titles : public ::testing::TestWithParam<TitleCase> {};
TEST_P(Titles, NameDotWidthTimesHeight) {
  // The expected text goes through fromUtf8 because the titles contain the non-ASCII characters ·
  // and ×.
  EXPECT_EQ(displayTitle(GetParam().display, GetParam().virtuals), QString::fromUtf8(GetParam().title));
}
INSTANTIATE_TEST_SUITE_P(Table, Titles, ::testing::ValuesIn(kTitles), testing_support::NamedCase{});

struct ShareableCase {
  const char* name;
  std::vector<ListedDisplay> listing;
  std::set<std::string> blocked;
  VirtualDisplays virtuals;
  std::vector<std::uint32_t> online;
  std::vector<std::uint32_t> shareable;
  friend void PrintTo(const ShareableCase& c, std::ostream* os) { *os << c.name; }
};

// Online filtering keeps the listed order: 3, 1, 2 stays 3, 1, 2 and is not sorted. The shareable
// step also drops blocked identifiers, displays without an identifier and the second and third
// virtual slots. A blocked or unidentified display still stays in the online list.
const ShareableCase kShareable[] = {
    {"AllOnlineAndAllowedInListedOrder",
     {display(3, "c"), display(1, "a"), display(2, "b")},
     {},
     {},
     {3, 1, 2},
     {3, 1, 2}},
    {"OfflineDisplaysLeaveBothLists",
     {display(1, "a"), display(2, "b", 1920, 1080, false)},
     {},
     {},
     {1},
     {1}},
    {"BlockedStaysListedButIsNotOffered", {display(1, "a"), display(2, "b")}, {"b"}, {}, {1, 2}, {1}},
    {"WithoutIdentifierCountsButIsNeverOffered", {display(1, std::nullopt)}, {}, {}, {1}, {}},
    {"SessionVirtualAndRetiringLeftOut",
     {display(1, "a"), display(5, "v"), display(6, "r")},
     {},
     {std::nullopt, 5, {6}},
     {1, 5, 6},
     {1}},
    {"ModelsOwnVirtualDisplayIsOffered",
     {display(1, "a"), display(7, "m")},
     {},
     {7, std::nullopt, {}},
     {1, 7},
     {1, 7}},
    {"EverythingBlocked", {display(1, "a"), display(2, "b")}, {"a", "b"}, {}, {1, 2}, {}},
};

class Shareable : public ::testing::TestWithParam<ShareableCase> {};
TEST_P(Shareable, OnlineFilterThenAccessRules) {
  // shareableDisplays is fed only the online result, so the access rules in these rows never see
  // an offline display.
  const auto online = onlineDisplays(GetParam().listing);
  EXPECT_EQ(ids(online), GetParam().online);
  EXPECT_EQ(ids(shareableDisplays(online, GetParam().blocked, GetParam().virtuals)), GetParam().shareable);
}
INSTANTIATE_TEST_SUITE_P(Table, Shareable, ::testing::ValuesIn(kShareable), testing_support::NamedCase{});

struct PickerCase {
  const char* name;
  std::vector<ListedDisplay> picker;
  std::optional<std::uint32_t> pending;
  std::optional<std::string> stored;
  int selected;
  friend void PrintTo(const PickerCase& c, std::ostream* os) { *os << c.name; }
};

// The priority runs: the pending ID if it is listed, then an exact, case-sensitive match of the
// stored identifier, then the main display, then index 0. For example, pending 3 sits at index 2
// and beats stored "b" at index 1. An empty picker gives -1 even when pending and stored values
// are set.
const PickerCase kPicker[] = {
    {"PendingWinsOverStoredAndMain",
     {display(1, "a", 1, 1, true, true), display(2, "b"), display(3, "c")},
     3,
     "b",
     2},
    {"StoredDefaultWhenNothingPending",
     {display(1, "a", 1, 1, true, true), display(2, "b")},
     std::nullopt,
     "b",
     1},
    {"PendingNotListedGivesWayToStored", {display(1, "a"), display(2, "b")}, 9, "b", 1},
    {"StoredGoneGivesWayToMain",
     {display(1, "a"), display(2, "b", 1, 1, true, true)},
     std::nullopt,
     "gone",
     1},
    {"NoMainGivesFirst", {display(1, "a"), display(2, "b")}, std::nullopt, std::nullopt, 0},
    {"StoredComparedAsPlainText", {display(1, "a"), display(2, "B")}, std::nullopt, "b", 0},
    {"EmptyPicker", {}, 1, "a", -1},
};

class Picker : public ::testing::TestWithParam<PickerCase> {};
TEST_P(Picker, PendingThenStoredThenMainThenFirst) {
  EXPECT_EQ(preferredPickerIndex(GetParam().picker, GetParam().pending, GetParam().stored),
            GetParam().selected);
}
INSTANTIATE_TEST_SUITE_P(Table, Picker, ::testing::ValuesIn(kPicker), testing_support::NamedCase{});

struct StopCase {
  const char* name;
  StopInputs inputs;
  std::set<std::uint32_t> online;
  bool stops;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

// Going by the rows, the StopInputs slots hold the selected display, a switch target, the offered
// IDs, the retiring IDs and the blocked identifiers. An ordinary selection stops once its ID
// leaves the offered set, whatever the online set says. A retiring one stays only while it is
// online, has an identifier and is not blocked. A switch target must also be offered.
const StopCase kStops[] = {
    {"NothingSelected", {std::nullopt, std::nullopt, {1}, {}, {}}, {1}, false},
    {"SelectedStillOffered", {display(1, "a"), std::nullopt, {1, 2}, {}, {}}, {1}, false},
    {"SelectedBlockedOrGone", {display(1, "a"), std::nullopt, {2}, {}, {}}, {1}, true},
    {"RetiringVirtualStillUsable", {display(5, "v"), std::nullopt, {1}, {5}, {}}, {5}, false},
    {"RetiringVirtualOffline", {display(5, "v"), std::nullopt, {1}, {5}, {}}, {}, true},
    {"RetiringVirtualBlocked", {display(5, "v"), std::nullopt, {1}, {5}, {"v"}}, {5}, true},
    {"RetiringVirtualWithoutIdentifier", {display(5, std::nullopt), std::nullopt, {1}, {5}, {}}, {5}, true},
    {"SwitchTargetNotAllowed", {display(1, "a"), 2, {1}, {}, {}}, {1, 2}, true},
    {"SwitchTargetAllowed", {display(1, "a"), 2, {1, 2}, {}, {}}, {1, 2}, false},
};

class Stops : public ::testing::TestWithParam<StopCase> {};
TEST_P(Stops, SharedDisplayMustStayAllowed) {
  const auto& online = GetParam().online;
  // The online check goes in as a predicate over IDs, so the rule is tested without any display
  // list.
  EXPECT_EQ(
      activeDisplayNoLongerAllowed(GetParam().inputs, [&](std::uint32_t id) { return online.contains(id); }),
      GetParam().stops);
}
INSTANTIATE_TEST_SUITE_P(Table, Stops, ::testing::ValuesIn(kStops), testing_support::NamedCase{});

struct SaveCase {
  const char* name;
  std::vector<std::string> rows;
  std::vector<bool> ticked;
  std::vector<std::string> before;
  std::vector<std::string> after;
  friend void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }
};

// The rows and ticks are parallel, and each unticked row becomes a blocked mark. Marks in `before`
// for identifiers with no row are kept after the row marks, in their earlier order. For example,
// rows a and b ticked false and true with before {x, b, y} give {a, x, y}.
const SaveCase kSaves[] = {
    {"UntickedRowsInRowOrder", {"a", "b", "c"}, {false, true, false}, {}, {"a", "c"}},
    {"TickingUnblocks", {"a", "b"}, {true, true}, {"a", "b"}, {}},
    {"HiddenBlockedDisplayKeepsItsMark", {"a"}, {true}, {"unplugged"}, {"unplugged"}},
    {"HiddenMarksFollowTheRows", {"a", "b"}, {false, true}, {"x", "b", "y"}, {"a", "x", "y"}},
    {"NoRowsKeepsEverything", {}, {}, {"x", "y"}, {"x", "y"}},
};

class SaveAccess : public ::testing::TestWithParam<SaveCase> {};
TEST_P(SaveAccess, RowsDecideTheirOwnMarksOnly) {
  EXPECT_EQ(blockedAfterSave(GetParam().rows, GetParam().ticked, GetParam().before), GetParam().after);
}
INSTANTIATE_TEST_SUITE_P(Table, SaveAccess, ::testing::ValuesIn(kSaves), testing_support::NamedCase{});

struct CappedCase {
  const char* name;
  int width;
  int height;
  std::optional<session::DisplayGeometry> geometry;
  friend void PrintTo(const CappedCase& c, std::ostream* os) { *os << c.name; }
};

// The width is capped at 1920 and the height is scaled by the same ratio, then both are rounded
// down to even with a height of at least 2. Traces: 1080·1920/1921 = 1079.4 gives 1078, and
// 3840·1920/2160 = 3413.3 gives 3412. A width of 1 rounds to 0 and is refused. The 4 passed in
// comes back as the geometry's first member.
const CappedCase kCapped[] = {
    {"UltraHDHalved", 3840, 2160, session::DisplayGeometry{4, 1920, 1080}},
    {"SmallUnchanged", 1366, 768, session::DisplayGeometry{4, 1366, 768}},
    {"OneWiderCappedAndScaled", 1921, 1080, session::DisplayGeometry{4, 1920, 1078}},
    {"OddSidesRoundedDownToEven", 1025, 769, session::DisplayGeometry{4, 1024, 768}},
    {"PortraitKeepsItsShape", 2160, 3840, session::DisplayGeometry{4, 1920, 3412}},
    {"FlatHeightAtLeastTwo", 3840, 1, session::DisplayGeometry{4, 1920, 2}},
    {"ZeroWidthRefused", 0, 1080, std::nullopt},
    {"ZeroHeightRefused", 1920, 0, std::nullopt},
    {"NegativeRefused", -1920, 1080, std::nullopt},
    {"OnePixelWideHasNoEvenWidth", 1, 1080, std::nullopt},
};

class Capped : public ::testing::TestWithParam<CappedCase> {};
TEST_P(Capped, WidthAtMost1920HeightScaledBothEven) {
  EXPECT_EQ(cappedModeSize(display(1, "a", GetParam().width, GetParam().height), 4), GetParam().geometry);
}
INSTANTIATE_TEST_SUITE_P(Table, Capped, ::testing::ValuesIn(kCapped), testing_support::NamedCase{});

// With no active geometry, the display is scaled to width 1920 at its own aspect ratio
// (1440·1920/2560 = 1080), with first member 1. An active geometry is returned unchanged, and a
// zero-sized display gives nothing.
TEST(FirstPublishedGeometry, KeepsTheDisplaysShapeUntilTheSessionKnowsBetter) {
  // A 2560 × 1440 display: width capped alone would publish 1920 × 1440, a different shape.
  EXPECT_EQ(firstPublishedGeometry(std::nullopt, display(1, "a", 2560, 1440)),
            (session::DisplayGeometry{1, 1920, 1080}));
  const session::DisplayGeometry active{3, 1280, 720};
  EXPECT_EQ(firstPublishedGeometry(active, display(1, "a", 2560, 1440)), active);
  EXPECT_EQ(firstPublishedGeometry(std::nullopt, display(1, "a", 0, 1440)), std::nullopt);
}

// Display 2 has no identifier, so it gets no record. Display 4 comes first although it is listed
// after 9, and each record's name is the display's title.
TEST(ShareableRecords, SortedByDisplayIDWithoutUnidentifiedDisplays) {
  const auto records = makeShareableDisplays(
      {display(9, "99999999-0000-4000-8000-000000000009", 1280, 720, true, false, "Right"),
       display(2, std::nullopt),
       display(4, "44444444-0000-4000-8000-000000000004", 1920, 1080, true, false, "Left")},
      {});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], session::ShareableDisplay::make("44444444-0000-4000-8000-000000000004",
                                                        "Left · 1920 × 1080", 1920, 1080));
  EXPECT_EQ(records[1].id, "99999999-0000-4000-8000-000000000009");
  EXPECT_EQ(records[1].name, "Right · 1280 × 720");
  EXPECT_TRUE(records[0].isValid());
}

// Display 3 has no identifier and 6 is in the retiring set, so neither gets a row. Display 5,
// which is both the second argument and the second virtual slot, keeps its row and is sorted in by
// ID between 1 and 9.
TEST(AccessSheetRows, SessionVirtualScreenLastBeforeSortingAndRetiringLeftOut) {
  const VirtualDisplays virtuals{std::nullopt, 5, {6}};
  const auto rows = accessSheetRows(
      {display(9, "i"), display(5, "v"), display(6, "r"), display(3, std::nullopt), display(1, "a")},
      display(5, "v"), virtuals);
  EXPECT_EQ(ids(rows), (std::vector<std::uint32_t>{1, 5, 9}));
}

}  // namespace
}  // namespace varnex::app
