// gtest and Qt before Xlib: Xlib defines None, Bool and Status as macros, which they use as names.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "runtime/control_channel.h"
#include "runtime/input_injector.h"
#include "runtime/performance_channel.h"

#include "platform/display_server.h"
#include "platform/input_events.h"
#include "platform/window_list.h"
#include "runtime/channel_fakes.h"
#include "support/event_loop.h"
#include "support/stepped_clock.h"
#include "support/x11_test_desktop.h"
#include "support/xvfb_server.h"

#include <X11/keysym.h>

#include <array>

// The viewer's messages through the control and performance channels into the real injector, watched by
// an independent X client of a private Xvfb.
namespace varnex::runtime {
namespace {

using platform::PixelPoint;
using platform::PixelRect;
using testing_support::kChannelGeometry;
using testing_support::kChannelSessionID;
using testing_support::RecordingTextChannel;
using testing_support::SteppedClock;
using testing_support::TestDesktop;
using testing_support::XvfbServer;

constexpr PixelRect kShared{{200, 100}, {800, 600}};

// A window over the whole screen with the keyboard focus that records the keys reaching it.
class KeyWatcher {
 public:
  explicit KeyWatcher(const std::string& name) : desktop_(name), events_(desktop_) {}

  TestDesktop& desktop() { return desktop_; }

  // Symbols of the non-modifier keys pressed since the last call.
  std::vector<KeySym> typed() { return testing_support::pressedSymbols(events_.take()); }

  // True while the desktop reports any keycode as still down.
  [[nodiscard]] bool anyKeyDown() const { return !desktop_.keycodesDown().empty(); }

  // Gives the pointer position and, through mask, the desktop's pointer state, which carries both
  // button and modifier bits.
  [[nodiscard]] PixelPoint pointer(unsigned* mask = nullptr) const {
    PixelPoint at;
    const unsigned state = desktop_.pointerState(&at);
    if (mask != nullptr) *mask = state;
    return at;
  }

 private:
  TestDesktop desktop_;
  testing_support::XEventRecorder events_;
};

class InputChannelsOnXvfb : public testing::Test {
 protected:
  // The order of steps matters: the watcher and its monitor exist before the display server is
  // read, so the injector is built on the front of a list that already holds the monitor. The
  // authority and session run on the stepped clock, so nothing here depends on real time.
  void SetUp() override {
    (void)testing_support::application();
    server_ = XvfbServer::start(1200, 800);
    ASSERT_NE(server_, nullptr);
    watcher_ = std::make_unique<KeyWatcher>(server_->displayName());
    watcher_->desktop().defineMonitor("SHARED", kShared, true, true);
    auto displays = platform::createDisplayServer(server_->displayName());
    auto windows = platform::createWindowList(server_->displayName());
    auto events = platform::createInputEvents(server_->displayName());
    ASSERT_TRUE(displays && windows && events);
    displays_ = std::move(*displays);
    windows_ = std::move(*windows);
    const auto list = displays_->displays();
    ASSERT_TRUE(list.has_value() && !list->empty());
    injector_ = std::make_unique<InputInjector>(
        list->front().number,
        InputInjector::Desktop{std::move(*events), *displays_, *windows_, timers_, reader_},
        ApplicationCatalog::scan({}));

    // The conditions lambda reports an approved session with its control channel open and the
    // expected display revision, so no message is refused on those grounds.
    authority_.emplace(kChannelSessionID, kChannelGeometry, true, timers_.uptime());
    const ChannelSession session{kChannelSessionID, timers_, *injector_, authority_, [] {
                                   return InputConditions{.approved = true,
                                                          .controlChannelOpen = true,
                                                          .displayRevision = kChannelGeometry};
                                 }};
    // The performance channel is built first because the control channel takes a reference to it.
    performance_ = std::make_unique<PerformanceChannel>(session, std::make_shared<RecordingTextChannel>());
    control_ =
        std::make_unique<ControlChannel>(session, std::make_shared<RecordingTextChannel>(), *performance_);
    // Only records the reason, so a test can check whether, and why, the session would have ended.
    control_->closeSession = [this](std::string_view reason) { closes_.emplace_back(reason); };
  }

  // What the viewer sends: JSON text of the next input message.
  void send(std::string kind, std::function<void(session::InputMessage&)> fill = {}) {
    session::InputMessage m;
    m.sessionID = kChannelSessionID;
    m.geometryRevision = kChannelGeometry;
    m.sequence = ++sequence_;
    m.kind = std::move(kind);
    if (fill) fill(m);
    control_->handleMessage(*session::encodeJson(m.toJson()));
  }
  void key(const char* code, bool down) {
    send("key", [&](session::InputMessage& m) {
      m.code = code;
      m.down = down;
    });
  }
  // Pointer samples have their own counter and carry the authority's last reliable interaction.
  // Each call sends exactly one packet.
  void sample(double x, double y) {
    const session::PointerSample s{
        kChannelSessionID, kChannelGeometry, ++samples_, authority_->lastReliableInteraction(), x, y};
    const auto text = *session::encodeJson(s.toJson());
    const std::vector<std::vector<std::uint8_t>> packets{{text.begin(), text.end()}};
    performance_->handlePointerPackets(packets);
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<KeyWatcher> watcher_;
  std::unique_ptr<platform::DisplayServer> displays_;
  std::unique_ptr<platform::WindowList> windows_;
  SteppedClock timers_;
  platform::NoTextFocusReader reader_;
  std::unique_ptr<InputInjector> injector_;
  std::optional<session::InputAuthority> authority_;
  std::unique_ptr<PerformanceChannel> performance_;
  std::unique_ptr<ControlChannel> control_;
  std::vector<std::string> closes_;
  std::uint64_t sequence_ = 0;
  std::uint64_t samples_ = 0;
};

// Shift stays down while the second KeyA press arrives, so it is expected to read as capital A.
// Shift and A are both still down when anyKeyDown is checked.
TEST_F(InputChannelsOnXvfb, KeyMessagesReachAnotherClientAndReleaseAllLetsGo) {
  key("KeyA", true);
  key("KeyA", false);
  key("ShiftLeft", true);
  key("KeyA", true);
  EXPECT_EQ(watcher_->typed(), (std::vector<KeySym>{XK_a, XK_A}));
  EXPECT_TRUE(watcher_->anyKeyDown());

  send("releaseAll");
  EXPECT_FALSE(watcher_->anyKeyDown());
  EXPECT_TRUE(closes_.empty());
}

TEST_F(InputChannelsOnXvfb, ARepeatedSequenceReachesNoClientAndEndsTheSession) {
  key("KeyB", true);
  key("KeyB", false);
  // Decrementing the counter makes the next message reuse the release's number. KeyC is expected
  // never to arrive, and the session is expected to close for an authority change.
  --sequence_;
  key("KeyC", true);  // a replay of the release's number
  EXPECT_EQ(watcher_->typed(), (std::vector<KeySym>{XK_b}));
  EXPECT_EQ(closes_, std::vector<std::string>{std::string(control_status::kAuthorityChanged)});
}

TEST_F(InputChannelsOnXvfb, PointerSamplesMoveThePointerExceptDuringADrag) {
  send("heartbeat");
  sample(1, 1);
  // A sample of (1, 1) is expected at the last pixel: 200 + 800 - 1 = 999 and 100 + 600 - 1 = 699.
  EXPECT_EQ(watcher_->pointer(), (PixelPoint{kShared.origin.x + kShared.size.width - 1,
                                             kShared.origin.y + kShared.size.height - 1}));
  send("button", [](session::InputMessage& m) {
    m.button = 0;
    m.down = true;
    m.x = 0;
    m.y = 0;
  });
  unsigned mask = 0;
  // A press at (0, 0) is expected to bring the pointer to the monitor's origin and hold Button1.
  EXPECT_EQ(watcher_->pointer(&mask), kShared.origin);
  EXPECT_NE(mask & Button1Mask, 0u);
  sample(0.5, 0.5);  // a drag goes by the reliable channel only
  EXPECT_EQ(watcher_->pointer(), kShared.origin);
  send("button", [](session::InputMessage& m) {
    m.button = 0;
    m.down = false;
    m.x = 0;
    m.y = 0;
  });
  sample(0.5, 0.5);
  // Once the button is released, samples move the pointer again: half of 800 by 600 gives (200 +
  // 400, 100 + 300) = (600, 400).
  EXPECT_EQ(watcher_->pointer(&mask), (PixelPoint{kShared.origin.x + 400, kShared.origin.y + 300}));
  EXPECT_EQ(mask & Button1Mask, 0u);
}

}  // namespace
}  // namespace varnex::runtime
