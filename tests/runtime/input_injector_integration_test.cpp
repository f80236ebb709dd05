// gtest and Qt before Xlib: Xlib defines None, Bool and Status as macros, which they use as names.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "platform/system_clock.h"
#include "runtime/input_injector.h"

#include "platform/display_server.h"
#include "platform/input_events.h"
#include "platform/window_list.h"
#include "support/event_loop.h"
#include "support/x11_test_desktop.h"
#include "support/xvfb_server.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>

namespace varnex::runtime {
namespace {

using platform::PixelPoint;
using platform::PixelRect;
using testing_support::TestDesktop;
using testing_support::XvfbServer;

// The 1240 by 720 screen holds both monitors. RIGHT is the shared one and covers x 640 to 1239 and
// y 100 to 499.
constexpr PixelRect kLeft{{0, 0}, {640, 720}};
constexpr PixelRect kRight{{640, 100}, {600, 400}};

// One key or button event that reached the Desk window. symbol is filled only for keys and button
// only for buttons.
struct Seen {
  int type = 0;
  KeySym symbol = NoSymbol;
  unsigned state = 0;
  unsigned button = 0;
};

// An independent client: a window over the whole screen with the keyboard focus, recording what
// reaches it, and a window manager's side: it publishes the EWMH lists and receives requests sent to
// the root window.
class Desk {
 public:
  // Making the full-screen window override-redirect lets it map without any window manager.
  // Selecting SubstructureRedirect on the root is what lets ClientMessage requests sent to the
  // root arrive here.
  explicit Desk(const std::string& name) : desktop_(name) {
    Display* d = display();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
    window_ = XCreateWindow(d, desktop_.root(), 0, 0, 1240, 720, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(d, window_);
    XSelectInput(d, desktop_.root(), SubstructureRedirectMask);
    XSync(d, False);
    // XSetInputFocus needs a viewable window, which is why the map is synced first. The final take
    // discards events caused by this setup.
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    XSync(d, False);
    (void)take();
  }

  [[nodiscard]] Display* display() const { return desktop_.display(); }
  TestDesktop& desktop() { return desktop_; }

  // XSync first, so that every event caused by earlier requests is already queued before the loop
  // drains it. ClientMessages go into requests and are not returned.
  std::vector<Seen> take() {
    Display* d = display();
    XSync(d, False);
    std::vector<Seen> seen;
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      // Refreshing on MappingNotify keeps XLookupString in step with keyboard mapping changes the
      // injector may make.
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type == KeyPress || event.type == KeyRelease) {
        Seen s{event.type, NoSymbol, event.xkey.state, 0};
        char text[16];
        // XLookupString applies the event's modifier state, so Shift with the A key gives XK_A.
        XLookupString(&event.xkey, text, sizeof text, &s.symbol, nullptr);
        seen.push_back(s);
      } else if (event.type == ButtonPress || event.type == ButtonRelease) {
        seen.push_back({event.type, NoSymbol, event.xbutton.state, event.xbutton.button});
      } else if (event.type == ClientMessage) {
        requests.push_back(event.xclient);
      }
    }
    return seen;
  }

  // Keeps only presses of non-modifier keys, so Shift or Control presses don't appear in the
  // expected lists.
  std::vector<KeySym> typed(const std::vector<Seen>& seen) const {
    std::vector<KeySym> symbols;
    for (const auto& s : seen) {
      if (s.type == KeyPress && !IsModifierKey(s.symbol)) symbols.push_back(s.symbol);
    }
    return symbols;
  }

  [[nodiscard]] bool anyKeyDown() const { return !desktop_.keycodesDown().empty(); }
  [[nodiscard]] unsigned pointer(PixelPoint* at = nullptr) const { return desktop_.pointerState(at); }

  // A managed application window as a window manager would describe it.
  Window client(PixelRect rect, long pid, const char* instance, const char* cls) {
    Display* d = display();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window w =
        XCreateWindow(d, desktop_.root(), rect.origin.x, rect.origin.y,
                      static_cast<unsigned>(rect.size.width), static_cast<unsigned>(rect.size.height), 0,
                      CopyFromParent, InputOnly, CopyFromParent, CWOverrideRedirect, &attributes);
    // Xlib takes format-32 property data as an array of long, which is why pid and the published
    // values are long.
    XChangeProperty(d, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(cls)};
    XSetClassHint(d, w, &hint);
    XMapWindow(d, w);
    XSync(d, False);
    return w;
  }

  void publish(const char* property, Atom type, std::vector<long> values) {
    XChangeProperty(display(), desktop_.root(), atom(property), type, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(values.data()), static_cast<int>(values.size()));
    XSync(display(), False);
  }

  Atom atom(const char* name) { return XInternAtom(display(), name, False); }

  std::vector<XClientMessageEvent> requests;

 private:
  TestDesktop desktop_;
  Window window_ = 0;
};

class InjectorOnXvfb : public testing::Test {
 protected:
  // LEFT is defined as primary and RIGHT as not. The injector starts on RIGHT, and the final take
  // clears events caused by setup.
  void SetUp() override {
    (void)testing_support::application();
    server_ = XvfbServer::start(1240, 720);
    ASSERT_NE(server_, nullptr);
    desk_ = std::make_unique<Desk>(server_->displayName());
    desk_->desktop().defineMonitor("LEFT", kLeft, true, true);
    desk_->desktop().defineMonitor("RIGHT", kRight, false, false);
    auto displays = platform::createDisplayServer(server_->displayName());
    auto windows = platform::createWindowList(server_->displayName());
    auto events = platform::createInputEvents(server_->displayName());
    ASSERT_TRUE(displays && windows && events);
    displays_ = std::move(*displays);
    windows_ = std::move(*windows);
    const auto list = displays_->displays();
    ASSERT_TRUE(list.has_value());
    // Any display not named RIGHT is counted as left_.
    for (const auto& d : *list) (d.name == "RIGHT" ? right_ : left_) = d.number;
    injector_ = std::make_unique<InputInjector>(
        right_, InputInjector::Desktop{std::move(*events), *displays_, *windows_, timers_, reader_},
        ApplicationCatalog::scan({}));
    (void)desk_->take();
  }

  void act(const session::InputAction& action) { ASSERT_TRUE(injector_->handle(action).has_value()); }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<Desk> desk_;
  std::unique_ptr<platform::DisplayServer> displays_;
  std::unique_ptr<platform::WindowList> windows_;
  // The real system clock is used here, so timed endings such as the wheel gesture's follow wall
  // time.
  session::Clock& timers_ = *platform::systemClock();
  platform::NoTextFocusReader reader_;
  std::uint32_t left_ = 0, right_ = 0;
  std::unique_ptr<InputInjector> injector_;
};

// On RIGHT, (0, 0) is expected at the origin (640, 100) and (1, 1) at (640 + 599, 100 + 399).
// After the move to LEFT, (1, 1) is expected at (639, 719).
TEST_F(InjectorOnXvfb, PointerReachesTheFirstAndLastPixelOfTheSharedDisplay) {
  PixelPoint at;
  act(session::PointerAction{0, 0});
  (void)desk_->pointer(&at);
  EXPECT_EQ(at, (PixelPoint{640, 100}));
  act(session::PointerAction{1, 1});
  (void)desk_->pointer(&at);
  EXPECT_EQ(at, (PixelPoint{1239, 499}));
  ASSERT_TRUE(injector_->moveToDisplay(left_));
  act(session::PointerAction{1, 1});
  (void)desk_->pointer(&at);
  EXPECT_EQ(at, (PixelPoint{639, 719}));
}

// The injector checks the shared display before every event from the display server's kept reading:
// a monitor moved by another client must still stop input (until the session moves to the display
// again), and the input that follows must land on the new place.
TEST_F(InjectorOnXvfb, InputStopsOnceTheSharedMonitorMovesAndFollowsItAfterTheMove) {
  act(session::PointerAction{0, 0});
  // Moved by another client: the server takes no second definition of a name, so it goes and comes back.
  Display* other = desk_->display();
  XRRDeleteMonitor(other, desk_->desktop().root(), XInternAtom(other, "RIGHT", False));
  desk_->desktop().defineMonitor("RIGHT", {{100, 200}, {500, 300}}, false, false);
  const session::InputAction move = session::PointerAction{0.5, 0.5};
  // The loop keeps the last result, so the refusal's error can be checked after waitUntil returns.
  std::expected<void, InputFailure> refused;
  EXPECT_TRUE(testing_support::waitUntil([&] { return !(refused = injector_->handle(move)).has_value(); },
                                         std::chrono::seconds(10)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), InputFailure{session::ProtocolFailure::unavailable});
  EXPECT_FALSE(injector_->handle(move).has_value());  // and it stays refused

  PixelPoint at;
  ASSERT_TRUE(injector_->moveToDisplay(right_));
  act(session::PointerAction{1, 1});
  (void)desk_->pointer(&at);
  // RIGHT now starts at (100, 200) and is 500 by 300, so its last pixel is (599, 499).
  EXPECT_EQ(at, (PixelPoint{599, 499}));
}

TEST_F(InjectorOnXvfb, ShiftAndKeyAGiveCapitalA) {
  act(session::KeyAction{"ShiftLeft", true});
  act(session::KeyAction{"KeyA", true});
  act(session::KeyAction{"KeyA", false});
  act(session::KeyAction{"ShiftLeft", false});
  act(session::KeyAction{"KeyA", true});
  act(session::KeyAction{"KeyA", false});
  // Shift is down only for the first A, so the expected symbols are XK_A and then XK_a.
  EXPECT_EQ(desk_->typed(desk_->take()), (std::vector<KeySym>{XK_A, XK_a}));
}

// Text typed while Control is held must carry no ControlMask on its key presses. Control itself is
// expected to remain down once the text has been typed.
TEST_F(InjectorOnXvfb, TextTypedWithControlHeldArrivesAsText) {
  act(session::KeyAction{"ControlLeft", true});
  act(session::TextAction{"c\u00e9V"});
  const auto seen = desk_->take();
  EXPECT_EQ(desk_->typed(seen), (std::vector<KeySym>{XK_c, XK_eacute, XK_V}));
  for (const auto& s : seen) {
    if (s.type == KeyPress && !IsModifierKey(s.symbol)) {
      EXPECT_EQ(s.state & ControlMask, 0u);
    }
  }
  EXPECT_NE(desk_->pointer() & ControlMask, 0u);  // still held for the viewer
}

// Button indices 0 and 2 show up as Button1 and Button3. After releaseAll, no key, button, Shift
// or Mod4 bit may remain set.
TEST_F(InjectorOnXvfb, ReleasingEverythingAtSessionEndLeavesNothingPressed) {
  act(session::KeyAction{"ShiftLeft", true});
  act(session::KeyAction{"MetaLeft", true});
  act(session::KeyAction{"KeyZ", true});
  act(session::ButtonAction{0, true, 0.5, 0.5});
  act(session::ButtonAction{2, true, 0.5, 0.5});
  ASSERT_TRUE(desk_->anyKeyDown());
  ASSERT_NE(desk_->pointer() & (Button1Mask | Button3Mask), 0u);
  injector_->releaseAll();
  EXPECT_FALSE(desk_->anyKeyDown());
  EXPECT_EQ(desk_->pointer() & (Button1Mask | Button2Mask | Button3Mask | ShiftMask | Mod4Mask), 0u);
}

// In X, button 5 scrolls down and button 6 scrolls left, so two positive vertical deltas and one
// negative horizontal delta are expected as 5, 5, 6. The loop then runs Qt events for up to 2 s,
// waiting for the gesture's end on the real clock, which is expected no sooner than 100 ms.
TEST_F(InjectorOnXvfb, AWheelBurstScrollsAndEndsOnTheRealClock) {
  act(session::PointerAction{0.5, 0.5});
  act(session::ScrollAction{0, 60});
  act(session::ScrollAction{0, 60});
  act(session::ScrollAction{-50, 0});
  std::vector<unsigned> wheel;
  for (const auto& s : desk_->take()) {
    if (s.type == ButtonPress) wheel.push_back(s.button);
  }
  EXPECT_EQ(wheel, (std::vector<unsigned>{5, 5, 6}));
  EXPECT_TRUE(injector_->scrollGestureRunning());
  QElapsedTimer elapsed;
  elapsed.start();
  while (injector_->scrollGestureRunning() && elapsed.elapsed() < 2000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  EXPECT_FALSE(injector_->scrollGestureRunning());
  EXPECT_GE(elapsed.elapsed(), 100);
}

// Four clients are published: editor on RIGHT, term on LEFT, own belonging to this process, and
// tiny. The active window is term, and the work area leaves a 30-pixel strip at the bottom.
TEST_F(InjectorOnXvfb, RunningApplicationsFrontmostAndActivationThroughTheWindowManagersLists) {
  const Window editor = desk_->client({{700, 150}, {300, 200}}, 4242, "gedit", "Gedit");   // on RIGHT
  const Window term = desk_->client({{10, 10}, {500, 300}}, 4343, "xterm", "XTerm");       // on LEFT
  const Window own = desk_->client({{10, 10}, {500, 300}}, getpid(), "varnex", "Varnex");  // ourselves
  const Window tiny = desk_->client({{700, 400}, {40, 40}}, 4444, "tiny", "Tiny");         // too small
  desk_->publish("_NET_CLIENT_LIST_STACKING", XA_WINDOW,
                 {static_cast<long>(tiny), static_cast<long>(own), static_cast<long>(term),
                  static_cast<long>(editor)});  // bottom to top
  desk_->publish("_NET_ACTIVE_WINDOW", XA_WINDOW, {static_cast<long>(term)});
  desk_->publish("_NET_WORKAREA", XA_CARDINAL, {0, 0, 1240, 690});

  const auto listed = windows_->windows();
  ASSERT_TRUE(listed.has_value());
  // All four windows are listed, our own included, with the top of the stacking list first.
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].id, editor);  // frontmost first
  EXPECT_EQ((*listed)[0].processID, 4242);
  EXPECT_EQ((*listed)[0].bounds, (PixelRect{{700, 150}, {300, 200}}));
  EXPECT_EQ((*listed)[0].className, "Gedit");
  EXPECT_TRUE((*listed)[0].viewable && (*listed)[0].regular);
  const auto area = windows_->workArea();
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(*area, (std::optional<PixelRect>{{{0, 0}, {1240, 690}}}));

  const auto displays = displays_->displays();
  ASSERT_TRUE(displays.has_value());
  std::map<std::uint32_t, std::string> ids;
  for (const auto& d : *displays) ids[d.number] = d.id;
  const auto& catalog = injector_->catalog();
  const auto running = catalog.runningApplications(*windows_, *displays, ids);
  const std::string rightID = ids[right_];
  const std::string leftID = ids[left_];
  // The expected running applications leave out our own process, give tiny no display, and place
  // editor on RIGHT and term on LEFT. The frontmost application follows _NET_ACTIVE_WINDOW, not
  // the top of the stack.
  const std::vector<session::RunningMacApplication> expected{{{"window.Gedit", "Gedit"}, rightID},
                                                             {{"window.Tiny", "Tiny"}, std::nullopt},
                                                             {{"window.XTerm", "XTerm"}, leftID}};
  EXPECT_EQ(running, expected);
  EXPECT_EQ(injector_->frontmostApplication(), (session::MacApplication{"window.XTerm", "XTerm"}));

  act(session::ActivateApplicationAction{"window.Gedit"});
  (void)desk_->take();
  // Activation is expected as exactly one _NET_ACTIVE_WINDOW client message for editor, received
  // through the root's SubstructureRedirect.
  ASSERT_EQ(desk_->requests.size(), 1u);
  EXPECT_EQ(desk_->requests[0].message_type, desk_->atom("_NET_ACTIVE_WINDOW"));
  EXPECT_EQ(desk_->requests[0].window, editor);

  // The panel strip lies below the shared display (which ends at y = 500): no panel shows on it, so the
  // pointer touches its bottom edge.
  act(session::ShowDockAction{});
  PixelPoint at;
  (void)desk_->pointer(&at);
  // x is the centre of RIGHT, 640 + 600 / 2 = 940, and 499 is its last row.
  EXPECT_EQ(at, (PixelPoint{940, 499}));
}

}  // namespace
}  // namespace varnex::runtime
