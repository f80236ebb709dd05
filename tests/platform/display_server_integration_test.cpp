// gtest before Xlib: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include "platform/display_server.h"
#include "support/event_loop.h"
#include "support/x11_test_desktop.h"
#include "support/xvfb_server.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace varnex::platform {
namespace {

using testing_support::TestDesktop;
using testing_support::XvfbServer;

// Identifiers computed independently (Python's uuid.uuid5 in our display namespace).
constexpr const char* kIdOfOutputScreen = "00323f7c-18c8-51bf-8fe6-8871398a7c57";
constexpr const char* kIdOfMonitorRight = "7ba2bbff-ed6a-538a-a0d8-3bebc4864c92";
constexpr const char* kIdOfEdidBytes0To127 = "f2f91daf-2b26-56e2-b687-9b37f7c97171";

class DisplayServerOnXvfb : public testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start(1280, 720);
    ASSERT_NE(server_, nullptr);
    desktop_ = std::make_unique<TestDesktop>(server_->displayName());
    ASSERT_NE(desktop_->display(), nullptr);
  }

  std::vector<DisplayInfo> list() {
    auto displays = createDisplayServer(server_->displayName());
    EXPECT_TRUE(displays.has_value());
    if (!displays) return {};
    auto listed = (*displays)->displays();
    EXPECT_TRUE(listed.has_value());
    return listed.value_or(std::vector<DisplayInfo>{});
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<TestDesktop> desktop_;
};

TEST_F(DisplayServerOnXvfb, SingleOutputIsTheMainDisplayNamedAfterItsOutput) {
  const auto displays = list();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].id, kIdOfOutputScreen);
  EXPECT_EQ(displays[0].name, "screen");
  EXPECT_EQ(displays[0].bounds, (PixelRect{{0, 0}, {1280, 720}}));
  EXPECT_TRUE(displays[0].main);
  EXPECT_TRUE(displays[0].online);
}

TEST_F(DisplayServerOnXvfb, MonitorsBecomeDisplaysWithTheirRectanglesAndThePrimaryFirst) {
  desktop_->defineMonitor("LEFT", {{0, 0}, {640, 720}}, /*onScreenOutput=*/true, /*primary=*/false);
  desktop_->defineMonitor("RIGHT", {{640, 100}, {600, 400}}, /*onScreenOutput=*/false, /*primary=*/true);
  const auto displays = list();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].name, "RIGHT");
  EXPECT_TRUE(displays[0].main);
  EXPECT_EQ(displays[0].id, kIdOfMonitorRight);  // no output: named after the monitor
  EXPECT_EQ(displays[0].bounds, (PixelRect{{640, 100}, {600, 400}}));
  EXPECT_EQ(displays[1].name, "LEFT");
  EXPECT_FALSE(displays[1].main);
  EXPECT_EQ(displays[1].id, kIdOfOutputScreen);  // named after its output, not the monitor
  EXPECT_EQ(displays[1].bounds, (PixelRect{{0, 0}, {640, 720}}));
  EXPECT_NE(displays[0].number, displays[1].number);

  auto server = createDisplayServer(server_->displayName());
  ASSERT_TRUE(server.has_value());
  const auto byId = (*server)->display(kIdOfMonitorRight);
  ASSERT_TRUE(byId.has_value());
  EXPECT_EQ(byId->name, "RIGHT");
  const auto byNumber = (*server)->displayNumbered(displays[1].number);
  ASSERT_TRUE(byNumber.has_value());
  EXPECT_EQ(byNumber->id, kIdOfOutputScreen);
  EXPECT_FALSE((*server)->display("00000000-0000-5000-8000-000000000000").has_value());
}

TEST_F(DisplayServerOnXvfb, EdidGivesTheIdentifierAndTheProductName) {
  std::vector<std::uint8_t> edid(128);
  for (std::size_t i = 0; i < edid.size(); ++i) edid[i] = static_cast<std::uint8_t>(i);
  // Second descriptor: display name "VX 27" ended by a line feed and padded with spaces.
  const std::uint8_t descriptor[18] = {0,   0,    0,   0xFC, 0,   'V', 'X', ' ', '2',
                                       '7', 0x0A, ' ', ' ',  ' ', ' ', ' ', ' ', ' '};
  std::copy(std::begin(descriptor), std::end(descriptor), edid.begin() + 72);
  desktop_->setScreenOutputEdid(edid);
  const auto displays = list();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].name, "VX 27");
  // The identifier is the EDID's, which the independent computation covers for bytes 0..127 only.
  EXPECT_NE(displays[0].id, kIdOfOutputScreen);
  std::vector<std::uint8_t> plain(128);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
  desktop_->setScreenOutputEdid(plain);
  const auto again = list();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, kIdOfEdidBytes0To127);
  EXPECT_EQ(again[0].name, "screen");  // bytes 0..127 hold no name descriptor
}

// The reading kept between change reports must follow every kind of change that matters to input: a
// monitor deleted, defined again, moved and resized at once. Each step is made and synced on another client;
// the report then reaches the server's connection on its own time, so each check waits for it (bounded).
TEST_F(DisplayServerOnXvfb, TheWatchedDisplayFollowsEveryReportedChange) {
  desktop_->defineMonitor("RIGHT", {{640, 100}, {600, 400}}, /*onScreenOutput=*/false, /*primary=*/false);
  auto server = createDisplayServer(server_->displayName());
  ASSERT_TRUE(server.has_value());
  const auto listed = (*server)->displays();
  ASSERT_TRUE(listed.has_value());
  const auto right = std::ranges::find(*listed, std::string("RIGHT"), &DisplayInfo::name);
  ASSERT_NE(right, listed->end());
  const std::uint32_t number = right->number;
  const auto watched = [&]() { return (*server)->watchedDisplayNumbered(number); };
  const auto boundsAre = [&](PixelRect rect) {
    return [&, rect] {
      const auto display = watched();
      return display.has_value() && display->bounds == rect;
    };
  };

  ASSERT_TRUE(boundsAre({{640, 100}, {600, 400}})());
  // Asked again with nothing changed: the same answer, and the full listing agrees with it.
  EXPECT_EQ(watched(), (*server)->displayNumbered(number));

  XRRDeleteMonitor(desktop_->display(), desktop_->root(), XInternAtom(desktop_->display(), "RIGHT", False));
  XSync(desktop_->display(), False);
  EXPECT_TRUE(testing_support::waitUntil([&] { return !watched().has_value(); }, std::chrono::seconds(10)));

  desktop_->defineMonitor("RIGHT", {{700, 0}, {500, 300}}, false, false);
  EXPECT_TRUE(testing_support::waitUntil(boundsAre({{700, 0}, {500, 300}}), std::chrono::seconds(10)));

  // Moved: the server takes no second definition of a name, so the monitor goes and comes back.
  XRRDeleteMonitor(desktop_->display(), desktop_->root(), XInternAtom(desktop_->display(), "RIGHT", False));
  desktop_->defineMonitor("RIGHT", {{0, 0}, {320, 240}}, false, false);
  EXPECT_TRUE(testing_support::waitUntil(boundsAre({{0, 0}, {320, 240}}), std::chrono::seconds(10)));
  // The listing the other callers use was not held back by the watched reading.
  const auto relisted = (*server)->displayNumbered(number);
  ASSERT_TRUE(relisted.has_value());
  EXPECT_EQ(relisted->bounds, (PixelRect{{0, 0}, {320, 240}}));
}

TEST(DisplayServerWithoutX, MissingServerIsReported) {
  const auto server = createDisplayServer(":9999");
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error(), PlatformError::noDisplayServer);
}

}  // namespace
}  // namespace varnex::platform
