// gtest before Xlib: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include "platform/input_events.h"
#include "platform/pointer_monitor.h"
#include "support/xvfb_server.h"
#include "support/x11_test_desktop.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace varnex::platform {
namespace {

using namespace std::chrono_literals;
using testing_support::RealMouse;
using testing_support::TestDesktop;
using testing_support::XvfbServer;

class Reports {
 public:
  PointerMonitor::Handler handler() {
    return [this](const LocalPointerEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      arrived_.notify_all();
    };
  }
  // The next report not yet taken, or none within the limit.
  std::optional<LocalPointerEvent> next(std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return events_.size() > taken_; })) return std::nullopt;
    return events_[taken_++];
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<LocalPointerEvent> events_;
  std::size_t taken_ = 0;
};

class PointerMonitorOnXvfb : public testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start(800, 600);
    ASSERT_NE(server_, nullptr);
    desktop_ = std::make_unique<TestDesktop>(server_->displayName());
    mouse_ = std::make_unique<RealMouse>(*desktop_);
    ASSERT_TRUE(mouse_->available());
    auto input = createInputEvents(server_->displayName());
    ASSERT_TRUE(input.has_value());
    input_ = std::move(*input);
    auto monitor = createPointerMonitor(server_->displayName());
    ASSERT_TRUE(monitor.has_value());
    monitor_ = std::move(*monitor);
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<TestDesktop> desktop_;
  std::unique_ptr<RealMouse> mouse_;
  std::unique_ptr<InputEvents> input_;
  std::unique_ptr<PointerMonitor> monitor_;
  Reports reports_;
};

// The server delivers events in order, so an injected event that were reported would come before the
// real one that follows it: each step checks that the next report is the real event's kind.
TEST_F(PointerMonitorOnXvfb, ReportsTheRealMouseAndNeverInjectedEvents) {
  ASSERT_TRUE(monitor_->start(reports_.handler()).has_value());
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double startedAt = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;

  ASSERT_TRUE(input_->movePointer({10, 10}).has_value());
  ASSERT_TRUE(input_->movePointer({20, 30}).has_value());
  mouse_->press();
  auto report = reports_.next();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->action, LocalPointerAction::pressed);
  EXPECT_GE(report->uptime, startedAt);

  ASSERT_TRUE(input_->button(PointerButton::primary, true).has_value());
  ASSERT_TRUE(input_->button(PointerButton::primary, false).has_value());
  mouse_->moveTo(300, 200);
  report = reports_.next();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->action, LocalPointerAction::moved);

  ASSERT_TRUE(input_->movePointer({5, 5}).has_value());
  ASSERT_TRUE(input_->scroll(0, 200).has_value());  // wheel steps are no handoff either
  mouse_->press();
  report = reports_.next();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->action, LocalPointerAction::pressed);
}

TEST_F(PointerMonitorOnXvfb, NothingIsReportedAfterStop) {
  ASSERT_TRUE(monitor_->start(reports_.handler()).has_value());
  mouse_->moveTo(100, 100);
  ASSERT_TRUE(reports_.next().has_value());
  monitor_->stop();
  mouse_->moveTo(200, 200);
  mouse_->press();
  EXPECT_FALSE(reports_.next(300ms).has_value());
  // A new start watches again.
  ASSERT_TRUE(monitor_->start(reports_.handler()).has_value());
  mouse_->press();
  const auto report = reports_.next();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->action, LocalPointerAction::pressed);
}

}  // namespace
}  // namespace varnex::platform
