/*
 * Unit tests of InputInjector run against a fake display server, fake window list and fake input
 * events, with a stepped clock driving its timers. Each test sends session actions through handle
 * and compares the fake's recorded events, held keys and buttons, click counts, pending timers and
 * returned failures with expected values. The fixture lists a main display and a side display and
 * builds the injector on the side one. make can rebuild it with or without synthetic input. Timed
 * behaviour (click counts, wheel gesture ends, rate limits, focus reads) is checked by advancing
 * the clock in exact steps.
 */
#include "runtime/input_injector.h"

#include "platform/fake/fake_display_server.h"
#include "platform/fake/fake_input_events.h"
#include "platform/fake/fake_window_list.h"
#include "support/event_loop.h"
#include "support/named_case.h"
#include "support/stepped_clock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <unistd.h>

#include <fstream>

namespace varnex::runtime {
namespace {

using platform::DisplayInfo;
using platform::FakeInputEvents;
using platform::PixelPoint;
using platform::PixelRect;
using session::MacControlIssue;
using session::MacMediaAction;
using session::ProtocolFailure;
using Events = std::vector<FakeInputEvents::Event>;

// The side display, which is shared, spans x 1280 to 2079 and y 100 to 699. Most expected pixels
// below derive from these bounds.
constexpr PixelRect kMainBounds{{0, 0}, {1280, 720}};
constexpr PixelRect kSideBounds{{1280, 100}, {800, 600}};  // the shared display
constexpr std::uint32_t kMain = 11;
constexpr std::uint32_t kSide = 12;

// A data directory holding one startable application, "org.example.Editor".
struct EditorCatalog {
  // The directory holds one .desktop entry, which the catalog scans from its applications
  // subdirectory. The launcher is replaced, so nothing starts: each command is recorded and
  // launchSucceeds is returned.
  QTemporaryDir dir;
  ApplicationCatalog catalog;
  std::vector<LaunchCommand> launched;
  bool launchSucceeds = true;

  EditorCatalog() {
    std::filesystem::create_directories(dir.path().toStdString() + "/applications");
    std::ofstream(dir.path().toStdString() + "/applications/org.example.Editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Editor\nExec=true --new-window %U\n";
    catalog = ApplicationCatalog::scan({dir.path().toStdString(), {}, {}, {}});
    catalog.setLauncher([this](const LaunchCommand& command) {
      launched.push_back(command);
      return launchSucceeds;
    });
  }
};

class Injector : public testing::Test {
 protected:
  void SetUp() override {
    (void)testing_support::application();
    displays_.list = {DisplayInfo{"a", kMain, "Main", kMainBounds, true, true, false},
                      DisplayInfo{"b", kSide, "Side", kSideBounds, true, false, false}};
    make(kSide);
  }

  // Without events, the Desktop gets a null event sink and events_ stays null, so take() must not
  // be used on such an injector.
  void make(std::uint32_t display, bool withEvents = true) {
    auto events = std::make_unique<FakeInputEvents>();
    events_ = withEvents ? events.get() : nullptr;
    injector_ =
        std::make_unique<InputInjector>(display,
                                        InputInjector::Desktop{withEvents ? std::move(events) : nullptr,
                                                               displays_, windows_, timers_, reader_},
                                        std::move(editor_.catalog));
  }

  std::expected<void, InputFailure> handle(const session::InputAction& action) {
    return injector_->handle(action);
  }

  // Empties the recorded list, so each comparison sees only what was posted since the previous
  // take.
  Events take() { return std::exchange(events_->events, {}); }

  // A window of another process in front, belonging to the application "window.Gedit".
  void geditInFront() {
    // Window 7 belongs to pid getpid() + 1, so it counts as another process. It lies on the side
    // display, and making it active makes it frontmost.
    windows_.list = {{7, getpid() + 1, "gedit", "Gedit", "", {{1300, 120}, {400, 300}}, true, true}};
    windows_.active = 7;
  }

  platform::FakeDisplayServer displays_;
  platform::FakeWindowList windows_;
  testing_support::SteppedClock timers_;
  platform::NoTextFocusReader reader_;
  EditorCatalog editor_;
  FakeInputEvents* events_ = nullptr;
  std::unique_ptr<InputInjector> injector_;
};

struct MappingCase {
  const char* name;
  double x, y;
  PixelPoint expected;
  friend void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }
};

const MappingCase kMappings[] = {
    {"FirstPixel", 0, 0, {1280, 100}},           {"LastPixel", 1, 1, {2079, 699}},
    {"Middle", 0.5, 0.5, {1680, 400}},           {"BelowZeroHeldToEdge", -0.5, -3, {1280, 100}},
    {"AboveOneHeldToEdge", 7, 1.5, {2079, 699}}, {"NotANumberIsTheFirstPixel", std::nan(""), 1, {1280, 699}},
};

class PointerMapping : public Injector, public testing::WithParamInterface<MappingCase> {};

TEST_P(PointerMapping, FractionsLandOnTheSharedDisplaysPixels) {
  ASSERT_TRUE(handle(session::PointerAction{GetParam().x, GetParam().y}).has_value());
  EXPECT_EQ(take(), (Events{FakeInputEvents::Moved{GetParam().expected}}));
  EXPECT_EQ(injector_->point(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PointerMapping, testing::ValuesIn(kMappings), testing_support::NamedCase{});

TEST_F(Injector, StartsAtTheDisplaysCentre) {
  // The starting point is the centre, (1280 + 800 / 2, 100 + 600 / 2).
  EXPECT_EQ(injector_->point(), (PixelPoint{1680, 400}));
  EXPECT_EQ(injector_->bounds(), kSideBounds);
}

// Presses 0.2 s apart at one spot count up and stop at 3. 5.0 / 799 is a 5-pixel step, which
// resets the count. The next press is 4 pixels in x and 2 in y from the previous one, so it counts
// again. Changing button resets the count, and a 0.41 s gap is expected to be too long.
TEST_F(Injector, ClickCountsFollowTimePlaceAndButton) {
  const auto press = [&](int button, double x, double y) {
    EXPECT_TRUE(handle(session::ButtonAction{button, true, x, y}).has_value());
    EXPECT_TRUE(handle(session::ButtonAction{button, false, x, y}).has_value());
    return injector_->clickCount();
  };
  EXPECT_EQ(press(0, 0.5, 0.5), 1);
  timers_.advance(0.2);
  EXPECT_EQ(press(0, 0.5, 0.5), 2);
  timers_.advance(0.2);
  EXPECT_EQ(press(0, 0.5, 0.5), 3);
  timers_.advance(0.1);
  EXPECT_EQ(press(0, 0.5, 0.5), 3);  // never more than a triple click
  timers_.advance(0.1);
  EXPECT_EQ(press(0, 0.5 + 5.0 / 799, 0.5), 1);  // 5 pixels away
  timers_.advance(0.1);
  EXPECT_EQ(press(0, 0.5 + 9.0 / 799, 0.5 + 2.0 / 599), 2);  // 4 pixels from the last press
  timers_.advance(0.1);
  EXPECT_EQ(press(2, 0.5 + 9.0 / 799, 0.5 + 2.0 / 599), 1);  // another button
  timers_.advance(0.41);
  EXPECT_EQ(press(2, 0.5 + 9.0 / 799, 0.5 + 2.0 / 599), 1);  // too late
}

TEST_F(Injector, AReleaseKeepsTheCountAndReleaseAllResetsIt) {
  ASSERT_TRUE(handle(session::ButtonAction{0, true, 0.1, 0.1}).has_value());
  ASSERT_TRUE(handle(session::ButtonAction{0, false, 0.1, 0.1}).has_value());
  ASSERT_TRUE(handle(session::ButtonAction{0, true, 0.1, 0.1}).has_value());
  // The release lands far from the press but keeps the count at 2. ReleaseAll is then expected to
  // post releases for the held Control and primary button, empty both sets and reset the count, so
  // the next press counts 1.
  ASSERT_TRUE(handle(session::ButtonAction{0, false, 0.9, 0.9}).has_value());  // dragged away
  EXPECT_EQ(injector_->clickCount(), 2);
  ASSERT_TRUE(handle(session::KeyAction{"ControlLeft", true}).has_value());
  ASSERT_TRUE(handle(session::ButtonAction{0, true, 0.9, 0.9}).has_value());
  (void)take();
  ASSERT_TRUE(handle(session::ReleaseAllAction{}).has_value());
  EXPECT_EQ(take(), (Events{FakeInputEvents::Key{"ControlLeft", false},
                            FakeInputEvents::Button{platform::PointerButton::primary, false}}));
  EXPECT_EQ(injector_->clickCount(), 0);
  EXPECT_TRUE(injector_->heldKeys().empty());
  EXPECT_TRUE(injector_->heldButtons().empty());
  ASSERT_TRUE(handle(session::ButtonAction{0, true, 0.9, 0.9}).has_value());
  EXPECT_EQ(injector_->clickCount(), 1);
}

// The log lines of one category, while the recorder exists.
class LogRecorder {
 public:
  explicit LogRecorder(const char* category) {
    category_ = category;
    lines_ = &lines;
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& text) {
      if (context.category != nullptr && category_ == context.category) lines_->push_back(text.toStdString());
    });
  }
  ~LogRecorder() { qInstallMessageHandler(previous_); }
  std::vector<std::string> lines;

 private:
  static inline std::string category_;
  static inline std::vector<std::string>* lines_ = nullptr;
  QtMessageHandler previous_ = nullptr;
};

// While the fake refuses events, handle still succeeds and each refusal is logged. The button
// press posts a move first, which makes four lines for three actions.
TEST_F(Injector, EventsTheServerRefusesAreLoggedAndTheViewerCarriesOn) {
  LogRecorder log("app.orvanta.InputInjector");
  events_->failure = platform::PlatformError::eventRefused;
  EXPECT_TRUE(handle(session::PointerAction{0.5, 0.5}).has_value());
  EXPECT_TRUE(handle(session::ButtonAction{0, true, 0.5, 0.5}).has_value());
  EXPECT_TRUE(handle(session::KeyAction{"KeyA", true}).has_value());
  ASSERT_EQ(log.lines.size(), 4u);  // the move, the move before the press, the press, the key
  EXPECT_NE(log.lines[0].find("pointer move was not posted"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[2].find("button was not posted"), std::string::npos) << log.lines[2];
  EXPECT_NE(log.lines[3].find("key was not posted"), std::string::npos) << log.lines[3];

  // Once the server takes events again, nothing more is logged.
  events_->failure.reset();
  EXPECT_TRUE(handle(session::PointerAction{0.25, 0.5}).has_value());
  EXPECT_EQ(log.lines.size(), 4u);
}

// The press is expected to post a move to its own place, (2079, 100), before the auxiliary button
// goes down. The later move does not release the button.
TEST_F(Injector, ButtonsPressWhereTheViewerPressed) {
  ASSERT_TRUE(handle(session::ButtonAction{1, true, 1, 0}).has_value());
  ASSERT_TRUE(handle(session::PointerAction{0, 0}).has_value());
  EXPECT_EQ(take(), (Events{FakeInputEvents::Moved{{2079, 100}},
                            FakeInputEvents::Button{platform::PointerButton::auxiliary, true},
                            FakeInputEvents::Moved{{1280, 100}}}));
  EXPECT_EQ(injector_->heldButtons(), (std::set<int>{1}));
}

// An unknown code is expected to fail with unsupportedInput, post nothing and leave the held keys
// unchanged.
TEST_F(Injector, KeysGoByTheirCodesAndUnknownCodesChangeNothing) {
  ASSERT_TRUE(handle(session::KeyAction{"ShiftLeft", true}).has_value());
  ASSERT_TRUE(handle(session::KeyAction{"KeyA", true}).has_value());
  const auto unknown = handle(session::KeyAction{"Numpad1", true});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), InputFailure{ProtocolFailure::unsupportedInput});
  EXPECT_EQ(injector_->heldKeys(), (std::set<std::string>{"KeyA", "ShiftLeft"}));
  ASSERT_TRUE(handle(session::KeyAction{"ShiftLeft", false}).has_value());
  EXPECT_EQ(take(), (Events{FakeInputEvents::Key{"ShiftLeft", true}, FakeInputEvents::Key{"KeyA", true},
                            FakeInputEvents::Key{"ShiftLeft", false}}));
}

// Text is posted as one Typed event, and the held Control key is expected to stay held.
TEST_F(Injector, TextIsTypedAsTextWhileAModifierIsHeld) {
  ASSERT_TRUE(handle(session::KeyAction{"ControlLeft", true}).has_value());
  ASSERT_TRUE(handle(session::TextAction{"\u00e9c"}).has_value());
  EXPECT_EQ(take(), (Events{FakeInputEvents::Key{"ControlLeft", true}, FakeInputEvents::Typed{"\u00e9c"}}));
  EXPECT_EQ(injector_->heldKeys(), (std::set<std::string>{"ControlLeft"}));
}

// The shortcut's application identifier is expected to match regardless of letter case. Its
// modifier list is expected to shrink to the single known ControlLeft, dropping the unknown one
// and the duplicate. A wrong application, an unknown key, or no active window is expected to
// refuse and post nothing.
TEST_F(Injector, ShortcutsGoOnlyToTheirApplicationWithOnlyTheirOwnModifiers) {
  geditInFront();
  const session::AppShortcutAction shortcut{"WINDOW.gedit", "KeyS", {"ControlLeft", "Hyper", "ControlLeft"}};
  ASSERT_TRUE(handle(shortcut).has_value());  // identifiers compare without letter case
  EXPECT_EQ(take(), (Events{FakeInputEvents::Shortcut{"KeyS", {"ControlLeft"}}}));

  const auto wrongApp = handle(session::AppShortcutAction{"org.example.Other", "KeyS", {"ControlLeft"}});
  ASSERT_FALSE(wrongApp.has_value());
  EXPECT_EQ(wrongApp.error(), InputFailure{MacControlIssue::activeAppChanged});
  const auto wrongKey = handle(session::AppShortcutAction{"window.Gedit", "Numpad1", {}});
  ASSERT_FALSE(wrongKey.has_value());
  EXPECT_EQ(wrongKey.error(), InputFailure{MacControlIssue::activeAppChanged});
  windows_.active = 0;
  EXPECT_FALSE(handle(shortcut).has_value());
  EXPECT_TRUE(take().empty());
}

// Changing the side display's size is expected to refuse every listed action as unavailable, with
// nothing posted and nothing launched. Moving to the display again takes up the new bounds: the
// centre is (1280 + 512, 100 + 384) and the last pixel is (1280 + 1023, 100 + 767).
TEST_F(Injector, AChangedDisplayRefusesInputUntilTheSessionMovesAgain) {
  ASSERT_TRUE(handle(session::KeyAction{"KeyQ", true}).has_value());
  (void)take();
  displays_.list[1].bounds.size = {1024, 768};
  const std::vector<session::InputAction> refused{
      session::PointerAction{0.5, 0.5},
      session::ButtonAction{0, true, 0.5, 0.5},
      session::KeyAction{"KeyA", true},
      session::ScrollAction{0, 10},
      session::TrackpadScrollAction{session::TrackpadScrollPhase::began, 0, 1},
      session::TextAction{"x"},
      session::MediaAction{MacMediaAction::mute},
      session::OpenApplicationAction{"org.example.Editor"},
      session::ShowDockAction{},
  };
  for (const auto& action : refused) {
    const auto result = handle(action);
    ASSERT_FALSE(result.has_value()) << session::describe(action);
    EXPECT_EQ(result.error(), InputFailure{ProtocolFailure::unavailable});
  }
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(editor_.launched.empty());
  // Heartbeats, a cancel with no gesture running and releasing everything still pass.
  EXPECT_TRUE(handle(session::HeartbeatAction{}).has_value());
  EXPECT_TRUE(
      handle(session::TrackpadScrollAction{session::TrackpadScrollPhase::cancelled, 0, 0}).has_value());
  EXPECT_TRUE(handle(session::ReleaseAllAction{}).has_value());
  EXPECT_EQ(take(), (Events{FakeInputEvents::Key{"KeyQ", false}}));

  EXPECT_TRUE(injector_->moveToDisplay(kSide));
  EXPECT_EQ(injector_->point(), (PixelPoint{1280 + 512, 100 + 384}));
  EXPECT_TRUE(handle(session::PointerAction{1, 1}).has_value());
  EXPECT_EQ(take(), (Events{FakeInputEvents::Moved{{2303, 867}}}));
}

// A failed move to an offline display, or to number 99, is expected to keep the display and the
// held Shift. A successful move is expected to empty the held keys and re-centre on main at (640,
// 360), with (1, 1) mapping to (1279, 719).
TEST_F(Injector, MovingToAMissingOrOfflineDisplayKeepsEverything) {
  ASSERT_TRUE(handle(session::KeyAction{"ShiftLeft", true}).has_value());
  displays_.list[0].online = false;
  EXPECT_FALSE(injector_->moveToDisplay(kMain));
  EXPECT_FALSE(injector_->moveToDisplay(99));
  EXPECT_EQ(injector_->displayNumber(), kSide);
  EXPECT_EQ(injector_->heldKeys(), (std::set<std::string>{"ShiftLeft"}));
  displays_.list[0].online = true;
  EXPECT_TRUE(injector_->moveToDisplay(kMain));
  EXPECT_TRUE(injector_->heldKeys().empty());
  EXPECT_EQ(injector_->point(), (PixelPoint{640, 360}));
  ASSERT_TRUE(handle(session::PointerAction{1, 1}).has_value());
  EXPECT_EQ(events_->events.back(), (FakeInputEvents::Event{FakeInputEvents::Moved{{1279, 719}}}));
}

// Without synthetic input, handle is expected to refuse as unavailable, and releaseAll is still
// called, with no event sink behind it.
TEST_F(Injector, WithoutSyntheticInputEverythingIsUnavailable) {
  make(kSide, /*withEvents=*/false);
  const auto result = handle(session::PointerAction{0.5, 0.5});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), InputFailure{ProtocolFailure::unavailable});
  injector_->releaseAll();  // nothing to post, nothing to crash on
}

// Scrolling.

TEST_F(Injector, AWheelBurstIsOneGestureEndedAfterItsLastDelta) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(handle(session::ScrollAction{0, 30}).has_value());
    timers_.advance(0.05);
  }
  EXPECT_EQ(take(), (Events{FakeInputEvents::Scrolled{0, 30}, FakeInputEvents::Scrolled{0, 30},
                            FakeInputEvents::Scrolled{0, 30}}));
  timers_.advance(0.16 - 0.05 - 0.001);  // just before 0.16 s after the third delta
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(injector_->scrollGestureRunning());
  timers_.advance(0.002);
  EXPECT_EQ(take(), (Events{FakeInputEvents::ScrollEnded{}}));
  EXPECT_FALSE(injector_->scrollGestureRunning());
  EXPECT_EQ(timers_.waiting(), 0u);
}

// A zero delta neither starts a gesture nor moves the deadline. 10.6 and -0.6 truncate to 10 and
// -0. The end comes at 0.161 s, 0.16 s after the only non-zero delta, even though a zero delta
// arrived at 0.1 s.
TEST_F(Injector, ZeroDeltasPostNothingAndDoNotMoveTheDeadline) {
  ASSERT_TRUE(handle(session::ScrollAction{0, 0}).has_value());
  EXPECT_FALSE(injector_->scrollGestureRunning());
  ASSERT_TRUE(handle(session::ScrollAction{10.6, -0.6}).has_value());
  timers_.advance(0.1);
  ASSERT_TRUE(handle(session::ScrollAction{0, 0}).has_value());
  timers_.advance(0.061);
  // Whole pixels toward zero; the gesture ended 0.16 s after the last non-zero delta.
  EXPECT_EQ(take(), (Events{FakeInputEvents::Scrolled{10, -0.0}, FakeInputEvents::ScrollEnded{}}));
}

// A changed step during a wheel gesture is expected to post nothing. A began step ends the wheel
// gesture first. After that, the wheel's timer no longer ends anything; only the trackpad's ended
// phase does.
TEST_F(Injector, TrackpadStepsDuringAWheelGestureAndANewGestureCancellingIt) {
  ASSERT_TRUE(handle(session::ScrollAction{0, 20}).has_value());
  ASSERT_TRUE(handle(session::TrackpadScrollAction{session::TrackpadScrollPhase::changed, 0, 5}).has_value());
  EXPECT_EQ(take(), (Events{FakeInputEvents::Scrolled{0, 20}}));  // the changed step posted nothing
  ASSERT_TRUE(handle(session::TrackpadScrollAction{session::TrackpadScrollPhase::began, 0, 3}).has_value());
  ASSERT_TRUE(handle(session::TrackpadScrollAction{session::TrackpadScrollPhase::changed, 1, 4}).has_value());
  EXPECT_EQ(take(), (Events{FakeInputEvents::ScrollEnded{}, FakeInputEvents::Scrolled{0, 3},
                            FakeInputEvents::Scrolled{1, 4}}));
  timers_.advance(1);  // the wheel gesture's end never comes
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(injector_->scrollGestureRunning());
  ASSERT_TRUE(handle(session::TrackpadScrollAction{session::TrackpadScrollPhase::ended, 0, 0}).has_value());
  EXPECT_EQ(take(), (Events{FakeInputEvents::ScrollEnded{}}));
  EXPECT_FALSE(injector_->scrollGestureRunning());
}

// A move to the same pixel keeps the gesture running. A move to 0.6 is expected to end the gesture
// before moving to 1280 + 0.6 * 799, which rounds to 1759. No end is posted later.
TEST_F(Injector, APointerMoveEndsAWheelGestureButStayingPutDoesNot) {
  ASSERT_TRUE(handle(session::PointerAction{0.5, 0.5}).has_value());
  ASSERT_TRUE(handle(session::ScrollAction{0, 50}).has_value());
  ASSERT_TRUE(handle(session::PointerAction{0.5, 0.5}).has_value());
  EXPECT_TRUE(injector_->scrollGestureRunning());
  ASSERT_TRUE(handle(session::PointerAction{0.6, 0.5}).has_value());
  EXPECT_FALSE(injector_->scrollGestureRunning());
  const Events expected{FakeInputEvents::Moved{{1680, 400}}, FakeInputEvents::Scrolled{0, 50},
                        FakeInputEvents::Moved{{1680, 400}}, FakeInputEvents::ScrollEnded{},
                        FakeInputEvents::Moved{{1759, 400}}};
  EXPECT_EQ(take(), expected);
  timers_.advance(1);
  EXPECT_TRUE(take().empty());
}

TEST_F(Injector, ScrollingAtACornerHappensInsetFromTheEdges) {
  ASSERT_TRUE(handle(session::PointerAction{1, 0}).has_value());
  (void)take();
  ASSERT_TRUE(handle(session::ScrollAction{0, 10}).has_value());
  // min(40, max(1, 600 / 8)) = 40 pixels in from the top and the right edge.
  EXPECT_EQ(take(), (Events{FakeInputEvents::Moved{{2079 - 40, 140}}, FakeInputEvents::Scrolled{0, 10}}));
  // The display becomes 12 by 4000, so the inset is min(40, max(1, 12 / 8)) = 1, and a scroll at
  // the top-left corner is expected to move to (1, 1).
  displays_.list[1].bounds = {{0, 0}, {12, 4000}};
  ASSERT_TRUE(injector_->moveToDisplay(kSide));
  ASSERT_TRUE(handle(session::PointerAction{0, 0}).has_value());
  (void)take();
  ASSERT_TRUE(handle(session::TrackpadScrollAction{session::TrackpadScrollPhase::began, 0, 2}).has_value());
  EXPECT_EQ(take(), (Events{FakeInputEvents::Moved{{1, 1}}, FakeInputEvents::Scrolled{0, 2}}));
}

// ReleaseAll is expected to post the gesture's end at once and remove its pending timer.
TEST_F(Injector, ReleaseAllCancelsAScrollAndItsTimer) {
  ASSERT_TRUE(handle(session::ScrollAction{0, 10}).has_value());
  injector_->releaseAll();
  EXPECT_FALSE(injector_->scrollGestureRunning());
  EXPECT_EQ(timers_.waiting(), 0u);
  EXPECT_EQ(take(), (Events{FakeInputEvents::Scrolled{0, 10}, FakeInputEvents::ScrollEnded{}}));
}

// Destroying the injector is expected to remove its pending timer, so advancing the clock
// afterwards calls nothing on the destroyed injector.
TEST_F(Injector, DestroyingTheInjectorCancelsTheWheelEnd) {
  ASSERT_TRUE(handle(session::ScrollAction{0, 10}).has_value());
  injector_.reset();
  EXPECT_EQ(timers_.waiting(), 0u);
  timers_.advance(1);
}

// Media keys.

struct MediaCase {
  const char* name;
  MacMediaAction action;
  platform::MediaKey key;
  friend void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.name; }
};

const MediaCase kMedia[] = {
    {"BrightnessDown", MacMediaAction::brightnessDown, platform::MediaKey::brightnessDown},
    {"BrightnessUp", MacMediaAction::brightnessUp, platform::MediaKey::brightnessUp},
    {"Previous", MacMediaAction::previous, platform::MediaKey::previous},
    {"PlayPause", MacMediaAction::playPause, platform::MediaKey::playPause},
    {"Next", MacMediaAction::next, platform::MediaKey::next},
    {"Mute", MacMediaAction::mute, platform::MediaKey::mute},
    {"VolumeDown", MacMediaAction::volumeDown, platform::MediaKey::volumeDown},
    {"VolumeUp", MacMediaAction::volumeUp, platform::MediaKey::volumeUp},
};

class MediaKeys : public Injector, public testing::WithParamInterface<MediaCase> {};

// The side display starts out not built in, so brightness is expected to be refused with
// displayBrightnessUnavailable and post nothing. Once the display is built in, every action is
// expected to post its media key.
TEST_P(MediaKeys, TapTheirDesktopKeyAndBrightnessOnlyOnABuiltInPanel) {
  const bool brightness = GetParam().action == MacMediaAction::brightnessDown ||
                          GetParam().action == MacMediaAction::brightnessUp;
  const auto external = handle(session::MediaAction{GetParam().action});
  if (brightness) {
    ASSERT_FALSE(external.has_value());
    EXPECT_EQ(external.error(), InputFailure{MacControlIssue::displayBrightnessUnavailable});
    EXPECT_TRUE(take().empty());
  } else {
    ASSERT_TRUE(external.has_value());
    EXPECT_EQ(take(), (Events{FakeInputEvents::Media{GetParam().key}}));
  }
  displays_.list[1].builtIn = true;
  ASSERT_TRUE(handle(session::MediaAction{GetParam().action}).has_value());
  EXPECT_EQ(take(), (Events{FakeInputEvents::Media{GetParam().key}}));
}

INSTANTIATE_TEST_SUITE_P(Table, MediaKeys, testing::ValuesIn(kMedia), testing_support::NamedCase{});

// A refused media key is expected to return actionUnavailable, unlike refused pointer and key
// events, where handle still succeeds.
TEST_F(Injector, MediaKeysTheDesktopRefusesAreUnavailable) {
  events_->failure = platform::PlatformError::eventRefused;
  const auto result = handle(session::MediaAction{MacMediaAction::mute});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), InputFailure{MacControlIssue::actionUnavailable});
}

// With an external display, the media list is expected to leave out both brightness actions,
// giving six. The applications come from the catalog's one entry. A built-in display is expected
// to offer all eight, and the frontmost application follows the active window.
TEST_F(Injector, CapabilitiesOfferBrightnessOnlyOnABuiltInPanel) {
  const auto external = injector_->capabilities("s");
  ASSERT_TRUE(external.media.has_value());
  EXPECT_EQ(*external.media,
            (std::vector<MacMediaAction>{MacMediaAction::previous, MacMediaAction::playPause,
                                         MacMediaAction::next, MacMediaAction::mute,
                                         MacMediaAction::volumeDown, MacMediaAction::volumeUp}));
  EXPECT_EQ(external.applications, (std::vector<session::MacApplication>{{"org.example.Editor", "Editor"}}));
  EXPECT_EQ(external.focusTracking, false);  // no accessibility reader on this desktop
  EXPECT_EQ(external.appShortcuts, true);
  EXPECT_EQ(external.frontmostApplication, std::nullopt);
  geditInFront();
  displays_.list[1].builtIn = true;
  const auto builtIn = injector_->capabilities("s");
  EXPECT_EQ(builtIn.media->size(), 8u);
  EXPECT_EQ(builtIn.frontmostApplication, (session::MacApplication{"window.Gedit", "Gedit"}));
}

// Applications.

TEST_F(Injector, OpenAndActivateShareOneRateLimit) {
  geditInFront();
  ASSERT_TRUE(handle(session::ActivateApplicationAction{"window.Gedit"}).has_value());
  EXPECT_EQ(windows_.activated, (std::vector<std::uint64_t>{7}));
  timers_.advance(0.2);
  const auto early = handle(session::OpenApplicationAction{"org.example.Editor"});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), InputFailure{MacControlIssue::actionUnavailable});
  timers_.advance(0.3);
  ASSERT_TRUE(handle(session::OpenApplicationAction{"org.example.Editor"}).has_value());
  ASSERT_EQ(editor_.launched.size(), 1u);
  EXPECT_EQ(editor_.launched[0].arguments, (std::vector<std::string>{"--new-window"}));
  timers_.advance(0.2);
  ASSERT_TRUE(handle(session::ActivateApplicationAction{"window.Gedit"}).has_value());  // dropped quietly
  EXPECT_EQ(windows_.activated.size(), 1u);
}

// The one-second advances keep the shared rate limit out of the way. A launch that fails is
// reported only through the completion, and only after the event loop runs.
TEST_F(Injector, UnknownApplicationsAreUnavailableAndLateFailuresReachTheCompletion) {
  const auto unknown = handle(session::OpenApplicationAction{"org.example.Missing"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), InputFailure{MacControlIssue::applicationUnavailable});
  timers_.advance(1);
  const auto notRunning = handle(session::ActivateApplicationAction{"org.example.Editor"});
  ASSERT_FALSE(notRunning.has_value());
  EXPECT_EQ(notRunning.error(), InputFailure{MacControlIssue::applicationUnavailable});

  timers_.advance(1);
  editor_.launchSucceeds = false;
  std::vector<MacControlIssue> reported;
  ASSERT_TRUE(injector_
                  ->handle(session::OpenApplicationAction{"org.example.Editor"},
                           [&](MacControlIssue issue) { reported.push_back(issue); })
                  .has_value());
  EXPECT_TRUE(reported.empty());  // never inside the call
  QCoreApplication::processEvents();
  EXPECT_EQ(reported, (std::vector<MacControlIssue>{MacControlIssue::applicationUnavailable}));
}

TEST_F(Injector, ShowDockTouchesTheBottomEdgeUnlessAPanelShows) {
  ASSERT_TRUE(handle(session::KeyAction{"AltLeft", true}).has_value());
  (void)take();
  // With a 60-pixel panel inside the work area nothing is expected to be posted. With the full
  // area, AltLeft is released and the pointer moves to the centre x of the bottom row, (1680,
  // 699).
  windows_.area = PixelRect{{0, 0}, {2080, 700 - 60}};  // a 60-pixel panel along the bottom
  ASSERT_TRUE(handle(session::ShowDockAction{}).has_value());
  EXPECT_TRUE(take().empty());
  windows_.area = PixelRect{{0, 0}, {2080, 700}};
  ASSERT_TRUE(handle(session::ShowDockAction{}).has_value());
  EXPECT_EQ(take(), (Events{FakeInputEvents::Key{"AltLeft", false}, FakeInputEvents::Moved{{1680, 699}}}));
}

// Text focus, as the injector runs it.

struct CountingReader final : platform::TextFocusReader {
  int reads = 0;
  bool tracksFocus() const override { return true; }
  void read(std::int64_t, const PixelRect&, Done done) override {
    ++reads;
    done({session::TextFocusSnapshot::State::none, 0, std::nullopt, std::nullopt});
  }
  void forgetPrevious() override {}
};

// Starting reads at once, at t = 0. The release at 0.1 s brings a read 60 ms later, at 0.16 s. By
// 0.261 s the poll at 0.25 s has passed without a read, which the test expects because it fell
// within 0.12 s of the previous one. After the size change, restarting must not read, while moving
// to the display and starting again reads once.
TEST_F(Injector, TextFocusReadsSoonAfterReleasesAndStopsWithTheDisplay) {
  CountingReader reader;
  InputInjector injector(kSide, {std::make_unique<FakeInputEvents>(), displays_, windows_, timers_, reader},
                         ApplicationCatalog{});
  std::vector<session::TextFocusSnapshot> sent;
  injector.startTextFocus([&](const session::TextFocusSnapshot& s) { sent.push_back(s); });
  EXPECT_EQ(reader.reads, 1);
  timers_.advance(0.05);
  ASSERT_TRUE(injector.handle(session::KeyAction{"KeyA", true}).has_value());
  timers_.advance(0.05);  // a press brings no early read
  EXPECT_EQ(reader.reads, 1);
  ASSERT_TRUE(injector.handle(session::KeyAction{"KeyA", false}).has_value());
  timers_.advance(0.059);
  EXPECT_EQ(reader.reads, 1);
  timers_.advance(0.002);
  EXPECT_EQ(reader.reads, 2);  // 60 ms after the release
  timers_.advance(0.1);
  EXPECT_EQ(reader.reads, 2);  // the poll at 0.25 s came within 0.12 s of that read
  EXPECT_EQ(injector.capabilities("s").focusTracking, true);

  // The display changes size: one "unavailable" report, and the monitor stays stopped.
  displays_.list[1].bounds.size = {1024, 768};
  timers_.advance(0.25);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().state, session::TextFocusSnapshot::State::unavailable);
  const int reads = reader.reads;
  injector.startTextFocus([&](const session::TextFocusSnapshot& s) { sent.push_back(s); });
  timers_.advance(1);
  EXPECT_EQ(reader.reads, reads);
  // Moving to a display drops the monitor; a new start reads again.
  ASSERT_TRUE(injector.moveToDisplay(kSide));
  injector.startTextFocus([&](const session::TextFocusSnapshot& s) { sent.push_back(s); });
  EXPECT_EQ(reader.reads, reads + 1);
}

}  // namespace
}  // namespace varnex::runtime
