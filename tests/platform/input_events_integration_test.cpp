// gtest before Xlib: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include "platform/input_events.h"
#include "support/named_case.h"
#include "support/xvfb_server.h"
#include "support/x11_test_desktop.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <vector>

namespace varnex::platform {
namespace {

using testing_support::TestDesktop;
using testing_support::XvfbServer;

// Both rects lie on the 1280 x 720 server screen. kRight starts at (640, 100) and is 600 x 400, so
// its last pixel is (1239, 499).
constexpr PixelRect kLeft{{0, 0}, {640, 720}};
constexpr PixelRect kRight{{640, 100}, {600, 400}};  // not the primary display

using Seen = testing_support::SeenEvent;

// The test's own client of the server, recording what reaches a window over the whole screen.
class Recorder {
 public:
  // desktop_ is declared before events_, so it is built first and can be handed to the event
  // recorder here.
  explicit Recorder(const std::string& name) : desktop_(name), events_(desktop_) {}

  [[nodiscard]] Display* display() const { return desktop_.display(); }
  TestDesktop& desktop() { return desktop_; }

  std::vector<Seen> take() { return events_.take(); }
  std::vector<KeySym> pressedSymbols(const std::vector<Seen>& seen) { return testing_support::pressedSymbols(seen); }

  [[nodiscard]] std::vector<int> keycodesDown() const { return desktop_.keycodesDown(); }
  [[nodiscard]] unsigned pointerState(PixelPoint* at = nullptr) const { return desktop_.pointerState(at); }

  [[nodiscard]] KeyCode keycodeOf(KeySym symbol) const {
    return XKeysymToKeycode(desktop_.display(), symbol);
  }

 private:
  TestDesktop desktop_;
  testing_support::XEventRecorder events_;
};

class InputOnXvfb : public testing::Test {
 protected:
  // The recorder connects and defines both monitors before the input under test is created. The
  // final take empties the log of whatever setup caused, so each case sees only its own events.
  void SetUp() override {
    server_ = XvfbServer::start(1280, 720);
    ASSERT_NE(server_, nullptr);
    recorder_ = std::make_unique<Recorder>(server_->displayName());
    recorder_->desktop().defineMonitor("LEFT", kLeft, true, true);
    recorder_->desktop().defineMonitor("RIGHT", kRight, false, false);
    auto events = createInputEvents(server_->displayName());
    ASSERT_TRUE(events.has_value());
    input_ = std::move(*events);
    (void)recorder_->take();
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<InputEvents> input_;
};

TEST_F(InputOnXvfb, UnitCoordinatesReachTheFirstAndLastPixelOfASecondaryDisplay) {
  struct Corner {
    double x, y;
    PixelPoint expected;
  };
  // Unit coordinates map onto the rect's own pixels: (1, 1) gives the last pixel (1239, 499), not
  // one past it at (1240, 500), and (1, 0) gives the top-right pixel.
  for (const Corner c : {Corner{0, 0, {640, 100}}, Corner{1, 1, {1239, 499}}, Corner{1, 0, {1239, 100}}}) {
    ASSERT_TRUE(input_->movePointer(pointOnRect(kRight, c.x, c.y)).has_value());
    const auto seen = recorder_->take();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().type, MotionNotify);
    EXPECT_EQ(seen.back().at, c.expected) << c.x << "," << c.y;
    // The position is also read back from the server, so the reported motion and the pointer's
    // final state must agree.
    PixelPoint pointer;
    (void)recorder_->pointerState(&pointer);
    EXPECT_EQ(pointer, c.expected);
  }
}

TEST_F(InputOnXvfb, ButtonsArriveAsTheirXButtonsWherePointerIs) {
  ASSERT_TRUE(input_->movePointer({700, 200}).has_value());
  ASSERT_TRUE(input_->button(PointerButton::primary, true).has_value());
  // The mask is read while the button is still down, before the release below.
  EXPECT_NE(recorder_->pointerState() & Button1Mask, 0u);
  ASSERT_TRUE(input_->button(PointerButton::primary, false).has_value());
  ASSERT_TRUE(input_->button(PointerButton::secondary, true).has_value());
  ASSERT_TRUE(input_->button(PointerButton::secondary, false).has_value());
  ASSERT_TRUE(input_->button(PointerButton::auxiliary, true).has_value());
  ASSERT_TRUE(input_->button(PointerButton::auxiliary, false).has_value());
  std::vector<std::pair<int, unsigned>> buttons;
  for (const auto& s : recorder_->take()) {
    if (s.type == ButtonPress || s.type == ButtonRelease) {
      buttons.emplace_back(s.type, s.button);
      EXPECT_EQ(s.at, (PixelPoint{700, 200}));
    }
  }
  // Secondary arrives as X button 3 and auxiliary as X button 2, and every press and release
  // happens at (700, 200), where the pointer was moved.
  const std::vector<std::pair<int, unsigned>> expected{{ButtonPress, 1}, {ButtonRelease, 1},
                                                       {ButtonPress, 3}, {ButtonRelease, 3},
                                                       {ButtonPress, 2}, {ButtonRelease, 2}};
  EXPECT_EQ(buttons, expected);
}

TEST_F(InputOnXvfb, ButtonAtMovesThenPressesAndReleasesWhereItWasTold) {
  ASSERT_TRUE(input_->movePointer({100, 100}).has_value());
  (void)recorder_->take();
  // buttonAt reports the move and the button as separate results, so a caller can tell which of
  // the two failed.
  const auto pressed = input_->buttonAt({700, 200}, PointerButton::secondary, true);
  EXPECT_TRUE(pressed.moved.has_value());
  EXPECT_TRUE(pressed.button.has_value());
  // Returned once the server took both: the button is down at the new place already.
  PixelPoint pointer;
  EXPECT_NE(recorder_->pointerState(&pointer) & Button3Mask, 0u);
  EXPECT_EQ(pointer, (PixelPoint{700, 200}));
  // Releasing at a new place makes a drag: the pointer moves to (710, 205) with button 3 still
  // down, then lets go there.
  const auto released = input_->buttonAt({710, 205}, PointerButton::secondary, false);
  EXPECT_TRUE(released.moved.has_value());
  EXPECT_TRUE(released.button.has_value());
  EXPECT_EQ(recorder_->pointerState() & Button3Mask, 0u);

  std::vector<std::pair<int, PixelPoint>> seen;
  for (const auto& s : recorder_->take()) {
    if (s.type == ButtonPress || s.type == ButtonRelease) {
      EXPECT_EQ(s.button, 3u);
    }
    seen.emplace_back(s.type, s.at);
  }
  // The move first, the button where it moved; the release after its own move (a drag).
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (std::pair<int, PixelPoint>{MotionNotify, {700, 200}}));
  EXPECT_EQ(seen.back(), (std::pair<int, PixelPoint>{ButtonRelease, {710, 205}}));
  // Searching by the pair's first member finds the first ButtonPress, which must sit at the first
  // move's target.
  const auto press = std::ranges::find(seen, ButtonPress, &std::pair<int, PixelPoint>::first);
  ASSERT_NE(press, seen.end());
  EXPECT_EQ(press->second, (PixelPoint{700, 200}));

  // The button it pressed is held: letting go of everything releases it.
  ASSERT_TRUE(input_->buttonAt({300, 300}, PointerButton::primary, true).button.has_value());
  input_->releaseAll();
  EXPECT_EQ(recorder_->pointerState() & (Button1Mask | Button3Mask), 0u);
}

// The first and last KeyA taps run without Shift, and the middle one runs while ShiftLeft is held.
// So the same key gives a, A, a, and every key is up at the end.
TEST_F(InputOnXvfb, ShiftHeldDuringKeyAGivesCapitalA) {
  ASSERT_TRUE(input_->key("KeyA", true).has_value());
  ASSERT_TRUE(input_->key("KeyA", false).has_value());
  ASSERT_TRUE(input_->key("ShiftLeft", true).has_value());
  ASSERT_TRUE(input_->key("KeyA", true).has_value());
  ASSERT_TRUE(input_->key("KeyA", false).has_value());
  ASSERT_TRUE(input_->key("ShiftLeft", false).has_value());
  ASSERT_TRUE(input_->key("KeyA", true).has_value());
  ASSERT_TRUE(input_->key("KeyA", false).has_value());
  const auto seen = recorder_->take();
  EXPECT_EQ(recorder_->pressedSymbols(seen), (std::vector<KeySym>{XK_a, XK_A, XK_a}));
  EXPECT_TRUE(recorder_->keycodesDown().empty());
}

TEST_F(InputOnXvfb, TypedTextArrivesAsCharactersEvenWithControlHeld) {
  ASSERT_TRUE(input_->key("ControlLeft", true).has_value());
  // typeText lifts the held Control while it types, so each character arrives without ControlMask,
  // then presses Control again.
  ASSERT_TRUE(input_->typeText("H\u00e9!").has_value());
  const auto seen = recorder_->take();
  EXPECT_EQ(recorder_->pressedSymbols(seen), (std::vector<KeySym>{XK_H, XK_eacute, XK_exclam}));
  for (const auto& s : seen) {
    if (s.type == KeyPress && !IsModifierKey(s.symbol)) {
      EXPECT_EQ(s.state & ControlMask, 0u) << s.symbol;
    }
  }
  // Control is held again afterwards, as the viewer still holds it.
  EXPECT_EQ(recorder_->keycodesDown(), (std::vector<int>{recorder_->keycodeOf(XK_Control_L)}));
  // A key sent after the typing carries ControlMask, which shows the restored Control reached the
  // server.
  ASSERT_TRUE(input_->key("KeyA", true).has_value());
  const auto after = recorder_->take();
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after.back().state & ControlMask, 0u);
}

TEST_F(InputOnXvfb, TypedTextIgnoresCapsLockAndKeepsItsLineBreaks) {
  // Caps Lock is locked through the recorder's own connection before any typing, so the input
  // meets a lock it did not set itself.
  XkbLockModifiers(recorder_->display(), XkbUseCoreKbd, LockMask, LockMask);
  XSync(recorder_->display(), False);
  // With Caps Lock on, a still comes out lowercase and B uppercase. The pair \r\n gives a single
  // Return, and the euro sign arrives as its Unicode keysym.
  ASSERT_TRUE(input_->typeText("aB\r\n\u20ac\t").has_value());
  EXPECT_EQ(
      recorder_->pressedSymbols(recorder_->take()),
      (std::vector<KeySym>{XK_a, XK_B, XK_Return, 0x010020AC /* U+20AC as a Unicode keysym */, XK_Tab}));
  XkbStateRec state{};
  XkbGetState(recorder_->display(), XkbUseCoreKbd, &state);
  EXPECT_NE(state.locked_mods & LockMask, 0u);  // Caps Lock is back on
}

// The viewer holds Shift, yet the shortcut's key must see Control alone. Afterwards Shift is again
// the only key down, so the shortcut lifted Shift and put it back.
TEST_F(InputOnXvfb, ShortcutUsesOnlyItsOwnModifiers) {
  ASSERT_TRUE(input_->key("ShiftLeft", true).has_value());
  const std::vector<std::string> modifiers{"ControlLeft"};
  ASSERT_TRUE(input_->shortcut("KeyC", modifiers).has_value());
  const auto seen = recorder_->take();
  const auto press = std::ranges::find_if(
      seen, [](const Seen& s) { return s.type == KeyPress && !IsModifierKey(s.symbol); });
  ASSERT_NE(press, seen.end());
  EXPECT_EQ(press->symbol, XK_c);
  EXPECT_EQ(press->state & (ControlMask | ShiftMask), unsigned{ControlMask});
  EXPECT_EQ(recorder_->keycodesDown(), (std::vector<int>{recorder_->keycodeOf(XK_Shift_L)}));
}

// Four keys end up down: Shift, right Control, Q and Meta. The typed character adds none, since
// typeText releases its own keys.
TEST_F(InputOnXvfb, ReleaseAllLeavesNothingPressed) {
  ASSERT_TRUE(input_->movePointer({100, 100}).has_value());
  ASSERT_TRUE(input_->key("ShiftLeft", true).has_value());
  ASSERT_TRUE(input_->key("ControlRight", true).has_value());
  ASSERT_TRUE(input_->key("KeyQ", true).has_value());
  ASSERT_TRUE(input_->key("MetaLeft", true).has_value());
  ASSERT_TRUE(input_->button(PointerButton::primary, true).has_value());
  ASSERT_TRUE(input_->button(PointerButton::secondary, true).has_value());
  ASSERT_TRUE(input_->typeText("\u00e9").has_value());
  EXPECT_EQ(recorder_->keycodesDown().size(), 4u);
  EXPECT_NE(recorder_->pointerState() & (Button1Mask | Button3Mask), 0u);
  input_->releaseAll();
  EXPECT_TRUE(recorder_->keycodesDown().empty());
  // Modifier masks are checked together with the buttons, since a key still down would show in the
  // pointer state.
  EXPECT_EQ(recorder_->pointerState() & (Button1Mask | Button2Mask | Button3Mask | ShiftMask | ControlMask),
            0u);
  // Released keys are forgotten: a second release posts nothing.
  (void)recorder_->take();
  input_->releaseAll();
  EXPECT_TRUE(recorder_->take().empty());
}

// scroll turns pixels into wheel steps of 50 and keeps the remainder for the next call: 120 gives
// two steps with 20 left over, and 20 + 30 makes one more.
TEST_F(InputOnXvfb, WheelStepsAddUpFromPixelDeltas) {
  const auto wheelButtons = [&] {
    std::vector<unsigned> buttons;
    for (const auto& s : recorder_->take()) {
      if (s.type == ButtonPress) buttons.push_back(s.button);
    }
    return buttons;
  };
  ASSERT_TRUE(input_->scroll(0, 120).has_value());  // two steps down, 20 pixels left over
  EXPECT_EQ(wheelButtons(), (std::vector<unsigned>{5, 5}));
  ASSERT_TRUE(input_->scroll(0, 30).has_value());  // 50 with the rest: one more
  EXPECT_EQ(wheelButtons(), (std::vector<unsigned>{5}));
  // After the previous call the vertical remainder is 0. So -60 gives one step on button 4 with
  // -10 left, and -100 gives two steps on button 6. The vertical steps are posted first.
  ASSERT_TRUE(input_->scroll(-100, -60).has_value());
  EXPECT_EQ(wheelButtons(), (std::vector<unsigned>{4, 6, 6}));
  // 40 is below one step. endScroll drops it, so the next 40 again gives nothing; keeping it would
  // have made 80 and one step.
  ASSERT_TRUE(input_->scroll(40, 0).has_value());
  input_->endScroll();  // the 40 pixels are forgotten
  ASSERT_TRUE(input_->scroll(40, 0).has_value());
  EXPECT_TRUE(wheelButtons().empty());
  // Each wheel step is a press followed by a release, so no wheel button stays down.
  EXPECT_EQ(recorder_->pointerState() & (Button4Mask | Button5Mask), 0u);
}

struct MediaCase {
  const char* name;
  MediaKey key;
  KeySym symbol;
  // Lets gtest print a case by its name rather than by its bytes.
  friend void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.name; }
};

const MediaCase kMedia[] = {
    {"BrightnessDown", MediaKey::brightnessDown, XF86XK_MonBrightnessDown},
    {"BrightnessUp", MediaKey::brightnessUp, XF86XK_MonBrightnessUp},
    {"Previous", MediaKey::previous, XF86XK_AudioPrev},
    {"PlayPause", MediaKey::playPause, XF86XK_AudioPlay},
    {"Next", MediaKey::next, XF86XK_AudioNext},
    {"Mute", MediaKey::mute, XF86XK_AudioMute},
    {"VolumeDown", MediaKey::volumeDown, XF86XK_AudioLowerVolume},
    {"VolumeUp", MediaKey::volumeUp, XF86XK_AudioRaiseVolume},
};

// Reuses the Xvfb fixture, so each media key runs against a fresh server and input.
class MediaOnXvfb : public InputOnXvfb, public testing::WithParamInterface<MediaCase> {};

TEST_P(MediaOnXvfb, TapsItsXf86Key) {
  ASSERT_TRUE(input_->media(GetParam().key).has_value());
  const auto seen = recorder_->take();
  // A media key is a single tap: exactly one press of its XF86 keysym, then one release.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, KeyPress);
  EXPECT_EQ(seen[0].symbol, GetParam().symbol);
  EXPECT_EQ(seen[1].type, KeyRelease);
}

INSTANTIATE_TEST_SUITE_P(Table, MediaOnXvfb, testing::ValuesIn(kMedia), testing_support::NamedCase{});

// Each refusal comes before anything reaches the server. The cases are an unknown key, an unknown
// modifier, an escape character in the text, and a UTF-8 lead byte with no continuation byte. In
// all of them nothing is recorded.
TEST_F(InputOnXvfb, RefusedInputPostsNothing) {
  const auto unknown = input_->key("Numpad1", true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), PlatformError::unsupportedKey);
  const std::vector<std::string> badModifier{"Hyper"};
  EXPECT_EQ(input_->shortcut("KeyC", badModifier).error(), PlatformError::unsupportedKey);
  EXPECT_EQ(input_->typeText("ok\x1b").error(), PlatformError::invalidText);
  EXPECT_EQ(input_->typeText("bad \xC3").error(), PlatformError::invalidText);
  EXPECT_TRUE(recorder_->take().empty());
}

TEST_F(InputOnXvfb, ManyCharactersMissingFromTheLayoutStillType) {
  // More distinct characters than the layout has free keycodes: bindings are reused as they go.
  std::u32string wanted;
  for (char32_t c = 0x0410; c < 0x0410 + 32; ++c) wanted.push_back(c);  // Cyrillic А..Я
  std::string utf8;
  for (const char32_t c : wanted) {
    // The two-byte UTF-8 form, 110xxxxx then 10xxxxxx, holds every code point below 0x800, which
    // includes all 32 of these.
    utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
    utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  ASSERT_TRUE(input_->typeText(utf8).has_value());
  const auto symbols = recorder_->pressedSymbols(recorder_->take());
  ASSERT_EQ(symbols.size(), wanted.size());
  // The recorder reads the mapping when it handles the events, after the typing ended, so only the
  // characters whose binding still stands can be checked: the last ones typed.
  for (std::size_t i = wanted.size() - 8; i < wanted.size(); ++i) {
    // Each character arrives as its Unicode keysym: 0x01000000 plus the code point, so 0x0410
    // becomes 0x01000410.
    EXPECT_EQ(symbols[i], 0x01000000u | wanted[i]) << i;
  }
}

}  // namespace
}  // namespace varnex::platform
