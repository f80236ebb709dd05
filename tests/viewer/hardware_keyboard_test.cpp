/*
 * Checks HardwareKeyboardState. codeName maps USB HID usage numbers to key code names, and every
 * named key is present in session::KeyMap. process turns each press or release, together with the
 * modifiers active at that moment, into key actions that keyLine renders as "+Name" and "-Name".
 * Modifiers are pressed before the key in alphabetical order and released after it, right-hand
 * modifiers are sent as left ones, and Option or Alt with Tab becomes a Meta-Tab tap with Alt
 * lifted and then restored. Unnamed keys return nullopt and leave the state untouched, and reset
 * returns the state to its default.
 */
#include "viewer/hardware_keyboard.h"

#include "key_actions.h"
#include "session/key_map.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <optional>

namespace varnex::viewer {
namespace {

struct UsageCase {
  const char* name;
  int usage;
  std::optional<std::string> code;
};

// Usages 4–29 are letters, 30–38 are digits 1–9 and 39 is Digit0. Forward delete (76) is named
// Delete, and gaps such as 50, 57 and 70 have no name.
const UsageCase kUsages[] = {
    {"FirstLetter", 4, "KeyA"},
    {"LastLetter", 29, "KeyZ"},
    {"Digit1", 30, "Digit1"},
    {"Digit9", 38, "Digit9"},
    {"Digit0", 39, "Digit0"},
    {"Enter", 40, "Enter"},
    {"Tab", 43, "Tab"},
    {"NonUsHash", 50, std::nullopt},
    {"Slash", 56, "Slash"},
    {"CapsLock", 57, std::nullopt},
    {"F1", 58, "F1"},
    {"F12", 69, "F12"},
    {"PrintScreen", 70, std::nullopt},
    {"ForwardDelete", 76, "Delete"},
    {"ArrowUp", 82, "ArrowUp"},
    {"ControlLeft", 224, "ControlLeft"},
    {"MetaRight", 231, "MetaRight"},
    {"Zero", 0, std::nullopt},
    {"PastModifiers", 232, std::nullopt},
};

class UsageNames : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageNames, NameKnownKeysOnly) {
  const auto name = HardwareKeyboardState::codeName(GetParam().usage);
  EXPECT_EQ(name, GetParam().code);
  if (name) {
    EXPECT_TRUE(session::KeyMap::contains(*name));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UsageNames, testing::ValuesIn(kUsages), testing_support::NamedCase{});

TEST(HardwareKeyboardUsages, EveryNamedUsageIsInTheKeyMap) {
  int named = 0;
  for (int usage = 0; usage < 256; ++usage) {
    if (const auto name = HardwareKeyboardState::codeName(usage)) {
      ++named;
      EXPECT_TRUE(session::KeyMap::contains(*name)) << usage;
    }
  }
  // 26 letters, 10 digits, 12 function keys, 25 other keys and the 8 modifiers at usages 224–231.
  EXPECT_EQ(named, 26 + 10 + 12 + 25 + 8);
}

// One event: usage, pressed or released, the modifiers active at that moment.
struct Event {
  int usage;
  bool down;
  std::set<std::string> modifiers;
};

constexpr int kA = 4;
constexpr int kTab = 43;
constexpr int kShiftLeft = 225;
constexpr int kAltLeft = 226;
constexpr int kShiftRight = 229;
constexpr int kAltRight = 230;

struct SequenceCase {
  const char* name;
  std::vector<Event> events;
  // An empty string means the event sends nothing.
  std::vector<std::string> lines;  // what each event gives, one line each
};

// The table shows several behaviours. A release sends -Name only for a key recorded as held, and
// releases modifiers that are no longer active. A second release after a repeat sends nothing.
// Both Shifts together are one ShiftLeft. During Option-Tab, Shift is pressed inside the Meta-Tab
// tap only if it was not already held. Control with Option, or Tab already held before Option,
// makes Tab ordinary.
const SequenceCase kSequences[] = {
    {"ShiftedLetter", {{kA, true, {"ShiftLeft"}}, {kA, false, {}}}, {"+ShiftLeft +KeyA", "-KeyA -ShiftLeft"}},
    {"ModifiersInTextOrder",
     {{kA, true, {"ShiftLeft", "MetaLeft", "AltLeft", "ControlLeft"}}, {kA, false, {}}},
     {"+AltLeft +ControlLeft +MetaLeft +ShiftLeft +KeyA",
      "-KeyA -AltLeft -ControlLeft -MetaLeft -ShiftLeft"}},
    {"ReleaseNeverPressedGivesOnlyModifierReleases",
     {{kShiftLeft, true, {"ShiftLeft"}}, {kA, false, {}}},
     {"+ShiftLeft", "-ShiftLeft"}},
    {"ReleaseDoesNotPressNewModifiers", {{kA, true, {}}, {kA, false, {"ShiftLeft"}}}, {"+KeyA", "-KeyA"}},
    {"RepeatSendsAnotherPress",
     {{kA, true, {}}, {kA, true, {}}, {kA, false, {}}, {kA, false, {}}},
     {"+KeyA", "+KeyA", "-KeyA", ""}},
    {"LeftShiftReportedAsLeft", {{kShiftLeft, true, {"ShiftLeft"}}}, {"+ShiftLeft"}},
    // Right-hand modifiers count as their key instead of vanishing (the host then types a capital).
    {"RightShiftReportedAsRight", {{kShiftRight, true, {"ShiftRight"}}}, {"+ShiftLeft"}},
    {"RightShiftWithLetter",
     {{kShiftRight, true, {"ShiftRight"}},
      {kA, true, {"ShiftRight"}},
      {kA, false, {"ShiftRight"}},
      {kShiftRight, false, {}}},
     {"+ShiftLeft", "+KeyA", "-KeyA", "-ShiftLeft"}},
    {"BothShiftsAreOneShift",
     {{kA, true, {"ShiftLeft", "ShiftRight"}}, {kA, false, {"ShiftRight"}}},
     {"+ShiftLeft +KeyA", "-KeyA"}},
    {"OptionTabSwitchesApplications",
     {{kAltLeft, true, {"AltLeft"}},
      {kTab, true, {"AltLeft"}},
      {kTab, true, {"AltLeft"}},
      {kTab, false, {"AltLeft"}},
      {kAltLeft, false, {}}},
     {"+AltLeft", "-AltLeft +MetaLeft +Tab -Tab -MetaLeft +AltLeft", "", "", "-AltLeft"}},
    {"OptionTabWithoutOptionDown",
     {{kTab, true, {"AltLeft"}}, {kTab, false, {"AltLeft"}}},
     {"+MetaLeft +Tab -Tab -MetaLeft", ""}},
    {"OptionShiftTabSwitchesBackwards",
     {{kAltLeft, true, {"AltLeft"}}, {kTab, true, {"AltLeft", "ShiftLeft"}}},
     {"+AltLeft", "-AltLeft +MetaLeft +ShiftLeft +Tab -Tab -ShiftLeft -MetaLeft +AltLeft"}},
    {"OptionShiftTabWithShiftHeld",
     {{kShiftLeft, true, {"ShiftLeft", "AltLeft"}}, {kTab, true, {"AltLeft", "ShiftLeft"}}},
     {"+AltLeft +ShiftLeft", "-AltLeft +MetaLeft +Tab -Tab -MetaLeft +AltLeft"}},
    {"RightOptionTabSwitchesToo",
     {{kAltRight, true, {"AltRight"}}, {kTab, true, {"AltRight"}}},
     {"+AltLeft", "-AltLeft +MetaLeft +Tab -Tab -MetaLeft +AltLeft"}},
    {"ControlOptionTabIsOrdinary",
     {{kTab, true, {"AltLeft", "ControlLeft"}}, {kTab, false, {"AltLeft", "ControlLeft"}}},
     {"+AltLeft +ControlLeft +Tab", "-Tab"}},
    {"TabHeldThenOptionIsOrdinary", {{kTab, true, {}}, {kTab, true, {"AltLeft"}}}, {"+Tab", "+AltLeft +Tab"}},
};

class HardwareSequences : public testing::TestWithParam<SequenceCase> {};

TEST_P(HardwareSequences, SendWhatTheHostMustSee) {
  HardwareKeyboardState state;
  // Events and expected lines pair one to one.
  ASSERT_EQ(GetParam().events.size(), GetParam().lines.size());
  for (std::size_t i = 0; i < GetParam().events.size(); ++i) {
    const auto& e = GetParam().events[i];
    const auto actions = state.process(e.usage, e.down, e.modifiers);
    // Every usage in these sequences is named, so process must return actions.
    ASSERT_TRUE(actions.has_value()) << i;
    EXPECT_EQ(keyLine(*actions), GetParam().lines[i]) << "event " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HardwareSequences, testing::ValuesIn(kSequences),
                         testing_support::NamedCase{});

TEST(HardwareKeyboardState, UnnamedKeysGiveNothingAndChangeNothing) {
  HardwareKeyboardState state;
  ASSERT_TRUE(state.process(kShiftLeft, true, {"ShiftLeft"}).has_value());
  const auto before = state;
  // The state compares equal afterwards, so the held Shift is still recorded.
  EXPECT_EQ(state.process(57, true, {}), std::nullopt);  // Caps Lock
  EXPECT_EQ(state, before);
}

TEST(HardwareKeyboardState, TheSwitcherKeepsHeldStateAndResetForgetsAll) {
  HardwareKeyboardState state;
  ASSERT_TRUE(state.process(kAltLeft, true, {"AltLeft"}).has_value());
  ASSERT_TRUE(state.process(kTab, true, {"AltLeft"}).has_value());
  // After the switcher tap, Tab is tracked by appSwitchTabDown rather than heldKeys, and AltLeft
  // still counts as held.
  EXPECT_TRUE(state.appSwitchTabDown());
  EXPECT_EQ(state.heldModifiers(), (std::set<std::string>{"AltLeft"}));
  EXPECT_TRUE(state.heldKeys().empty());
  ASSERT_TRUE(state.process(kA, true, {"AltLeft"}).has_value());
  state.reset();
  EXPECT_EQ(state, HardwareKeyboardState{});
  // After a reset nothing is thought held: a release sends nothing.
  EXPECT_EQ(keyLine(*state.process(kA, false, {})), "");
}

}  // namespace
}  // namespace varnex::viewer
