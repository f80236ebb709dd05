/*
 * Drives TouchKeyboardState through scripted steps and checks the key press and release lines it
 * sends, plus its latched, selected and used sets, along with a short table for
 * SpaceTrackpadState. The apply helper maps each step string to toggleCapsLock, beginModifier,
 * endModifier or stroke, and keyLine flattens the returned actions, so one state object carries
 * latches and caps lock from step to step. Table rows cover latching by a lone tap, caps lock
 * wrapping letters in Shift, Fn remapping, and ignored input. Separate tests cover uppercase,
 * pointerModifiers and reset. The space cases run a lambda on a fresh state, then require end() to
 * return the expected result and leave the phase idle.
 */
#include "viewer/touch_keyboard.h"

#include "key_actions.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <functional>

namespace varnex::viewer {
namespace {

// A step on the on-screen keyboard: "v" + name presses a modifier, "^" + name releases it, "caps"
// toggles caps lock, anything else is a key stroke.
std::string apply(TouchKeyboardState& state, const std::string& step) {
  // toggleCapsLock returns a bool, not key actions, so a caps step always yields an empty line.
  if (step == "caps") {
    state.toggleCapsLock();
    return "";
  }
  // substr(1) drops the one-character prefix, so "vShiftLeft" calls beginModifier("ShiftLeft").
  if (step.starts_with("v")) return keyLine(state.beginModifier(step.substr(1)));
  if (step.starts_with("^")) return keyLine(state.endModifier(step.substr(1)));
  return keyLine(state.stroke(step));
}

// steps and lines pair up by index, one expected line per step; latchedAfter is the latched set
// once every step has run.
struct TouchCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> lines;
  std::set<std::string> latchedAfter;
};

// Rows read as host-visible traces. A lone Shift tap latches, so the next letter is wrapped in its
// own Shift press and release and the one after is plain. With caps on, a held Shift is lifted
// around a letter and pressed again afterwards. Fn sends nothing itself but turns Backspace into
// Delete and arrows into PageUp, Home and PageDown. Two latches press in ascending name order and
// release in reverse.
const TouchCase kTouches[] = {
    {"TapLatchesShiftForTheNextKey",
     {"vShiftLeft", "^ShiftLeft", "KeyA", "KeyB"},
     {"+ShiftLeft", "-ShiftLeft", "+ShiftLeft +KeyA -KeyA -ShiftLeft", "+KeyB -KeyB"},
     {}},
    {"SecondTapUnlatches",
     {"vShiftLeft", "^ShiftLeft", "vShiftLeft", "^ShiftLeft", "KeyA"},
     {"+ShiftLeft", "-ShiftLeft", "+ShiftLeft", "-ShiftLeft", "+KeyA -KeyA"},
     {}},
    {"HeldShiftIsAlreadyDownAndDoesNotLatch",
     {"vShiftLeft", "KeyA", "^ShiftLeft", "KeyB"},
     {"+ShiftLeft", "+KeyA -KeyA", "-ShiftLeft", "+KeyB -KeyB"},
     {}},
    {"CapsWrapsLettersInShift", {"caps", "KeyA"}, {"", "+ShiftLeft +KeyA -KeyA -ShiftLeft"}, {}},
    {"CapsWithHeldShiftLiftsIt",
     {"caps", "vShiftLeft", "KeyA"},
     {"", "+ShiftLeft", "-ShiftLeft +KeyA -KeyA +ShiftLeft"},
     {}},
    {"CapsLeavesDigitsAlone", {"caps", "Digit1"}, {"", "+Digit1 -Digit1"}, {}},
    {"CapsIgnoredUnderCommand", {"caps", "vMetaLeft", "KeyC"}, {"", "+MetaLeft", "+KeyC -KeyC"}, {}},
    {"CapsAppliesUnderOption",
     {"caps", "vAltLeft", "KeyC"},
     {"", "+AltLeft", "+ShiftLeft +KeyC -KeyC -ShiftLeft"},
     {}},
    {"FnMapsBackspaceToDelete", {"vFn", "Backspace", "^Fn"}, {"", "+Delete -Delete", ""}, {}},
    {"FnLeavesLettersAlone", {"vFn", "KeyA"}, {"", "+KeyA -KeyA"}, {}},
    {"FnArrowsPage", {"vFn", "ArrowUp", "ArrowLeft"}, {"", "+PageUp -PageUp", "+Home -Home"}, {}},
    {"FnTappedAloneLatchesSilently", {"vFn", "^Fn", "ArrowDown"}, {"", "", "+PageDown -PageDown"}, {}},
    {"TwoLatchesPressAscendingReleaseDescending",
     {"vShiftLeft", "^ShiftLeft", "vAltLeft", "^AltLeft", "Digit2"},
     {"+ShiftLeft", "-ShiftLeft", "+AltLeft", "-AltLeft",
      "+AltLeft +ShiftLeft +Digit2 -Digit2 -ShiftLeft -AltLeft"},
     {}},
    {"LatchWaitsForAKey", {"vMetaRight", "^MetaRight"}, {"+MetaRight", "-MetaRight"}, {"MetaRight"}},
    {"UnknownAndModifierStrokesDoNothing",
     {"vShiftLeft", "^ShiftLeft", "CapsLock", "ShiftLeft", "keya"},
     {"+ShiftLeft", "-ShiftLeft", "", "", ""},
     {"ShiftLeft"}},
    {"ControlRightIsNotAModifierHere",
     {"vControlRight", "ControlRight"},
     {"", "+ControlRight -ControlRight"},
     {}},
    {"SecondDownOfAHeldModifierIsIgnored",
     {"vAltLeft", "vAltLeft", "^AltLeft", "^AltLeft"},
     {"+AltLeft", "", "-AltLeft", ""},
     {"AltLeft"}},
};

class TouchSequences : public testing::TestWithParam<TouchCase> {};

// The sizes are checked with ASSERT first so the loop never reads past the end of lines; each
// mismatch is tagged with its step.
TEST_P(TouchSequences, SendWhatTheHostMustSee) {
  TouchKeyboardState state;
  ASSERT_EQ(GetParam().steps.size(), GetParam().lines.size());
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i)
    EXPECT_EQ(apply(state, GetParam().steps[i]), GetParam().lines[i]) << GetParam().steps[i];
  // Compared as a set, so latch order doesn't matter here.
  EXPECT_EQ(state.latched(), GetParam().latchedAfter);
}

INSTANTIATE_TEST_SUITE_P(Table, TouchSequences, testing::ValuesIn(kTouches), testing_support::NamedCase{});

// Uppercase behaves as caps lock XOR a selected shift. Caps on gives true; holding ShiftRight
// flips it to false; after release ShiftRight stays selected as a latch, so it stays false;
// turning caps off returns false but leaves shift alone, so uppercase becomes true.
TEST(TouchKeyboardState, UppercaseIsCapsOrShiftButNotBoth) {
  TouchKeyboardState state;
  EXPECT_FALSE(state.uppercase());
  EXPECT_TRUE(state.toggleCapsLock());
  EXPECT_TRUE(state.uppercase());
  EXPECT_EQ(keyLine(state.beginModifier("ShiftRight")), "+ShiftRight");
  EXPECT_FALSE(state.uppercase());
  EXPECT_EQ(keyLine(state.endModifier("ShiftRight")),
            "-ShiftRight");  // tapped alone: latched, still selected
  EXPECT_EQ(state.selected(), (std::set<std::string>{"ShiftRight"}));
  EXPECT_FALSE(state.uppercase());
  EXPECT_FALSE(state.toggleCapsLock());
  EXPECT_TRUE(state.uppercase());
}

// Shift, Fn and Alt are latched by taps, then Meta and the already latched Alt are held down.
// pointerModifiers empties the latches but lists only ShiftLeft, and the held MetaLeft and AltLeft
// become used. Releasing a used modifier doesn't latch it again.
TEST(TouchKeyboardState, PointerModifiersConsumeLatchesAndMarkHeldAsUsed) {
  TouchKeyboardState state;
  for (const char* step : {"vShiftLeft", "^ShiftLeft", "vFn", "^Fn", "vAltLeft", "^AltLeft"})
    apply(state, step);
  EXPECT_EQ(state.latched(), (std::set<std::string>{"AltLeft", "Fn", "ShiftLeft"}));
  EXPECT_EQ(apply(state, "vMetaLeft"), "+MetaLeft");
  EXPECT_EQ(apply(state, "vAltLeft"), "+AltLeft");  // latched and held: the host already sees it down
  EXPECT_EQ(state.pointerModifiers(), (std::vector<std::string>{"ShiftLeft"}));
  EXPECT_TRUE(state.latched().empty());
  EXPECT_EQ(state.used(), (std::set<std::string>{"AltLeft", "MetaLeft"}));
  EXPECT_EQ(keyLine(state.endModifier("MetaLeft")), "-MetaLeft");
  EXPECT_TRUE(state.latched().empty());  // used, so no latch
}

// reset(true) keeps caps lock but drops held modifiers; reset(false) must equal a
// default-constructed state, which needs the type's operator==.
TEST(TouchKeyboardState, ResetKeepsCapsOnlyWhenAsked) {
  TouchKeyboardState state;
  state.toggleCapsLock();
  EXPECT_EQ(apply(state, "vShiftLeft"), "+ShiftLeft");
  state.reset(true);
  EXPECT_TRUE(state.capsLock());
  EXPECT_TRUE(state.held().empty());
  state.reset(false);
  EXPECT_EQ(state, TouchKeyboardState{});
}

// steps runs against a fresh state before end(cancelled) is called, and may make its own EXPECT
// checks on the way.
struct SpaceCase {
  const char* name;
  std::function<void(SpaceTrackpadState&)> steps;
  bool cancelled;
  SpaceTrackpadState::End end;
};

// begin(true) permits tracking and begin(false) is keyboard-only. restrictToKeyboard blocks a
// later activate but doesn't undo one already made. A cancelled end wins over tracking, and ending
// without begin also counts as cancelled.
const SpaceCase kSpaces[] = {
    {"IdleEndIsCancelled", [](auto&) {}, false, SpaceTrackpadState::End::cancelled},
    {"PendingIsSpace", [](auto& s) { s.begin(true); }, false, SpaceTrackpadState::End::space},
    {"ActivatedIsTrackpad",
     [](auto& s) {
       s.begin(true);
       EXPECT_TRUE(s.activate());
       EXPECT_TRUE(s.tracking());
     },
     false, SpaceTrackpadState::End::trackpad},
    {"RestrictedIsSpace",
     [](auto& s) {
       s.begin(true);
       s.restrictToKeyboard();
       EXPECT_FALSE(s.activate());
       EXPECT_EQ(s.phase(), SpaceTrackpadState::Phase::keyboardOnly);
     },
     false, SpaceTrackpadState::End::space},
    {"KeyboardOnlyNeverTracks",
     [](auto& s) {
       s.begin(false);
       EXPECT_FALSE(s.activate());
     },
     false, SpaceTrackpadState::End::space},
    {"RestrictAfterActivateKeepsTracking",
     [](auto& s) {
       s.begin(true);
       EXPECT_TRUE(s.activate());
       s.restrictToKeyboard();
     },
     false, SpaceTrackpadState::End::trackpad},
    {"CancelledTrackingIsCancelled",
     [](auto& s) {
       s.begin(true);
       EXPECT_TRUE(s.activate());
     },
     true, SpaceTrackpadState::End::cancelled},
};

class SpaceTrackpad : public testing::TestWithParam<SpaceCase> {};

TEST_P(SpaceTrackpad, EndsAsItWent) {
  SpaceTrackpadState state;
  GetParam().steps(state);
  EXPECT_EQ(state.end(GetParam().cancelled), GetParam().end);
  // Whatever path was taken, end() must leave the state idle for reuse.
  EXPECT_EQ(state.phase(), SpaceTrackpadState::Phase::idle);
}

INSTANTIATE_TEST_SUITE_P(Table, SpaceTrackpad, testing::ValuesIn(kSpaces), testing_support::NamedCase{});

}  // namespace
}  // namespace varnex::viewer
