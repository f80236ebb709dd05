// The display wake's requests and error accounting on a private Xvfb. Xvfb has the screen saver and no
// DPMS, so the wake there is the screen saver's reset alone; a copy between drawables of different
// depths is a request the server really refuses with BadMatch, sent before or among the wake's own.

// gtest before Xlib: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include "platform/linux/display_power.h"
#include "platform/linux/x11_connection.h"
#include "support/named_case.h"
#include "support/run_command.h"
#include "support/xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <ostream>

namespace varnex::platform::linux_x11 {
namespace display_wake_on_xvfb {

using testing_support::XvfbServer;

class WakeOnXvfbBase : public testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start(320, 240);
    ASSERT_NE(server_, nullptr);
    auto connection = X11Connection::open(server_->displayName());
    ASSERT_TRUE(connection.has_value());
    connection_ = std::move(*connection);
    auto observer = X11Connection::open(server_->displayName());
    ASSERT_TRUE(observer.has_value());
    observer_ = std::move(*observer);
    Display* display = connection_->get();
    bitmap_ = XCreatePixmap(display, DefaultRootWindow(display), 4, 4, 1);
    ASSERT_EQ(connection_->syncAndTakeError(), 0);
  }

  // A 1-bit pixmap copied onto the 24-bit root window: BadMatch. Not waited for.
  void sendARequestRefusedWithBadMatch() {
    Display* display = connection_->get();
    XCopyArea(display, bitmap_, DefaultRootWindow(display), DefaultGC(display, DefaultScreen(display)), 0, 0,
              4, 4, 0, 0);
  }
  // `xset s activate` returns once the server has turned the saver on.
  void activateScreenSaver() {
    ASSERT_EQ(testing_support::runCommand({"xset", "-display", server_->displayName(), "s", "activate"}), 0);
    ASSERT_TRUE(screenSaverOn());
  }
  // Read on a connection of the test's own, after the wake has waited for the server's answer.
  bool screenSaverOn() {
    Display* display = observer_->get();
    XScreenSaverInfo info{};
    if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), &info) == 0) return false;
    return info.state == ScreenSaverOn;
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<X11Connection> connection_;
  std::unique_ptr<X11Connection> observer_;
  Pixmap bitmap_ = 0;
};

class WakeOnXvfb : public WakeOnXvfbBase {};

TEST_F(WakeOnXvfb, WithoutDpmsTheResetAloneWakesTheScreen) {
  ASSERT_FALSE(queryDpmsCapable(connection_->get()));  // what the rest of the file stands on
  activateScreenSaver();
  EXPECT_TRUE(wakeDisplays(*connection_, false).has_value());
  EXPECT_FALSE(screenSaverOn());
}

TEST_F(WakeOnXvfb, ARefusedRequestBeforeTheWakeDoesNotFailIt) {
  activateScreenSaver();
  sendARequestRefusedWithBadMatch();
  EXPECT_TRUE(wakeDisplays(*connection_, false).has_value());
  EXPECT_FALSE(screenSaverOn());
  // The refusal was taken with the wake's errors, not left for a later batch.
  EXPECT_EQ(connection_->syncAndTakeError(), 0);
}

// Where the refused request falls against the serial the wake starts from.
struct RefusalCase {
  const char* name;
  bool before;  // sent just before the wake's first request
  bool among;   // sent between the wake's requests
  bool failed;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

const RefusalCase kRefusalCases[] = {
    {"BeforeTheWake", true, false, false},
    {"AmongTheWakesRequests", false, true, true},
    {"BeforeAndAmong", true, true, true},
    {"Neither", false, false, false},
};

class WakeRefusalOnXvfb : public WakeOnXvfbBase, public testing::WithParamInterface<RefusalCase> {};

TEST_P(WakeRefusalOnXvfb, CountsOnlyTheWakesOwnRequests) {
  const RefusalCase& c = GetParam();
  Display* display = connection_->get();
  if (c.before) sendARequestRefusedWithBadMatch();
  const unsigned long firstWakeSerial = NextRequest(display);
  XResetScreenSaver(display);
  if (c.among) sendARequestRefusedWithBadMatch();
  XResetScreenSaver(display);
  const X11Connection::Errors errors = connection_->syncAndTakeErrors();
  EXPECT_EQ(errors.firstCode, c.before || c.among ? BadMatch : 0);
  EXPECT_EQ(wakeFailed(errors, firstWakeSerial), c.failed);
}

INSTANTIATE_TEST_SUITE_P(Table, WakeRefusalOnXvfb, testing::ValuesIn(kRefusalCases),
                         testing_support::NamedCase{});

}  // namespace display_wake_on_xvfb
}  // namespace varnex::platform::linux_x11
