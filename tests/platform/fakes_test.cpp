/*
 * Checks that the capture and input fakes keep the rules the runtime's tests depend on. The
 * capture fake must hand out strictly rising frame timestamps, count the frames it delivered, and
 * deliver nothing once stopped. The input fake must refuse keys it does not know, and release
 * whatever it still holds in a fixed order.
 */
#include "platform/fake/fake_input_events.h"
#include "platform/fake/fake_screen_capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnex::platform {
namespace {

// The fakes stand in for the desktop in the runtime's tests, so they keep the real rules.
TEST(FakeScreenCapture, KeepsTheTimestampRuleAndForgetsFramesAtStop) {
  FakeScreenCapture capture;
  std::vector<std::int64_t> stamps;
  ASSERT_TRUE(capture
                  .start(
                      {{0, 0}, {2, 1}}, {},
                      [&](const CapturedFrame& f) { stamps.push_back(f.timestampNanoseconds); }, nullptr)
                  .has_value());
  capture.simulateFrame(std::vector<std::uint8_t>(8, 0), {2, 1}, 500);
  // 400 is below the last stamp of 500, so the frame is stamped 501, and the resend that follows
  // gets 502.
  capture.simulateFrame(std::vector<std::uint8_t>(8, 0), {2, 1}, 400);  // the desktop's time went back
  capture.resendLatestFrame();
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{500, 501, 502}));
  EXPECT_EQ(capture.capturedFrameCount(), 3u);
  // After stop the count drops to zero, and later frames and resends reach no callback, so the
  // stamps stay at three.
  capture.stop();
  EXPECT_EQ(capture.capturedFrameCount(), 0u);
  capture.simulateFrame(std::vector<std::uint8_t>(8, 0), {2, 1}, 900);
  capture.resendLatestFrame();
  EXPECT_EQ(stamps.size(), 3u);
}

TEST(FakeInputEvents, RefusesUnknownKeysAndReleasesWhatIsHeld) {
  FakeInputEvents input;
  EXPECT_EQ(input.key("Numpad1", true).error(), PlatformError::unsupportedKey);
  ASSERT_TRUE(input.key("ControlLeft", true).has_value());
  ASSERT_TRUE(input.button(PointerButton::primary, true).has_value());
  // Clearing the log first leaves only what releaseAll posts: a scroll end, then held keys, then
  // held buttons.
  input.events.clear();
  input.releaseAll();
  EXPECT_TRUE(input.heldKeys.empty());
  EXPECT_TRUE(input.heldButtons.empty());
  const std::vector<FakeInputEvents::Event> expected{FakeInputEvents::ScrollEnded{},
                                                     FakeInputEvents::Key{"ControlLeft", false},
                                                     FakeInputEvents::Button{PointerButton::primary, false}};
  EXPECT_EQ(input.events, expected);
}

}  // namespace
}  // namespace varnex::platform
