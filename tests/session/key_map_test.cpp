/*
 * Tests the key map that turns key names such as KeyA into 16-bit key codes: the fixed table of 81
 * entries, the codes it holds and skips, and exact-name lookup through virtualKeyCode and
 * contains.
 */
#include "session/key_map.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <set>

namespace varnex::session {
namespace {

TEST(KeyMapTable, EightyOneDistinctKeysWithoutGapCodes) {
  const auto& table = KeyMap::table();
  EXPECT_EQ(table.size(), 81u);  // the table itself: no name given twice in the constant list
  std::set<std::uint16_t> codes;
  // The set collapses duplicate codes, so a shared code would drop the count below 81.
  for (const auto& [name, code] : table) codes.insert(code);
  EXPECT_EQ(codes.size(), 81u);  // no two names share a key position
  // Key positions the table skips (10 is the ISO section key, 57 Caps Lock).
  for (const int absent : {10, 52, 57})
    EXPECT_EQ(codes.count(static_cast<std::uint16_t>(absent)), 0u) << absent;
  // The table is exactly the constant list.
  for (const auto& [name, code] : KeyMap::kEntries) EXPECT_EQ(KeyMap::virtualKeyCode(name), code) << name;
}

struct KeyCase {
  const char* name;
  const char* key;
  // Expected code, or nullopt when the name must not be found.
  std::optional<std::uint16_t> code;
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

// Names match exactly and case-sensitively with no trimming, so lower-case, upper-case and
// trailing-space variants miss. Keys outside the table, such as CapsLock, Fn, numpad, F13 and
// media keys, are absent. Codes do not follow key order: Digit5 is 23 but Digit6 is 22, and F3 is
// 99 but F5 is 96.
const KeyCase kKeyCases[] = {
    {"KeyA", "KeyA", 0},
    {"KeyB", "KeyB", 11},
    {"Digit5BeforeDigit6Swap", "Digit5", 23},
    {"Digit6", "Digit6", 22},
    {"Digit0", "Digit0", 29},
    {"BracketRight", "BracketRight", 30},
    {"EnterIsReturn", "Enter", 36},
    {"BackspaceIsDelete", "Backspace", 51},
    {"DeleteIsForwardDelete", "Delete", 117},
    {"Escape", "Escape", 53},
    {"MetaLeftIsCommand", "MetaLeft", 55},
    {"MetaRight", "MetaRight", 54},
    {"AltRightIsOption", "AltRight", 61},
    {"ControlRight", "ControlRight", 62},
    {"Home", "Home", 115},
    {"PageDown", "PageDown", 121},
    {"ArrowUp", "ArrowUp", 126},
    {"F1", "F1", 122},
    {"F3", "F3", 99},
    {"F5", "F5", 96},
    {"F10", "F10", 109},
    {"F12", "F12", 111},
    {"LowerCase", "keya", std::nullopt},
    {"UpperCase", "KEYA", std::nullopt},
    {"CapsLock", "CapsLock", std::nullopt},
    {"Fn", "Fn", std::nullopt},
    {"Numpad", "Numpad1", std::nullopt},
    {"F13", "F13", std::nullopt},
    {"IntlBackslash", "IntlBackslash", std::nullopt},
    {"ContextMenu", "ContextMenu", std::nullopt},
    {"MediaKey", "MediaPlayPause", std::nullopt},
    {"Empty", "", std::nullopt},
    {"TrailingSpace", "KeyA ", std::nullopt},
};

class KeyMapLookup : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyMapLookup, ExactNamesOnly) {
  EXPECT_EQ(KeyMap::virtualKeyCode(GetParam().key), GetParam().code);
  // contains must agree with whether virtualKeyCode finds a code.
  EXPECT_EQ(KeyMap::contains(GetParam().key), GetParam().code.has_value());
}

INSTANTIATE_TEST_SUITE_P(Table, KeyMapLookup, testing::ValuesIn(kKeyCases), testing_support::NamedCase{});

}  // namespace
}  // namespace varnex::session
