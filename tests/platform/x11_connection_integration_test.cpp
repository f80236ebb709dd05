// gtest before Xlib: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include "platform/linux/x11_connection.h"
#include "support/xvfb_server.h"

#include <X11/Xlib.h>

namespace varnex::platform::linux_x11 {
namespace {

using testing_support::XvfbServer;

class ConnectionOnXvfb : public testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start(320, 240);
    ASSERT_NE(server_, nullptr);
    auto connection = X11Connection::open(server_->displayName());
    ASSERT_TRUE(connection.has_value());
    connection_ = std::move(*connection);
    // A window that no longer exists: every request on it raises BadWindow.
    Display* display = connection_->get();
    gone_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(display, gone_);
    ASSERT_EQ(connection_->syncAndTakeError(), 0);
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<X11Connection> connection_;
  Window gone_ = 0;
};

TEST_F(ConnectionOnXvfb, ErrorsOfABatchNameTheFirstAndLastRequestThatFailed) {
  Display* display = connection_->get();
  XNoOp(display);
  const unsigned long first = NextRequest(display);
  XMapWindow(display, gone_);
  XNoOp(display);
  XMapWindow(display, gone_);
  const unsigned long last = NextRequest(display);
  XUnmapWindow(display, gone_);
  XNoOp(display);
  const auto errors = connection_->syncAndTakeErrors();
  EXPECT_EQ(errors.firstCode, BadWindow);
  EXPECT_EQ(errors.firstSerial, first);
  EXPECT_EQ(errors.lastSerial, last);

  // Taken: the next batch starts clean, and one without errors reports none.
  XNoOp(display);
  const auto clean = connection_->syncAndTakeErrors();
  EXPECT_EQ(clean.firstCode, 0);
  EXPECT_EQ(clean.firstSerial, 0u);
  EXPECT_EQ(clean.lastSerial, 0u);
}

TEST_F(ConnectionOnXvfb, OneFailedRequestIsBothFirstAndLast) {
  Display* display = connection_->get();
  XNoOp(display);
  const unsigned long failing = NextRequest(display);
  XMapWindow(display, gone_);
  XNoOp(display);
  const auto errors = connection_->syncAndTakeErrors();
  EXPECT_EQ(errors.firstCode, BadWindow);
  EXPECT_EQ(errors.firstSerial, failing);
  EXPECT_EQ(errors.lastSerial, failing);
  // The code-only form reads the same book.
  XMapWindow(display, gone_);
  EXPECT_EQ(connection_->syncAndTakeError(), BadWindow);
  EXPECT_EQ(connection_->syncAndTakeError(), 0);
}

}  // namespace
}  // namespace varnex::platform::linux_x11
