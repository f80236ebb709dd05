// Virtual displays on a real X server with the dummy video driver, checked with xrandr, an independent
// client: the display appears at the asked size beside the others, is captured, and goes away again.
#include <gtest/gtest.h>

#include "platform/display_server.h"
#include "platform/screen_capture.h"
#include "platform/virtual_display.h"
#include "support/held_child.h"
#include "support/x11_test_desktop.h"
#include "support/xorg_dummy_server.h"
#include "support/xvfb_server.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>

namespace varnex::platform {
namespace {

using namespace std::chrono_literals;
using testing_support::TestDesktop;
using testing_support::XorgDummyServer;

// One line of `xrandr --listmonitors`: " 1: +DUMMY1 1920/508x1080/286+1024+0  DUMMY1".
struct ListedMonitor {
  // Regex group 2: the text after the optional '+' and '*' marks, up to the space.
  std::string name;
  // The origin comes from the two trailing +x+y offsets and the size from the pixel width and
  // height. The millimetre figures after each slash are dropped.
  PixelRect rect;
  // True only when xrandr put '*' before the name.
  bool primary = false;
};

// Returns an empty list when xrandr fails. Rows that do not start with "N: ", such as the
// "Monitors: 2" header, are skipped. The example row above gives name DUMMY1, origin (1024, 0),
// size 1920 x 1080, not primary.
std::vector<ListedMonitor> listMonitors(XorgDummyServer& server) {
  std::vector<ListedMonitor> list;
  const auto text = server.xrandr({"--listmonitors"});
  if (!text) return list;
  // Groups: 1 the primary mark, 2 the name, 3 width, 4 height, 5 x offset, 6 y offset.
  const std::regex line(R"(^\s*\d+: \+?(\*?)(\S+) (\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
  std::istringstream in(*text);
  for (std::string row; std::getline(in, row);) {
    std::smatch m;
    if (!std::regex_search(row, m, line)) continue;
    // PixelRect is built as {{x, y}, {width, height}}, so the offsets (groups 5, 6) come before
    // the sizes (groups 3, 4).
    list.push_back(
        {m[2], {{std::stoi(m[5]), std::stoi(m[6])}, {std::stoi(m[3]), std::stoi(m[4])}}, m[1] == "*"});
  }
  return list;
}

// The screen's current size from xrandr's first line ("current 2944 x 1080").
PixelSize screenSize(XorgDummyServer& server) {
  // With no arguments xrandr prints the screen summary that holds the "current" line.
  const auto text = server.xrandr({});
  std::smatch m;
  // Returns a default PixelSize when xrandr fails or its output has no "current W x H".
  if (!text || !std::regex_search(*text, m, std::regex(R"(current (\d+) x (\d+))"))) return {};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// Each test gets a fresh Xorg dummy server and a factory bound to that server's display name. The
// test is skipped when Xorg with the dummy driver is absent, and fails if the server does not
// start or no factory is made.
class VirtualDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XorgDummyServer::available()) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
    server_ = XorgDummyServer::start();
    ASSERT_NE(server_, nullptr) << "Xorg did not start";
    auto factory = createVirtualDisplayFactory(server_->displayName());
    ASSERT_TRUE(factory.has_value());
    factory_ = std::move(*factory);
  }

  // Members are destroyed in reverse order of declaration, so factory_ goes before the server it
  // talks to.
  std::unique_ptr<XorgDummyServer> server_;
  std::unique_ptr<VirtualDisplayFactory> factory_;
};

TEST_F(VirtualDisplayTest, AppearsBesideTheOthersAtTheAskedSizeAndGoesAgain) {
  ASSERT_TRUE(factory_->supported());
  const auto before = listMonitors(*server_);
  // A fresh server shows exactly one monitor, the base the later counts compare against.
  ASSERT_EQ(before.size(), 1u);
  const PixelSize screenBefore = screenSize(*server_);

  // With false as the third argument the display reports 60 as its maximum frame rate. The refresh
  // test passes true and gets 120.
  auto made = factory_->create(1600, 1000, false);
  ASSERT_TRUE(made.has_value()) << describe(made.error());
  auto& display = **made;
  EXPECT_NE(display.displayID(), 0u);
  EXPECT_EQ(display.maximumFrameRate(), 60);

  const auto during = listMonitors(*server_);
  ASSERT_EQ(during.size(), 2u);
  // The new monitor is the one whose name differs from the original monitor's.
  const auto added =
      std::ranges::find_if(during, [&](const ListedMonitor& m) { return m.name != before[0].name; });
  ASSERT_NE(added, during.end());
  // The new monitor sits directly to the right of the original at y 0. The screen width then
  // becomes the sum of both widths, at height 1000.
  EXPECT_EQ(added->rect, (PixelRect{{before[0].rect.size.width, 0}, {1600, 1000}}));
  EXPECT_FALSE(added->primary);
  EXPECT_EQ(screenSize(*server_), (PixelSize{before[0].rect.size.width + 1600, 1000}));

  // The display list names it by the number the virtual display reports.
  auto server = createDisplayServer(server_->displayName());
  ASSERT_TRUE(server.has_value());
  // A second, independent client looks the display up by the ID it reported. Its bounds must equal
  // what xrandr shows, and it must not be the main display.
  const auto listed = (*server)->displayNumbered(display.displayID());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->bounds, added->rect);
  EXPECT_FALSE(listed->main);

  // Invalidating removes the monitor and resets the ID to 0. The repeated call must change nothing
  // more.
  display.invalidate();
  EXPECT_EQ(display.displayID(), 0u);
  display.invalidate();  // idempotent
  const auto after = listMonitors(*server_);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, before[0].name);
  // The screen shrinks back to the size it had before the display was made.
  EXPECT_EQ(screenSize(*server_), screenBefore);
}

struct SizeCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  // Whether create must succeed for this size.
  bool accepted;
};

// The first two rows bracket the area limit: 1920 x 1041 passes and 1920 x 1042, only 1920 pixels
// more, fails. A width of 319 and a height of 1921 fail on their own.
const SizeCase kSizes[] = {
    {"LargestAreaAtFullWidth", 1920, 1041, true},  // 1,998,720 pixels
    {"OverTheArea", 1920, 1042, false},            // 2,000,640 pixels
    {"NarrowerThanTheLeast", 319, 1000, false},
    {"TallerThanTheMost", 1000, 1921, false},
    {"Portrait", 900, 1600, true},
};

// Inherits the fixture, so every size case runs on its own server.
class VirtualDisplaySizes : public VirtualDisplayTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(VirtualDisplaySizes, AcceptsOnlySizesWithinTheLimits) {
  const auto& c = GetParam();
  auto made = factory_->create(c.width, c.height, false);
  ASSERT_EQ(made.has_value(), c.accepted);
  // A refused size yields the unsupported error with its fixed user-facing text and leaves only
  // the original monitor.
  if (!c.accepted) {
    EXPECT_EQ(made.error(), VirtualDisplayError::unsupported);
    EXPECT_EQ(describe(made.error()),
              "Adaptive display is unavailable or the requested size is unsupported.");
    EXPECT_EQ(listMonitors(*server_).size(), 1u);
    return;
  }
  const auto during = listMonitors(*server_);
  ASSERT_EQ(during.size(), 2u);
  // During[1] assumes xrandr lists the new monitor after the original one.
  EXPECT_EQ(during[1].rect.size, (PixelSize{c.width, c.height}));
  // Resetting the owning pointer destroys the display, and the destruction alone must remove the
  // monitor.
  made->reset();  // destruction takes it down too
  EXPECT_EQ(listMonitors(*server_).size(), 1u);
}

// Each case is named after its name field.
INSTANTIATE_TEST_SUITE_P(Table, VirtualDisplaySizes, ::testing::ValuesIn(kSizes),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(VirtualDisplayTest, OffersTheStandardModesAndSwitchesToItsHighRefreshMode) {
  auto made = factory_->create(1280, 800, true);
  ASSERT_TRUE(made.has_value());
  auto& display = **made;
  EXPECT_EQ(display.maximumFrameRate(), 120);
  const auto text = server_->xrandr({});
  ASSERT_TRUE(text.has_value());
  // The display's own size at 60, then the four standard sizes, then its own size at 120 because
  // high refresh was asked for.
  for (const char* mode : {"varnex-1280x800@60", "varnex-3840x2000@60", "varnex-3200x1800@60",
                           "varnex-2560x1440@60", "varnex-1920x1080@60", "varnex-1280x800@120"}) {
    EXPECT_NE(text->find(mode), std::string::npos) << mode;
  }
  EXPECT_TRUE(display.configureNativeMode());
  // 90 Hz is not among the offered modes, so it is refused, while 120 is accepted.
  EXPECT_FALSE(display.setRefreshRate(90));
  ASSERT_TRUE(display.setRefreshRate(120));
  // xrandr marks the mode shown with '*': the 120 Hz one now.
  const auto shown = server_->xrandr({"--verbose"});
  ASSERT_TRUE(shown.has_value());
  EXPECT_NE(shown->find("varnex-1280x800@120"), std::string::npos);
  const auto current = listMonitors(*server_);
  ASSERT_EQ(current.size(), 2u);
  // Switching the rate keeps the monitor at its pixel size.
  EXPECT_EQ(current[1].rect.size, (PixelSize{1280, 800}));
}

TEST_F(VirtualDisplayTest, WithoutHighRefreshRefusesTheFasterRate) {
  auto made = factory_->create(1024, 768, false);
  ASSERT_TRUE(made.has_value());
  // Without high refresh no 120 Hz mode exists, so only 60 is accepted.
  EXPECT_FALSE((*made)->setRefreshRate(120));
  EXPECT_TRUE((*made)->setRefreshRate(60));
}

// The factory was made on the test's thread. Create called from another thread must fail as
// unsupported and add no monitor.
TEST_F(VirtualDisplayTest, RefusesAnotherThread) {
  std::optional<VirtualDisplayError> error;
  std::thread other([&] {
    auto made = factory_->create(1024, 768, false);
    if (!made) error = made.error();
  });
  // Join makes the other thread's write to error visible before it is read.
  other.join();
  EXPECT_EQ(error, VirtualDisplayError::unsupported);
  EXPECT_EQ(listMonitors(*server_).size(), 1u);
}

TEST_F(VirtualDisplayTest, FallsBackToAMonitorOverAGrownScreenWhenNoOutputIsFree) {
  // Every output that takes new modes is in use: DUMMY1 to DUMMY15 show a small mode each.
  for (int n = 1; n <= 15; ++n) ASSERT_TRUE(server_->enableOutput(n, 320, 240, 1024 + (n - 1) * 320, 0));
  ASSERT_EQ(listMonitors(*server_).size(), 16u);
  // The factory still reports support because the screen can grow.
  ASSERT_TRUE(factory_->supported());  // room to grow remains

  auto made = factory_->create(800, 600, false);
  ASSERT_TRUE(made.has_value());
  const auto during = listMonitors(*server_);
  ASSERT_EQ(during.size(), 17u);
  const auto added = std::ranges::find_if(
      during, [](const ListedMonitor& m) { return m.name.starts_with("VARNEX-ADAPTIVE-"); });
  ASSERT_NE(added, during.end());
  // The fallback monitor starts at x 5824, right after the last enabled output, at the asked 800 x
  // 600.
  EXPECT_EQ(added->rect, (PixelRect{{1024 + 15 * 320, 0}, {800, 600}}));
  EXPECT_TRUE((*made)->setRefreshRate(60));

  // Its rectangle of the screen is captured like any display's.
  TestDesktop desktop(server_->displayName());
  desktop.paint(added->rect, 0x3366CC);
  auto capture = createScreenCapture(server_->displayName());
  ASSERT_TRUE(capture.has_value());
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::uint32_t> centre;
  ASSERT_TRUE((*capture)
                  ->start(
                      added->rect, CaptureSettings{},
                      [&](const CapturedFrame& f) {
                        // Row 300 and column 400 is the centre of the 800 x 600 frame, at 4 bytes
                        // per pixel and stride bytes per row. Bytes 2, 1 and 0 are combined high
                        // to low into the same 24-bit form as the painted colour.
                        const auto* p = &f.pixels[static_cast<std::size_t>(300 * f.stride + 400 * 4)];
                        // The waiting test thread reads centre, so every write to it is made under
                        // the mutex.
                        std::lock_guard lock(mutex);
                        centre = static_cast<std::uint32_t>(p[2]) << 16 |
                                 static_cast<std::uint32_t>(p[1]) << 8 | p[0];
                        arrived.notify_all();
                      },
                      [](PlatformError) {})
                  .has_value());
  {
    std::unique_lock lock(mutex);
    // The predicate keeps waiting past frames taken before the paint showed. After 20 s the EXPECT
    // reports whatever value was last seen.
    arrived.wait_for(lock, 20s, [&] { return centre == 0x3366CCu; });
    EXPECT_EQ(centre, 0x3366CCu);
  }
  (*capture)->stop();

  (*made)->invalidate();
  // Only the fallback monitor goes; the 15 enabled outputs stay.
  EXPECT_EQ(listMonitors(*server_).size(), 16u);
}

TEST_F(VirtualDisplayTest, AnXClientOnTheDisplayIsCaptured) {
  auto made = factory_->create(1024, 768, false);
  ASSERT_TRUE(made.has_value());
  auto server = createDisplayServer(server_->displayName());
  ASSERT_TRUE(server.has_value());
  const auto listed = (*server)->displayNumbered((*made)->displayID());
  ASSERT_TRUE(listed.has_value());
  TestDesktop desktop(server_->displayName());
  desktop.paint(listed->bounds, 0xCC2211);
  auto capture = createScreenCapture(server_->displayName());
  ASSERT_TRUE(capture.has_value());
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::uint32_t> corner;
  ASSERT_TRUE((*capture)
                  ->start(
                      listed->bounds, CaptureSettings{},
                      [&](const CapturedFrame& f) {
                        // A pixel 10 in from the display's top-left corner, read the same way as
                        // in the fallback test.
                        const auto* p = &f.pixels[static_cast<std::size_t>(10 * f.stride + 10 * 4)];
                        std::lock_guard lock(mutex);
                        corner = static_cast<std::uint32_t>(p[2]) << 16 |
                                 static_cast<std::uint32_t>(p[1]) << 8 | p[0];
                        arrived.notify_all();
                      },
                      [](PlatformError) {})
                  .has_value());
  std::unique_lock lock(mutex);
  arrived.wait_for(lock, 20s, [&] { return corner == 0xCC2211u; });
  EXPECT_EQ(corner, 0xCC2211u);
  // The lock is released before stop, so no frame callback can be blocked on it during the stop.
  lock.unlock();
  (*capture)->stop();
}

TEST_F(VirtualDisplayTest, TakenDownWhenTheProgramIsEndedBySigterm) {
  // The child makes its own factory on the same server and reaches hold() only when create
  // succeeded. The assertion message treats a non-positive pid as that failure.
  const pid_t child = testing_support::forkHolding([&](const auto& hold) {
    auto factory = createVirtualDisplayFactory(server_->displayName());
    if (!factory) return;
    auto made = (*factory)->create(1280, 720, false);
    if (made) hold();
  });
  ASSERT_GT(child, 0) << "the child could not make a virtual display";
  ASSERT_EQ(listMonitors(*server_).size(), 2u);
  // The display must vanish once the holding process ends by SIGTERM, not only through an orderly
  // destruction.
  EXPECT_TRUE(testing_support::endsBySignal(child, SIGTERM));
  EXPECT_EQ(listMonitors(*server_).size(), 1u);
}

TEST(VirtualDisplayOnXvfb, UnsupportedWhereTheScreenCannotGrowAndNoOutputTakesModes) {
  auto xvfb = testing_support::XvfbServer::start(1024, 768);
  ASSERT_NE(xvfb, nullptr);
  auto factory = createVirtualDisplayFactory(xvfb->displayName());
  ASSERT_TRUE(factory.has_value());
  // Xvfb at 1024 x 768 offers neither room to grow nor an output that takes modes, so support is
  // false and create fails as unsupported.
  EXPECT_FALSE((*factory)->supported());
  const auto made = (*factory)->create(800, 600, false);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), VirtualDisplayError::unsupported);
}

struct ModeCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  bool highRefresh;
  std::vector<VirtualDisplayMode> modes;
};

// The expected order is the asked size first, then the four standard sizes, then the asked size at
// 120 only with high refresh. A portrait request turns each standard size around. A standard size
// equal to the asked one is not listed twice, so 1920 x 1080 gives four entries.
const ModeCase kModes[] = {
    {"Landscape",
     1280,
     800,
     true,
     {{1280, 800, 60},
      {3840, 2000, 60},
      {3200, 1800, 60},
      {2560, 1440, 60},
      {1920, 1080, 60},
      {1280, 800, 120}}},
    {"PortraitTurnsTheStandardSizes",
     800,
     1280,
     false,
     {{800, 1280, 60}, {2000, 3840, 60}, {1800, 3200, 60}, {1440, 2560, 60}, {1080, 1920, 60}}},
    {"OwnSizeNotRepeated",
     1920,
     1080,
     false,
     {{1920, 1080, 60}, {3840, 2000, 60}, {3200, 1800, 60}, {2560, 1440, 60}}},
};

class VirtualDisplayModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(VirtualDisplayModes, ListsOwnThenStandardThenFast) {
  const auto& c = GetParam();
  // Whole vectors are compared, so both the order of the modes and their count must match.
  EXPECT_EQ(virtualDisplayModes(c.width, c.height, c.highRefresh), c.modes);
}

INSTANTIATE_TEST_SUITE_P(Table, VirtualDisplayModes, ::testing::ValuesIn(kModes),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace varnex::platform
