// Display sleep on a private Xvfb through the controller: the availability model watches the X
// server's screen saver, the controller marks the displays asleep and awake, and a viewer's input wakes
// sleeping displays through the server at most once every 5 s of the stepped clock, and does nothing
// while they are awake. Xvfb has no display power management: the screen saver alone tells.

// gtest before Xlib: Xlib defines None, which gtest uses as a name.
#include "app/delegate_fixture.h"

#include "app/host_availability_model.h"
#include "platform/display_sleep_watch.h"
#include "platform/linux/availability_backends.h"
#include "support/event_loop.h"
#include "support/run_command.h"
#include "support/stepped_clock.h"
#include "support/xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <chrono>

namespace varnex::app {
namespace {

using testing::FakeDisplayCatalogue;
using testing::FakeLiveSession;

class DisplaySleepOnXvfb : public testing::DelegateFixture {
 protected:
  void SetUp() override {
    DelegateFixture::SetUp();
    server_ = testing_support::XvfbServer::start(640, 480);
    ASSERT_NE(server_, nullptr);
    observer_ = XOpenDisplay(server_->displayName().c_str());
    ASSERT_NE(observer_, nullptr);
    catalogue_ = own(std::make_unique<FakeDisplayCatalogue>(), services_.displays);
    services_.timers = clock_;
    settings_->setValue(QLatin1String(HostAvailabilityModel::kWakeDisplayKey), true);
    services_.makeAvailability =
        [this](std::shared_ptr<QSettings> settings) -> std::unique_ptr<HostAvailability> {
      AvailabilityServices desktop;
      if (auto wake = platform::createX11DisplayWake(server_->displayName()))
        desktop.displayWake = std::move(*wake);
      if (auto watch = platform::createDisplaySleepWatch(server_->displayName()))
        desktop.displaySleep = std::move(*watch);
      auto model = std::make_unique<HostAvailabilityModel>(std::move(settings), clock_, std::move(desktop));
      model_ = model.get();
      return model;
    };
  }
  void TearDown() override {
    DelegateFixture::TearDown();
    if (observer_ != nullptr) XCloseDisplay(observer_);
  }

  // The session a viewer's input arrives on.
  FakeLiveSession& launchAndStart() {
    launch();
    catalogue_->answerOldest(std::vector<ListedDisplay>{
        {7, "33333333-3333-5333-8333-333333333333", "Desk", 640, 480, true, true}});
    FakeLiveSession* session = startLiveSession();
    EXPECT_NE(session, nullptr);
    return *session;
  }
  // `xset s activate` returns once the server has turned the saver on.
  void saverActivate() {
    ASSERT_EQ(testing_support::runCommand({"xset", "-display", server_->displayName(), "s", "activate"}), 0);
  }
  // Read on a connection of the test's own. The model's wake waits for the server's answer, so a read
  // after it sees its effect.
  bool saverOn() {
    XScreenSaverInfo info{};
    if (XScreenSaverQueryInfo(observer_, DefaultRootWindow(observer_), &info) == 0) return false;
    return info.state == ScreenSaverOn;
  }
  bool modelSees(bool sleeping) {
    return testing_support::waitUntil([&] { return model_->displaysSleeping() == sleeping; },
                                      std::chrono::seconds(20));
  }

  std::shared_ptr<testing_support::SteppedClock> clock_ = std::make_shared<testing_support::SteppedClock>();
  std::unique_ptr<testing_support::XvfbServer> server_;
  Display* observer_ = nullptr;
  FakeDisplayCatalogue* catalogue_ = nullptr;
  HostAvailabilityModel* model_ = nullptr;
};

TEST_F(DisplaySleepOnXvfb, InputWakesSleepingDisplaysAtMostEveryFiveSecondsAndNothingMoreWhileAwake) {
  FakeLiveSession& s = launchAndStart();
  ASSERT_NE(model_, nullptr);
  const session::InputAction pointer = session::PointerAction{0.5, 0.5};

  saverActivate();
  ASSERT_TRUE(modelSees(true));
  s.onInput(pointer);
  EXPECT_FALSE(saverOn());
  ASSERT_TRUE(modelSees(false));

  // Asleep again 4.9 s after that wake: too soon.
  clock_->advance(4.9);
  saverActivate();
  ASSERT_TRUE(modelSees(true));
  s.onInput(pointer);
  EXPECT_TRUE(saverOn());
  // 5 s after the wake: woken.
  clock_->advance(0.1);
  s.onInput(pointer);
  EXPECT_FALSE(saverOn());
  ASSERT_TRUE(modelSees(false));

  // Awake, long after: input declares nothing. Had it woken the displays, a wake at once after the
  // saver comes on again would be too soon.
  clock_->advance(60);
  s.onInput(pointer);
  saverActivate();
  ASSERT_TRUE(modelSees(true));
  s.onInput(pointer);
  EXPECT_FALSE(saverOn());
}

TEST_F(DisplaySleepOnXvfb, AResetByTheUserMarksTheDisplaysAwakeSoInputNoLongerWakesThem) {
  FakeLiveSession& s = launchAndStart();
  ASSERT_NE(model_, nullptr);
  saverActivate();
  ASSERT_TRUE(modelSees(true));
  ASSERT_EQ(testing_support::runCommand({"xset", "-display", server_->displayName(), "s", "reset"}), 0);
  ASSERT_TRUE(modelSees(false));
  // The first wake would be immediate: none happened, so the next sleep is woken at once.
  s.onInput(session::PointerAction{0.5, 0.5});
  saverActivate();
  ASSERT_TRUE(modelSees(true));
  s.onInput(session::PointerAction{0.5, 0.5});
  EXPECT_FALSE(saverOn());
}

}  // namespace
}  // namespace varnex::app
