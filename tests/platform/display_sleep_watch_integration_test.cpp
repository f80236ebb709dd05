// The display sleep watch on a private Xvfb, which has the screen saver extension and no display power
// management: `xset s activate` turns the screen saver on and `xset s reset` off, as idleness and a key
// press would.

#include <gtest/gtest.h>

#include "platform/display_sleep_watch.h"
#include "support/event_loop.h"
#include "support/run_command.h"
#include "support/xvfb_server.h"

#include <chrono>
#include <string>
#include <vector>

namespace varnex::platform {
namespace {

using testing_support::XvfbServer;

class DisplaySleepOnXvfb : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::application();
    server_ = XvfbServer::start(640, 480);
    ASSERT_NE(server_, nullptr);
    auto watch = createDisplaySleepWatch(server_->displayName());
    ASSERT_TRUE(watch.has_value());
    watch_ = std::move(*watch);
    watch_->displaysDidSleep = [this] { reports_.push_back(true); };
    watch_->displaysDidWake = [this] { reports_.push_back(false); };
  }

  // Returns once the server has done it: xset closes its connection after a round trip.
  void screenSaver(const char* what) {
    ASSERT_EQ(testing_support::runCommand({"xset", "-display", server_->displayName(), "s", what}), 0);
  }
  bool reportsBecome(const std::vector<bool>& expected) {
    return testing_support::waitUntil([&] { return reports_ == expected; }, std::chrono::seconds(20));
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<DisplaySleepWatch> watch_;
  std::vector<bool> reports_;
};

TEST_F(DisplaySleepOnXvfb, TheScreenSaverGoingOnAndOffIsReportedAsItHappens) {
  screenSaver("activate");
  ASSERT_TRUE(reportsBecome({true}));
  EXPECT_TRUE(watch_->sleeping());
  screenSaver("reset");
  ASSERT_TRUE(reportsBecome({true, false}));
  EXPECT_FALSE(watch_->sleeping());
  // A check finds the state already reported: nothing more.
  watch_->check();
  EXPECT_EQ(reports_, (std::vector<bool>{true, false}));
}

TEST_F(DisplaySleepOnXvfb, ACheckReadsTheStateWithoutWaitingForTheEvent) {
  watch_->check();
  EXPECT_TRUE(reports_.empty());  // awake from the start: nothing to report
  // No event loop runs between the command and the check: the check's own reading finds the saver on.
  screenSaver("activate");
  watch_->check();
  EXPECT_EQ(reports_, std::vector<bool>{true});
  // The event that the check's round trip queued is not a second report.
  screenSaver("reset");
  ASSERT_TRUE(reportsBecome({true, false}));
  watch_->check();
  EXPECT_EQ(reports_, (std::vector<bool>{true, false}));
}

// Xvfb has no DPMS either: with the screen saver switched off there is nothing to watch.
TEST(DisplaySleepWatch, AServerWithNeitherTheScreenSaverNorDpmsIsAnError) {
  const auto server = XvfbServer::start(320, 240, {"-extension", "MIT-SCREEN-SAVER"});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(createDisplaySleepWatch(server->displayName()).error(), PlatformError::extensionMissing);
}

TEST(DisplaySleepWatch, WithoutAServerIsAnError) {
  EXPECT_EQ(createDisplaySleepWatch(":99999").error(), PlatformError::noDisplayServer);
}

}  // namespace
}  // namespace varnex::platform
