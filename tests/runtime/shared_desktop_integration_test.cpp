// gtest and Qt before Xlib: Xlib defines None, Bool and Status as macros, which they use as names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peer_session_harness.h"
#include "platform/display_server.h"
#include "platform/input_events.h"
#include "platform/pointer_monitor.h"
#include "platform/screen_capture.h"
#include "platform/window_list.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "runtime/capture_controller.h"
#include "runtime/fake/recording_session_observer.h"
#include "runtime/input_injector.h"
#include "support/event_loop.h"
#include "support/gstreamer_sanitizer.h"
#include "support/test_viewer.h"
#include "support/xvfb_server.h"

// clang-format off
#include "support/x11_test_desktop.h"
// clang-format on
#include <X11/keysym.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <set>

// The shared desktop end to end: a private Xvfb whose shared display a test client paints and watches,
// the capture feeding a live session on webrtcbin, the test viewer on loopback decoding the video and
// sending input, and the real injector acting on the X server.
namespace varnex::runtime {
namespace {

using namespace std::chrono_literals;
using platform::PixelPoint;
using platform::PixelRect;
using rtc::DataChannelState;
using testing::ElementsAre;
using testing_support::RealMouse;
using testing_support::TestDesktop;
using testing_support::waitUntil;
using testing_support::XvfbServer;

constexpr PixelRect kShared{{60, 40}, {1280, 720}};
constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kGreen = 0x00FF00;
constexpr std::uint32_t kBlue = 0x0000FF;
constexpr std::uint32_t kWhite = 0xFFFFFF;

double wallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Decoded video is lossy: a colour matches when every channel is within this much.
bool near(std::optional<std::uint32_t> seen, std::uint32_t expected) {
  if (!seen) return false;
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((*seen >> shift) & 0xFF);
    const int b = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - b) > 48) return false;
  }
  return true;
}

// The test's own X client: paints the shared display in four colours, one window a quarter, and
// records what reaches those windows: the keys typed into them and where the pointer moved.
class DesktopWatcher {
 public:
  explicit DesktopWatcher(const std::string& name)
      : desktop_(name), events_(desktop_, testing_support::XEventRecorder::WindowsOnly{}) {}

  void paintQuarters() {
    const auto w = kShared.size.width / 2;
    const auto h = kShared.size.height / 2;
    const auto x = kShared.origin.x;
    const auto y = kShared.origin.y;
    const std::array<std::pair<PixelRect, std::uint32_t>, 4> quarters{{{{{x, y}, {w, h}}, kRed},
                                                                       {{{x + w, y}, {w, h}}, kGreen},
                                                                       {{{x, y + h}, {w, h}}, kBlue},
                                                                       {{{x + w, y + h}, {w, h}}, kWhite}}};
    for (const auto& [rect, colour] : quarters) {
      const Window window = desktop_.paint(rect, colour);
      events_.watch(window);
      windows_.push_back(window);
    }
    XSetInputFocus(desktop_.display(), windows_.front(), RevertToParent, CurrentTime);
    XSync(desktop_.display(), False);
  }

  TestDesktop& desktop() { return desktop_; }

  // Reads what arrived since the last call: typed symbols, pointer positions (root coordinates) and
  // pressed buttons.
  void collect() {
    for (const auto& seen : events_.take()) {
      if (seen.type == KeyPress && !IsModifierKey(seen.symbol)) {
        typed.push_back(seen.symbol);
      } else if (seen.type == MotionNotify) {
        moves.push_back(seen.at);
      } else if (seen.type == ButtonPress) {
        pressed.push_back(static_cast<int>(seen.button));
      }
    }
  }

  [[nodiscard]] bool anyKeyDown() const { return !desktop_.keycodesDown().empty(); }
  [[nodiscard]] unsigned buttonMask() const {
    return desktop_.pointerState() & (Button1Mask | Button2Mask | Button3Mask);
  }

  std::vector<KeySym> typed;
  std::vector<PixelPoint> moves;
  std::vector<int> pressed;

 private:
  TestDesktop desktop_;
  testing_support::XEventRecorder events_;
  std::vector<Window> windows_;
};

class SharedDesktop : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::application();
    server_ = XvfbServer::start(1400, 800);
    ASSERT_NE(server_, nullptr);
    watcher_ = std::make_unique<DesktopWatcher>(server_->displayName());
    watcher_->desktop().defineMonitor("SHARED", kShared, /*onScreenOutput=*/false, /*primary=*/false);
    watcher_->paintQuarters();

    auto displays = platform::createDisplayServer(server_->displayName());
    auto windows = platform::createWindowList(server_->displayName());
    auto events = platform::createInputEvents(server_->displayName());
    ASSERT_TRUE(displays && windows && events);
    displays_ = std::move(*displays);
    windows_ = std::move(*windows);
    const auto listed = displays_->displays();
    ASSERT_TRUE(listed.has_value());
    const auto found = std::ranges::find(*listed, std::string("SHARED"), &platform::DisplayInfo::name);
    ASSERT_NE(found, listed->end());
    display_ = *found;
    injector_ = std::make_shared<InputInjector>(
        display_.number,
        InputInjector::Desktop{std::move(*events), *displays_, *windows_, harness_.timers, focusReader_},
        ApplicationCatalog::scan({}));

    // The session runs on the stepped clock: its lease and rate window only move when the test says.
    PeerSession::Environment environment = harness_.environment();
    environment.wallClock = wallClockNow;
    environment.makeLibraryFactory = []() -> std::unique_ptr<rtc::PeerConnectionFactory> {
      return std::make_unique<rtc::WebrtcbinPeerConnectionFactory>();
    };
    environment.localAddresses = {"127.0.0.1"};
    environment.makePointerMonitor = [name = server_->displayName()]() {
      auto made = platform::createPointerMonitor(name);
      return made ? std::move(*made) : nullptr;
    };
    environment.sink = injector_;
    session_ = PeerSession::create({.trickle = true}, std::move(environment));
    session_->setObserver(observer_);
  }

  void TearDown() override {
    capture_.reset();
    if (session_) session_->close("Test over.");
  }

  // Offer, answer and candidates both ways until the control channel is open on both sides.
  bool connect() {
    auto offered = test_support::started(session_->makeOffer(
        "0b7f3a2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b", "Xvfb desk", {1, kShared.size.width, kShared.size.height},
        /*control=*/true, /*trickle=*/true));
    if (!waitUntil([&] { return offered->has_value(); }) || !**offered) return false;
    const auto answer = viewer_.answer(***offered, wallClockNow());
    if (!answer) return false;
    auto approved = test_support::started(session_->approve(*answer));
    if (!waitUntil([&] { return approved->has_value(); }) || !**approved) return false;
    std::size_t toViewer = 0;
    std::size_t toHost = 0;
    std::vector<std::shared_ptr<std::optional<PeerSession::StepResult>>> adding;
    return waitUntil([&] {
      while (toViewer < hostCandidates_.size()) {
        const auto& c = hostCandidates_[toViewer++];
        viewer_.connection().addIceCandidate({c.sdp, c.mid, c.line}, [](auto) {});
      }
      auto& viewerCandidates = viewer_.peer().candidates;
      while (toHost < viewerCandidates.size()) {
        const auto& c = viewerCandidates[toHost++];
        adding.push_back(
            test_support::started(session_->addRemoteCandidate({c.sdp, c.mid, c.mlineIndex, std::nullopt})));
      }
      auto* control = viewer_.hostChannel("brevont.control.v1");
      auto* performance = viewer_.hostChannel("varnex.performance.v1");
      return session_->controlChannelReady() && control != nullptr && performance != nullptr &&
             control->channel().state() == DataChannelState::open &&
             performance->channel().state() == DataChannelState::open;
    });
  }

  // The capture of the shared display into the session's video source, steered as the owner steers it.
  void startSharing() {
    auto capture = platform::createScreenCapture(server_->displayName());
    ASSERT_TRUE(capture.has_value());
    capture_ = std::make_unique<CaptureController>(std::move(*capture), session_->videoSource());
    capture_->setCursorVisible(session_->capturedCursorVisible());
    observer_->steerCursor = [this](bool visible) { capture_->setCursorVisible(visible); };
    capture_->reconfigure(30, std::nullopt);
    ASSERT_TRUE(capture_->start(display_, kShared.size.width, kShared.size.height).has_value());
  }

  // Sends the viewer's message and waits until the session has handed it on.
  bool input(const session::InputMessage& message) {
    const int before = inputs();
    return viewer_.sendInput(message) && waitUntil([&] { return inputs() > before; }, 5s);
  }
  bool key(const char* code, bool down) {
    return input(viewer_.input("key", [&](session::InputMessage& m) {
      m.code = code;
      m.down = down;
    }));
  }
  bool pointer(double x, double y) {
    return input(viewer_.input("pointer", [&](session::InputMessage& m) {
      m.x = x;
      m.y = y;
    }));
  }
  // Sends what the viewer models make of a key event or a trackpad move and waits until the session
  // has handed all of it on.
  bool sent(std::optional<std::size_t> messages, int before) {
    return messages && waitUntil([&] { return inputs() >= before + static_cast<int>(*messages); }, 5s);
  }
  bool hardwareKey(int usage, bool down, const std::set<std::string>& modifiers) {
    const int before = inputs();
    return sent(viewer_.sendHardwareKey(usage, down, modifiers), before);
  }
  bool trackpad(viewer::TrackpadPrimaryContact& finger, viewer::Point to) {
    const int before = inputs();
    return sent(viewer_.trackpadMove(finger, to), before);
  }
  // Waits until the watcher has seen the pointer at `at`.
  bool pointerSeenAt(PixelPoint at) {
    return waitUntil(
        [&] {
          watcher_->collect();
          return !watcher_->moves.empty() && watcher_->moves.back() == at;
        },
        5s);
  }

  test_support::Harness harness_;
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<DesktopWatcher> watcher_;
  std::unique_ptr<platform::DisplayServer> displays_;
  std::unique_ptr<platform::WindowList> windows_;
  platform::DisplayInfo display_;
  platform::NoTextFocusReader focusReader_;
  std::shared_ptr<InputInjector> injector_;
  rtc::WebrtcbinPeerConnectionFactory viewerFactory_;
  testing_support::TestViewer viewer_{viewerFactory_, testing_support::loopbackConfiguration()};
  std::shared_ptr<PeerSession> session_;
  std::unique_ptr<CaptureController> capture_;
  // Records the session's reports, and steers the capture's cursor as the owner does.
  struct DesktopObserver final : RecordingSessionObserver {
    void onCapturedCursorPreference(bool visible) override {
      RecordingSessionObserver::onCapturedCursorPreference(visible);
      if (steerCursor) steerCursor(visible);
    }
    std::function<void(bool)> steerCursor;
  };
  std::shared_ptr<DesktopObserver> observer_ = std::make_shared<DesktopObserver>();
  const std::vector<std::string>& statuses_ = observer_->statuses;
  const std::vector<session::SignalCandidate>& hostCandidates_ = observer_->candidates;
  const std::vector<bool>& cursor_ = observer_->cursorPreferences;
  [[nodiscard]] int inputs() const { return static_cast<int>(observer_->inputs.size()); }
};

TEST_F(SharedDesktop, TheViewerSeesThePaintedDisplayAndItsInputReachesAnotherClient) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(viewer_.watchVideo());
  ASSERT_NO_FATAL_FAILURE(startSharing());

  // The four quarters, each where it was painted.
  struct Spot {
    double x, y;
    std::uint32_t colour;
  };
  const Spot spots[] = {{0.25, 0.25, kRed}, {0.75, 0.25, kGreen}, {0.25, 0.75, kBlue}, {0.75, 0.75, kWhite}};
  EXPECT_TRUE(waitUntil(
      [&] {
        return std::ranges::all_of(spots,
                                   [&](const Spot& s) { return near(viewer_.colourAt(s.x, s.y), s.colour); });
      },
      20s));
  for (const auto& s : spots) EXPECT_TRUE(near(viewer_.colourAt(s.x, s.y), s.colour)) << s.x << "," << s.y;

  // 0 and 1 land on the first and last pixel of the shared display, by either channel.
  const PixelPoint first = kShared.origin;
  const PixelPoint last{kShared.origin.x + kShared.size.width - 1,
                        kShared.origin.y + kShared.size.height - 1};
  // A finger on the viewer's trackpad, the display fitted in half its size: past the slop it moves the
  // pointer, which stops at the desktop's edges.
  viewer_.showDesktop({640, 360});
  viewer::TrackpadPrimaryContact finger({100, 100});
  ASSERT_EQ(viewer_.trackpadMove(finger, {105, 105}), 0u);  // within the slop
  ASSERT_TRUE(trackpad(finger, {-300, -100}));
  EXPECT_TRUE(pointerSeenAt(first));
  ASSERT_TRUE(trackpad(finger, {700, 700}));
  EXPECT_TRUE(pointerSeenAt(last));
  ASSERT_TRUE(trackpad(finger, {380, 520}));
  EXPECT_TRUE(pointerSeenAt({kShared.origin.x + 640, kShared.origin.y + 360}));
  ASSERT_TRUE(viewer_.sendPointerSample(0, 0));
  EXPECT_TRUE(pointerSeenAt(first));
  ASSERT_TRUE(viewer_.sendPointerSample(1, 1));
  EXPECT_TRUE(pointerSeenAt(last));

  // From the viewer's hardware keyboard: "A" alone, then with the right Shift key held, which types a
  // capital.
  constexpr int kUsageA = 4;
  constexpr int kUsageShiftRight = 229;
  ASSERT_TRUE(hardwareKey(kUsageA, true, {}));
  ASSERT_TRUE(hardwareKey(kUsageA, false, {}));
  ASSERT_TRUE(hardwareKey(kUsageShiftRight, true, {"ShiftRight"}));
  ASSERT_TRUE(hardwareKey(kUsageA, true, {"ShiftRight"}));
  ASSERT_TRUE(hardwareKey(kUsageA, false, {"ShiftRight"}));
  ASSERT_TRUE(hardwareKey(kUsageShiftRight, false, {}));
  EXPECT_TRUE(waitUntil(
      [&] {
        watcher_->collect();
        return watcher_->typed.size() >= 2;
      },
      5s));
  EXPECT_THAT(watcher_->typed, ElementsAre(XK_a, XK_A));

  // Whatever the viewer still holds when the session ends is let go.
  ASSERT_TRUE(input(viewer_.input("button", [](session::InputMessage& m) {
    m.button = 0;
    m.down = true;
    m.x = 0.25;
    m.y = 0.25;
  })));
  ASSERT_TRUE(key("ShiftLeft", true));
  ASSERT_TRUE(key("KeyB", true));
  ASSERT_TRUE(waitUntil([&] { return watcher_->anyKeyDown() && watcher_->buttonMask() != 0; }, 5s));
  session_->close("Stopped sharing.");
  EXPECT_FALSE(watcher_->anyKeyDown());
  EXPECT_EQ(watcher_->buttonMask(), 0u);
  EXPECT_EQ(statuses_.back(), "Stopped sharing.");
}

TEST_F(SharedDesktop, TheDesktopsOwnMouseTakesThePointerButSyntheticMovesNeverDo) {
  ASSERT_TRUE(connect());
  ASSERT_NO_FATAL_FAILURE(startSharing());
  session_->applyCursorOrder(/*hideCapturedCursor=*/true, /*automaticHandoff=*/true);
  ASSERT_TRUE(session_->watchesLocalPointer());
  EXPECT_THAT(cursor_, ElementsAre(false));
  EXPECT_FALSE(capture_->showsCursor());

  ASSERT_TRUE(pointer(0.5, 0.5));
  ASSERT_TRUE(pointerSeenAt({kShared.origin.x + 640, kShared.origin.y + 360}));
  harness_.timers.advance(0.1);  // what happens from here on is later than the viewer's pointer
  // Synthetic input, as the injector posts it, from another client: never the desktop's own mouse.
  XTestFakeMotionEvent(watcher_->desktop().display(), -1, 300, 300, CurrentTime);
  ASSERT_TRUE(pointerSeenAt({300, 300}));
  testing_support::drainEvents(300ms);
  EXPECT_FALSE(session_->macPointerActive());

  RealMouse mouse(watcher_->desktop());
  ASSERT_TRUE(mouse.available());
  mouse.moveTo(200, 200);
  ASSERT_TRUE(waitUntil([&] { return session_->macPointerActive(); }, 5s));
  EXPECT_THAT(cursor_, ElementsAre(false, true));
  EXPECT_TRUE(capture_->showsCursor());

  // The viewer's next pointer sample takes it back.
  ASSERT_TRUE(viewer_.sendPointerSample(0.3, 0.3));
  ASSERT_TRUE(waitUntil([&] { return !session_->macPointerActive(); }, 5s));
  EXPECT_THAT(cursor_, ElementsAre(false, true, false));
}

TEST_F(SharedDesktop, The501stControlMessageInOneWindowEndsTheSession) {
  ASSERT_TRUE(connect());
  // Sent in bursts that stay within the session's ingress budget; the stepped clock keeps them all in
  // one rate window however long the test takes.
  for (int sent = 0; sent < 500;) {
    const int before = inputs();
    const int burst = std::min(50, 500 - sent);
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(viewer_.sendInput(viewer_.input("heartbeat")));
    sent += burst;
    ASSERT_TRUE(waitUntil([&] { return inputs() == before + burst; }, 10s)) << sent;
  }
  EXPECT_FALSE(session_->closed());
  EXPECT_EQ(session_->control().rateCount(), 500);

  ASSERT_TRUE(viewer_.sendInput(viewer_.input("heartbeat")));
  ASSERT_TRUE(waitUntil([&] { return session_->closed(); }, 10s));
  EXPECT_EQ(statuses_.back(), "The browser sent an invalid control message.");
  EXPECT_EQ(inputs(), 500);
  // Nothing the viewer sends afterwards acts.
  (void)viewer_.sendInput(viewer_.input("heartbeat"));
  testing_support::drainEvents();
  EXPECT_EQ(inputs(), 500);
}

}  // namespace
}  // namespace varnex::runtime
