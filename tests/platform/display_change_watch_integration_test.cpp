// gtest before Xlib: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include "platform/display_change_watch.h"
#include "support/xvfb_server.h"
#include "support/x11_test_desktop.h"

#include <poll.h>

namespace varnex::platform {
namespace {

using testing_support::TestDesktop;
using testing_support::XvfbServer;

// Waits up to `ms` for the watch's descriptor to become readable, as an event loop would.
bool readable(const DisplayChangeWatch& watch, int ms) {
  pollfd fd{watch.descriptor(), POLLIN, 0};
  return poll(&fd, 1, ms) == 1;
}

class DisplayChangeWatchOnXvfb : public testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start(1280, 720);
    ASSERT_NE(server_, nullptr);
    desktop_ = std::make_unique<TestDesktop>(server_->displayName());
    auto watch = createDisplayChangeWatch(server_->displayName());
    ASSERT_TRUE(watch.has_value());
    watch_ = std::move(*watch);
    EXPECT_FALSE(watch_->takeChanges());
  }
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<TestDesktop> desktop_;
  std::unique_ptr<DisplayChangeWatch> watch_;
};

TEST_F(DisplayChangeWatchOnXvfb, MonitorAddedAndDeletedEachReportOneChange) {
  desktop_->defineMonitor("EXTRA", {{640, 0}, {640, 720}}, /*onScreenOutput=*/false, /*primary=*/false);
  ASSERT_TRUE(readable(*watch_, 5000));
  EXPECT_TRUE(watch_->takeChanges());
  EXPECT_FALSE(watch_->takeChanges());  // drained: nothing left over

  XRRDeleteMonitor(desktop_->display(), desktop_->root(), XInternAtom(desktop_->display(), "EXTRA", False));
  XSync(desktop_->display(), False);
  ASSERT_TRUE(readable(*watch_, 5000));
  EXPECT_TRUE(watch_->takeChanges());
}

TEST_F(DisplayChangeWatchOnXvfb, UnrelatedActivityIsNoChange) {
  // A client drawing a window is not a change of the displays.
  desktop_->paint({{10, 10}, {100, 100}}, 0x336699);
  EXPECT_FALSE(readable(*watch_, 300) && watch_->takeChanges());
}

TEST(DisplayChangeWatch, WithoutAServerIsAnError) {
  EXPECT_EQ(createDisplayChangeWatch(":99999").error(), PlatformError::noDisplayServer);
}

}  // namespace
}  // namespace varnex::platform
