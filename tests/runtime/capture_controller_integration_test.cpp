// gtest and Qt before Xlib: Xlib defines None, Bool and Status, which they use as names.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "platform/display_server.h"
#include "platform/screen_capture.h"
#include "runtime/capture_controller.h"
#include "support/recording_video_source.h"
#include "support/xvfb_server.h"

// clang-format off
#include "support/x11_test_desktop.h"
// clang-format on

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace varnex::runtime {
namespace {

using namespace std::chrono_literals;
using platform::DisplayInfo;
using platform::PixelRect;
using session::StreamResolution;
using testing_support::RecordingVideoSource;
using testing_support::TestDesktop;
using testing_support::XvfbServer;
using Frame = RecordingVideoSource::Frame;

constexpr std::uint32_t kYellow = 0xFFFF00;  // everywhere but the shared display
constexpr std::uint32_t kGrey = 0x808080;
constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kGreen = 0x00FF00;
constexpr std::uint32_t kBlue = 0x0000FF;

std::int64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "capture-controller-integration-test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

class CaptureControllerOnXvfb : public testing::Test {
 protected:
  void SetUp() override { application(); }

  // A yellow screen with the shared display `shared` (a RandR monitor of its own) painted in quarters:
  // red top left, green top right, blue bottom left, grey bottom right; the controller over the real
  // capture of that server.
  // `pacing`: on change, as the program captures, or on a timer, which takes a frame every interval of an
  // unchanging desktop.
  void startDesktop(platform::PixelSize screen, PixelRect shared,
                    platform::CapturePacing pacing = platform::CapturePacing::onChange) {
    server_ = XvfbServer::start(screen.width, screen.height);
    ASSERT_NE(server_, nullptr);
    desktop_ = std::make_unique<TestDesktop>(server_->displayName());
    ASSERT_NE(desktop_->display(), nullptr);
    desktop_->defineMonitor("SHARED", shared, /*onScreenOutput=*/false, /*primary=*/false);
    desktop_->paint({{0, 0}, screen}, kYellow);
    const auto halfWidth = shared.size.width / 2;
    const auto halfHeight = shared.size.height / 2;
    const auto x = shared.origin.x;
    const auto y = shared.origin.y;
    desktop_->paint({{x, y}, {halfWidth, halfHeight}}, kRed);
    desktop_->paint({{x + halfWidth, y}, {shared.size.width - halfWidth, halfHeight}}, kGreen);
    desktop_->paint({{x, y + halfHeight}, {halfWidth, shared.size.height - halfHeight}}, kBlue);
    desktop_->paint(
        {{x + halfWidth, y + halfHeight}, {shared.size.width - halfWidth, shared.size.height - halfHeight}},
        kGrey);
    // The pointer rests near the bottom-right corner, away from the points the tests read.
    XWarpPointer(desktop_->display(), 0, desktop_->root(), 0, 0, 0, 0, x + shared.size.width - 40,
                 y + shared.size.height - 40);
    XSync(desktop_->display(), False);

    auto displays = platform::createDisplayServer(server_->displayName());
    ASSERT_TRUE(displays.has_value());
    const auto listed = (*displays)->displays();
    ASSERT_TRUE(listed.has_value());
    const auto found = std::ranges::find(*listed, std::string("SHARED"), &DisplayInfo::name);
    ASSERT_NE(found, listed->end());
    display_ = *found;
    ASSERT_EQ(display_.bounds, shared);

    auto capture = platform::createScreenCapture(server_->displayName(), pacing);
    ASSERT_TRUE(capture.has_value());
    controller_ = std::make_unique<CaptureController>(std::move(*capture), source_);
  }

  // The first frame pushed after the `after`-th with the given size.
  std::optional<Frame> frameSized(std::size_t after, int width, int height) {
    return source_->waitForFrame([&](const Frame& f, std::size_t pushed) {
      return pushed > after && f.width == width && f.height == height;
    });
  }

  // Runs the main thread's loop until `done` or a limit.
  template <class Done>
  bool runLoopUntil(Done done, std::chrono::milliseconds limit = 5s) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > limit.count()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<RecordingVideoSource> source_ = std::make_shared<RecordingVideoSource>(/*keepPixels=*/true);
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<TestDesktop> desktop_;
  DisplayInfo display_;
  std::unique_ptr<CaptureController> controller_;
};

// The four quarters at the corners and centres of a frame of the whole display, whatever its scale.
void expectQuarters(const Frame& f) {
  const int w = f.width;
  const int h = f.height;
  const std::pair<int, int> red[] = {{0, 0}, {w / 4, h / 4}, {w / 2 - 2, h / 2 - 2}};
  const std::pair<int, int> green[] = {{w - 1, 0}, {3 * w / 4, h / 4}, {w / 2 + 2, h / 2 - 2}};
  const std::pair<int, int> blue[] = {{0, h - 1}, {w / 4, 3 * h / 4}, {w / 2 - 2, h / 2 + 2}};
  for (auto [x, y] : red) EXPECT_EQ(f.at(x, y), kRed) << x << "," << y;
  for (auto [x, y] : green) EXPECT_EQ(f.at(x, y), kGreen) << x << "," << y;
  for (auto [x, y] : blue) EXPECT_EQ(f.at(x, y), kBlue) << x << "," << y;
  EXPECT_EQ(f.at(w / 2 + 2, h / 2 + 2), kGrey);
  // No pixel of the yellow screen around the display leaks in, along any edge.
  for (int x = 0; x < w; x += 7) EXPECT_NE(f.at(x, 0), kYellow);
  for (int x = 0; x < w; x += 7) EXPECT_NE(f.at(x, h - 1), kYellow);
  for (int y = 0; y < h; y += 7) EXPECT_NE(f.at(0, y), kYellow);
  for (int y = 0; y < h; y += 7) EXPECT_NE(f.at(w - 1, y), kYellow);
}

TEST_F(CaptureControllerOnXvfb, FramesShowTheDisplayAtTheCapturedSizeWithRisingTimestamps) {
  ASSERT_NO_FATAL_FAILURE(startDesktop({2600, 1300}, {{560, 100}, {2000, 1000}}));
  EXPECT_EQ(CaptureController::preferredFrameRate(display_), 60);  // Xvfb reports no refresh rate
  controller_->setCursorVisible(false);
  controller_->reconfigure(120, std::nullopt);  // above 60 fps: held within full HD
  const std::int64_t before = monotonicNow();
  const auto native = CaptureController::nativeResolution(display_);
  ASSERT_TRUE(controller_->start(display_, native.width, native.height).has_value());

  const auto fullHD = frameSized(0, 1920, 960);
  ASSERT_TRUE(fullHD.has_value());
  expectQuarters(*fullHD);
  EXPECT_EQ(source_->outputSizes().front(), (RecordingVideoSource::OutputSize{1920, 960, 0}));

  // A viewer screen of 1280 x 720 at 60 fps: 2000 x 1000 fits as 1280 x 640, whose short side is then
  // raised to 720.
  controller_->reconfigure(60, StreamResolution{1280, 720});
  const auto fitted = frameSized(source_->pushed(), 1440, 720);
  ASSERT_TRUE(fitted.has_value());
  expectQuarters(*fitted);
  // The session's own video size goes to the source; the frames keep the capture's size.
  controller_->setVideoResolution({1920, 960});
  const auto pushedAtResize = source_->pushed();
  ASSERT_TRUE(source_->waitForPushed(pushedAtResize + 2));
  EXPECT_EQ(source_->outputSizes().back().width, 1920);
  EXPECT_EQ(source_->outputSizes().back().height, 960);
  EXPECT_EQ(source_->frames().back().width, 1440);

  // Each frame is counted before it is pushed.
  const auto pushedSoFar = source_->pushed();
  EXPECT_GE(controller_->capturedFrameCount(), pushedSoFar);
  controller_->stop();
  const auto pushedAtStop = source_->pushed();
  EXPECT_EQ(controller_->capturedFrameCount(), 0u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(source_->pushed(), pushedAtStop);
  controller_->stop();

  // Every frame handed over was stamped on CLOCK_MONOTONIC after the start, strictly rising.
  const auto stamps = source_->timestamps();
  ASSERT_EQ(stamps.size(), pushedAtStop);
  EXPECT_GT(stamps.front(), before);
  EXPECT_LT(stamps.back(), monotonicNow());
  EXPECT_TRUE(std::ranges::adjacent_find(stamps, std::greater_equal<>()) == stamps.end());
}

TEST_F(CaptureControllerOnXvfb, CursorShowsExactlyWhenWanted) {
  ASSERT_NO_FATAL_FAILURE(startDesktop({1800, 1000}, {{100, 50}, {1600, 900}}));
  controller_->reconfigure(30, std::nullopt);
  controller_->setCursorVisible(false);
  ASSERT_TRUE(controller_->start(display_, 1600, 900).has_value());
  // The pointer rests at (1560, 860) of the display, over the grey quarter; at 30 fps the frame is the
  // display's own size, so pixels compare exactly.
  const auto notGrey = [](const Frame& f) {
    int count = 0;
    for (int y = 830; y < 890; ++y)
      for (int x = 1530; x < 1590; ++x) count += f.at(x, y) != kGrey ? 1 : 0;
    return count;
  };
  ASSERT_TRUE(source_->waitForPushed(2));
  const auto hidden = source_->frames().back();
  ASSERT_EQ(hidden.width, 1600);
  EXPECT_EQ(notGrey(hidden), 0);

  controller_->setCursorVisible(true);
  const auto shown = source_->waitForFrame([&](const Frame& f, std::size_t) { return notGrey(f) > 0; }, 3s);
  ASSERT_TRUE(shown.has_value()) << "the cursor never appeared";
  expectQuarters(*shown);

  controller_->setCursorVisible(false);
  EXPECT_TRUE(
      source_->waitForFrame([&](const Frame& f, std::size_t) { return notGrey(f) == 0; }, 3s).has_value());
}

TEST_F(CaptureControllerOnXvfb, FramesArePacedToTheWantedRate) {
  // The desktop does not change: on a timer every interval is a frame, which shows the rate.
  ASSERT_NO_FATAL_FAILURE(startDesktop({1400, 800}, {{0, 0}, {1280, 720}}, platform::CapturePacing::timer));
  controller_->setCursorVisible(false);
  // The ceiling is the property: `frames` more frames never come sooner than the rate allows. A loaded
  // machine may starve the capture thread, so the only floor is that frames keep coming.
  const auto framesTake = [&](std::size_t frames) {
    const auto from = source_->pushed();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(source_->waitForPushed(from + frames, 60s)) << "frames stopped coming";
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  controller_->reconfigure(10, std::nullopt);
  ASSERT_TRUE(controller_->start(display_, 1280, 720).has_value());
  ASSERT_TRUE(source_->waitForPushed(2));
  // A frame late by less than an interval keeps its due time (the cadence holds), so when the first one
  // counted was late, the ten after it can span as little as eight intervals; never fewer.
  EXPECT_GE(framesTake(10), 0.75);

  controller_->reconfigure(30, std::nullopt);
  EXPECT_EQ(controller_->desiredFrameRate(), 30);
  ASSERT_TRUE(source_->waitForPushed(source_->pushed() + 1, 60s));  // the new rate is in force
  // The faster ceiling: thirty frames span at least 28 intervals of a thirtieth of a second. How much
  // sooner they come than at 10 a second depends on how starved the capture thread is, so it is not
  // asserted here; the pacing itself is checked on the stepped clock.
  EXPECT_GE(framesTake(30), 0.9);
}

TEST_F(CaptureControllerOnXvfb, ADisplayLeavingTheScreenIsReportedWithTheFailureText) {
  ASSERT_NO_FATAL_FAILURE(startDesktop({1280, 720}, {{640, 100}, {600, 400}}));
  std::vector<QString> reports;
  controller_->onFailure = [&](const QString& reason) { reports.push_back(reason); };
  ASSERT_TRUE(controller_->start(display_, 600, 400).has_value());
  ASSERT_TRUE(source_->waitForPushed(2));
  // The screen shrinks so that the shared display no longer fits on it (the output's CRTC lets go of
  // its full-size mode first).
  Display* d = desktop_->display();
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, desktop_->root());
  ASSERT_GT(resources->ncrtc, 0);
  XRRSetCrtcConfig(d, resources, resources->crtcs[0], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
  XRRFreeScreenResources(resources);
  XRRSetScreenSize(d, desktop_->root(), 800, 720, 200, 180);
  XSync(d, False);
  ASSERT_TRUE(runLoopUntil([&] { return !reports.empty(); }));
  EXPECT_EQ(reports,
            (std::vector<QString>{
                "Screen sharing stopped. Check Screen Recording permission and the selected display."}));
  // The owner's reaction: stop, which ends the old capture for good.
  controller_->stop();
  EXPECT_EQ(controller_->capturedFrameCount(), 0u);
  EXPECT_FALSE(controller_->start(display_, 600, 400).has_value());  // the display is off the screen now
  QCoreApplication::processEvents();
  EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
}  // namespace varnex::runtime
