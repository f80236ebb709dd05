/*
 * Checks how X keysyms are chosen for three kinds of input: web key code names from the viewer,
 * typed characters, and media keys. The first test runs the viewer's whole key list and requires
 * each name to map to a keysym that no other name uses. The name and character tables then pin
 * single mappings, including the inputs that must map to nothing. The last test fixes the media
 * keys to their XF86 keysyms.
 */
#include "platform/linux/x11_key_table.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <set>

namespace varnex::platform::linux_x11 {
namespace {

// Every key name the viewer's key table allows must be typeable here.
constexpr const char* kViewerKeys[] = {
    "KeyA",        "KeyS",         "KeyD",      "KeyF",         "KeyH",        "KeyG",      "KeyZ",
    "KeyX",        "KeyC",         "KeyV",      "KeyB",         "KeyQ",        "KeyW",      "KeyE",
    "KeyR",        "KeyY",         "KeyT",      "Digit1",       "Digit2",      "Digit3",    "Digit4",
    "Digit6",      "Digit5",       "Equal",     "Digit9",       "Digit7",      "Minus",     "Digit8",
    "Digit0",      "BracketRight", "KeyO",      "KeyU",         "BracketLeft", "KeyI",      "KeyP",
    "Enter",       "KeyL",         "KeyJ",      "Quote",        "KeyK",        "Semicolon", "Backslash",
    "Comma",       "Slash",        "KeyN",      "KeyM",         "Period",      "Tab",       "Space",
    "Backquote",   "Backspace",    "Escape",    "MetaRight",    "MetaLeft",    "ShiftLeft", "AltLeft",
    "ControlLeft", "ShiftRight",   "AltRight",  "ControlRight", "Delete",      "Home",      "End",
    "PageUp",      "PageDown",     "ArrowLeft", "ArrowRight",   "ArrowDown",   "ArrowUp",   "F1",
    "F2",          "F3",           "F4",        "F5",           "F6",          "F7",        "F8",
    "F9",          "F10",          "F11",       "F12"};

TEST(WebKeyTable, EveryViewerKeyHasItsOwnKeysym) {
  std::set<KeySymbol> seen;
  for (const char* name : kViewerKeys) {
    const auto symbol = keySymbolForWebCode(name);
    ASSERT_TRUE(symbol.has_value()) << name;
    EXPECT_TRUE(seen.insert(*symbol).second) << name << " shares its keysym";
  }
}

struct KeyCase {
  const char* name;
  const char* code;
  std::optional<KeySymbol> expected;
  // Printing only the name keeps gtest's failure messages readable instead of a byte dump of the
  // struct.
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

// Names match exactly: "keya" misses although "KeyA" maps. Keypad and Caps Lock codes are absent
// from the table, and the empty name also yields no keysym.
const KeyCase kKeys[] = {
    {"LetterIsItsLowerCaseKeysym", "KeyA", XK_a},
    {"BackspaceIsTheKeyBeforeTheCursor", "Backspace", XK_BackSpace},
    {"DeleteIsForwardDelete", "Delete", XK_Delete},
    {"MetaIsSuper", "MetaLeft", XK_Super_L},
    {"RightAltKeepsItsSide", "AltRight", XK_Alt_R},
    {"QuoteIsApostrophe", "Quote", XK_apostrophe},
    {"NamesAreCaseSensitive", "keya", std::nullopt},
    {"KeypadIsNotInTheTable", "Numpad1", std::nullopt},
    {"CapsLockIsNotInTheTable", "CapsLock", std::nullopt},
    {"EmptyName", "", std::nullopt},
};

class WebKey : public testing::TestWithParam<KeyCase> {};
// Both sides are optionals, so a rejected name passes only when the function also returns
// std::nullopt.
TEST_P(WebKey, MapsToItsKeysym) { EXPECT_EQ(keySymbolForWebCode(GetParam().code), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Table, WebKey, testing::ValuesIn(kKeys), testing_support::NamedCase{});

struct CharacterCase {
  const char* name;
  char32_t character;
  std::optional<KeySymbol> expected;
  friend void PrintTo(const CharacterCase& c, std::ostream* os) { *os << c.name; }
};

// Latin-1 characters use their own code as the keysym. Above Latin-1 the keysym is 0x01000000 plus
// the code point: U+20AC gives 0x010020AC and U+1F600 gives 0x0101F600. Only tab and line feed
// among the controls map, to Tab and Return. ESC, DEL, the C1 control U+0085 and the lone
// surrogate U+D800 map to nothing.
const CharacterCase kCharacters[] = {
    {"AsciiIsItsOwnKeysym", U'!', XK_exclam},
    {"Latin1IsItsOwnKeysym", U'\u00e9', XK_eacute},
    {"BeyondLatin1IsUnicodeKeysym", U'\u20ac', 0x010020AC},
    {"AstralIsUnicodeKeysym", U'\U0001F600', 0x0101F600},
    {"TabIsTheTabKey", U'\t', XK_Tab},
    {"LineFeedIsReturn", U'\n', XK_Return},
    {"OtherControlRefused", U'\x1b', std::nullopt},
    {"DeleteCharacterRefused", U'\x7f', std::nullopt},
    {"C1ControlRefused", U'\x85', std::nullopt},
    {"SurrogateRefused", char32_t{0xD800}, std::nullopt},
};

class CharacterKey : public testing::TestWithParam<CharacterCase> {};
TEST_P(CharacterKey, MapsToTheKeysymThatTypesIt) {
  EXPECT_EQ(keySymbolForCharacter(GetParam().character), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Table, CharacterKey, testing::ValuesIn(kCharacters), testing_support::NamedCase{});

TEST(MediaKeys, UseTheXf86Keysyms) {
  // Each XF86 constant is cast to KeySymbol so that EXPECT_EQ compares values of the same type.
  EXPECT_EQ(keySymbolForMedia(MediaKey::playPause), static_cast<KeySymbol>(XF86XK_AudioPlay));
  EXPECT_EQ(keySymbolForMedia(MediaKey::brightnessUp), static_cast<KeySymbol>(XF86XK_MonBrightnessUp));
  EXPECT_EQ(keySymbolForMedia(MediaKey::volumeDown), static_cast<KeySymbol>(XF86XK_AudioLowerVolume));
}

}  // namespace
}  // namespace varnex::platform::linux_x11
