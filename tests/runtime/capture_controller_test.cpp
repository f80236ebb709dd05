#include "runtime/capture_controller.h"

#include "platform/fake/fake_screen_capture.h"
#include "support/recording_video_source.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <time.h>

#include <memory>
#include <optional>
#include <vector>

namespace varnex::runtime {
namespace {

using platform::CapturedFrame;
using platform::CaptureSettings;
using platform::DisplayInfo;
using platform::FakeScreenCapture;
using platform::PixelSize;
using platform::PlatformError;
using platform::ScreenCapture;
using session::StreamResolution;
using testing_support::RecordingVideoSource;

// Queued jobs (the failure report) need an application object, made before any controller; each test
// runs them by hand.
void ensureApplication() {
  static int argc = 1;
  static char name[] = "capture-controller-test";
  static char* argv[] = {name, nullptr};
  static auto* application = new QCoreApplication(argc, argv);
  (void)application;
}
void runPostedJobs() { QCoreApplication::sendPostedEvents(); }

DisplayInfo display(platform::PixelRect bounds) {
  DisplayInfo d;
  d.id = "b1a9e5f0-0000-5000-8000-000000000001";
  d.name = "DP-1";
  d.bounds = bounds;
  return d;
}

const DisplayInfo kWide = display({{1920, 0}, {2560, 1440}});

std::vector<std::uint8_t> picture(PixelSize size) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(size.width * size.height * 4), 0x40);
}

struct Fixture : testing::Test {
  Fixture() {
    ensureApplication();
    auto owned = std::make_unique<FakeScreenCapture>();
    capture = owned.get();
    controller = std::make_unique<CaptureController>(std::move(owned), source);
  }
  void frame(PixelSize size, std::int64_t measured) { capture->simulateFrame(picture(size), size, measured); }

  std::shared_ptr<RecordingVideoSource> source = std::make_shared<RecordingVideoSource>();
  FakeScreenCapture* capture = nullptr;
  std::unique_ptr<CaptureController> controller;
};

using CaptureControllerStart = Fixture;

TEST_F(CaptureControllerStart, HandsTheCaptureTheDisplayRectangleAndTheWantedConfiguration) {
  // Chosen before the start, as the owner does: nothing reaches a capture that does not run yet.
  controller->reconfigure(120, std::nullopt);
  controller->setCursorVisible(false);
  EXPECT_TRUE(capture->updates.empty());
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  ASSERT_EQ(capture->starts.size(), 1u);
  EXPECT_EQ(capture->starts[0].region, kWide.bounds);
  const CaptureSettings& s = capture->starts[0].settings;
  EXPECT_EQ(s.frameRate, 120);
  EXPECT_FALSE(s.showsCursor);
  EXPECT_EQ(s.outputSize, (PixelSize{1920, 1080}));  // held within full HD above 60 fps
  EXPECT_TRUE(capture->updates.empty());             // the start already carried everything
  EXPECT_EQ(controller->appliedResolution(), (StreamResolution{1920, 1080}));
}

TEST_F(CaptureControllerStart, OddNativeSizeIsMadeEven) {
  ASSERT_TRUE(controller->start(display({{0, 0}, {1367, 769}}), 1367, 769).has_value());
  EXPECT_EQ(capture->starts.at(0).settings.outputSize, (PixelSize{1366, 768}));
}

TEST_F(CaptureControllerStart, FailureIsPassedOnAndLeavesTheControllerStopped) {
  capture->startFailure = PlatformError::displayNotFound;
  const auto result = controller->start(kWide, 2560, 1440);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PlatformError::displayNotFound);
  EXPECT_FALSE(controller->running());
  EXPECT_EQ(controller->appliedResolution(), std::nullopt);
  // A change now is kept for the next start and handed to nothing.
  controller->reconfigure(30, std::nullopt);
  EXPECT_TRUE(capture->updates.empty());
  capture->startFailure.reset();
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  EXPECT_EQ(capture->starts.at(0).settings.frameRate, 30);
}

TEST(CaptureControllerClassLevel, NativeResolutionAndPreferredRateOfADisplay) {
  DisplayInfo d = display({{0, 0}, {1921, 1081}});
  EXPECT_EQ(CaptureController::nativeResolution(d), (StreamResolution{1920, 1080}));
  EXPECT_EQ(CaptureController::preferredFrameRate(d), 60);  // no rate reported
  d.refreshRate = 143.86;
  EXPECT_EQ(CaptureController::preferredFrameRate(d), 120);
}

using CaptureControllerConfiguration = Fixture;

TEST_F(CaptureControllerConfiguration, EachChangeIsOneUpdateAndAnUnchangedWishNone) {
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  controller->reconfigure(0, std::nullopt);  // held to 5
  EXPECT_EQ(controller->desiredFrameRate(), 5);
  ASSERT_EQ(capture->updates.size(), 1u);
  EXPECT_EQ(capture->updates[0].frameRate, 5);
  EXPECT_EQ(capture->updates[0].outputSize, (PixelSize{2560, 1440}));

  controller->reconfigure(4, std::nullopt);  // also 5: nothing to do
  controller->setCursorVisible(true);        // already visible
  EXPECT_EQ(capture->updates.size(), 1u);

  controller->reconfigure(240, StreamResolution{1280, 720});
  ASSERT_EQ(capture->updates.size(), 2u);
  EXPECT_EQ(capture->updates[1].frameRate, 120);
  EXPECT_EQ(capture->updates[1].outputSize, (PixelSize{1280, 720}));
  EXPECT_TRUE(capture->updates[1].showsCursor);

  controller->setCursorVisible(false);
  ASSERT_EQ(capture->updates.size(), 3u);
  EXPECT_EQ(capture->updates[2], (CaptureSettings{120, false, PixelSize{1280, 720}}));
  EXPECT_EQ(controller->appliedResolution(), (StreamResolution{1280, 720}));
}

TEST_F(CaptureControllerConfiguration, ChangesArrivingDuringAnUpdateWaitAndTheLatestFollowsIt) {
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  std::vector<std::size_t> updatesSeenInside;
  int round = 0;
  capture->onUpdate = [&](const CaptureSettings&) {
    updatesSeenInside.push_back(capture->updates.size());
    if (round++ != 0) return;
    // Three changes while the first update is being applied: none may start an update of its own.
    controller->setCursorVisible(false);
    controller->reconfigure(90, std::nullopt);
    controller->reconfigure(120, StreamResolution{1600, 900});
  };
  controller->reconfigure(30, std::nullopt);
  // Exactly one update at a time (each saw only itself), and the second carries the latest wish whole.
  EXPECT_EQ(updatesSeenInside, (std::vector<std::size_t>{1, 2}));
  ASSERT_EQ(capture->updates.size(), 2u);
  EXPECT_EQ(capture->updates[0], (CaptureSettings{30, true, PixelSize{2560, 1440}}));
  EXPECT_EQ(capture->updates[1], (CaptureSettings{120, false, PixelSize{1600, 900}}));
  EXPECT_EQ(controller->appliedResolution(), (StreamResolution{1600, 900}));
  // The applied state is the latest: repeating the wish changes nothing.
  controller->reconfigure(120, StreamResolution{1600, 900});
  controller->setCursorVisible(false);
  EXPECT_EQ(capture->updates.size(), 2u);
}

TEST_F(CaptureControllerConfiguration, AStopDuringAnUpdateEndsTheLoop) {
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  capture->onUpdate = [&](const CaptureSettings&) {
    controller->setCursorVisible(false);
    controller->stop();
  };
  controller->reconfigure(30, std::nullopt);
  EXPECT_EQ(capture->updates.size(), 1u);
  EXPECT_FALSE(controller->running());
  EXPECT_EQ(capture->stops, 1);
}

using CaptureControllerFrames = Fixture;

TEST_F(CaptureControllerFrames, EveryFrameIsCountedAndPushedWithTheOutputSizeSetOnce) {
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  frame({2560, 1440}, 1000);
  frame({2560, 1440}, 2000);
  EXPECT_EQ(controller->capturedFrameCount(), 2u);
  ASSERT_EQ(source->pushed(), 2u);
  EXPECT_EQ(source->outputSizes(), (std::vector<RecordingVideoSource::OutputSize>{{2560, 1440, 0}}));

  controller->setVideoResolution({1280, 720});
  frame({2560, 1440}, 3000);
  frame({2560, 1440}, 4000);
  // 960 x 540 is raised to a 720 short side: the size the source already has, so it is not set again.
  controller->setVideoResolution({960, 540});
  frame({2560, 1440}, 5000);
  EXPECT_EQ(source->outputSizes(),
            (std::vector<RecordingVideoSource::OutputSize>{{2560, 1440, 0}, {1280, 720, 2}}));
  // The picture is handed over at its own size; the source scales it to the size asked for.
  const auto frames = source->frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames.back().width, 2560);
  EXPECT_EQ(frames.back().height, 1440);
}

TEST_F(CaptureControllerFrames, StopResetsTheCounterAndIsIdempotent) {
  controller->stop();  // nothing runs: nothing to stop
  EXPECT_EQ(capture->stops, 0);
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  controller->reconfigure(30, StreamResolution{1920, 1080});
  controller->setCursorVisible(false);
  frame({1920, 1080}, 1000);
  EXPECT_EQ(controller->capturedFrameCount(), 1u);
  controller->stop();
  controller->stop();
  EXPECT_EQ(capture->stops, 1);
  EXPECT_EQ(controller->capturedFrameCount(), 0u);
  EXPECT_FALSE(controller->running());
  EXPECT_EQ(controller->appliedResolution(), std::nullopt);
  frame({1920, 1080}, 2000);  // the capture is gone
  EXPECT_EQ(source->pushed(), 1u);
  // Frame rate, pixel bound and cursor carry over to the next start.
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  EXPECT_EQ(capture->starts.at(1).settings, (CaptureSettings{30, false, PixelSize{1920, 1080}}));
  EXPECT_EQ(controller->capturedFrameCount(), 0u);
}

// A capture whose every start keeps its sink, so that a test can deliver a late frame of an old capture
// or a frame with any timestamp, as a real capture thread could.
struct KeepingCapture final : ScreenCapture {
  std::vector<FrameSink> sinks;
  std::expected<void, PlatformError> start(const platform::PixelRect&, const CaptureSettings&, FrameSink sink,
                                           StopHandler) override {
    sinks.push_back(std::move(sink));
    return {};
  }
  void update(const CaptureSettings&) override {}
  void resendLatestFrame() override {}
  void stop() override {}
  std::uint64_t capturedFrameCount() const override { return 0; }
};

struct RawFrames : testing::Test {
  RawFrames() {
    auto owned = std::make_unique<KeepingCapture>();
    capture = owned.get();
    controller = std::make_unique<CaptureController>(std::move(owned), source);
  }
  void deliver(std::size_t sinkIndex, std::int64_t timestamp) {
    capture->sinks.at(sinkIndex)(CapturedFrame{{1280, 720}, 1280 * 4, pixels, timestamp});
  }
  std::vector<std::int64_t> timestamps() const {
    std::vector<std::int64_t> result;
    for (const auto& f : source->frames()) result.push_back(f.timestampNs);
    return result;
  }
  std::vector<std::uint8_t> pixels = picture({1280, 720});
  std::shared_ptr<RecordingVideoSource> source = std::make_shared<RecordingVideoSource>();
  KeepingCapture* capture = nullptr;
  std::unique_ptr<CaptureController> controller;
};

TEST_F(RawFrames, TimestampsAlwaysRiseEvenWhenTheCaptureRepeatsOrGoesBack) {
  ASSERT_TRUE(controller->start(kWide, 1280, 720).has_value());
  deliver(0, 5'000);
  deliver(0, 4'000);  // earlier
  deliver(0, 4'000);  // repeated
  deliver(0, 9'000);
  deliver(0, 9'001);
  EXPECT_EQ(timestamps(), (std::vector<std::int64_t>{5'000, 5'001, 5'002, 9'000, 9'001}));
  // A new capture whose clock restarted lower still continues above the last frame.
  controller->stop();
  ASSERT_TRUE(controller->start(kWide, 1280, 720).has_value());
  deliver(1, 100);
  EXPECT_EQ(timestamps().back(), 9'002);
}

TEST_F(RawFrames, AFrameWithoutATimestampIsStampedNow) {
  ASSERT_TRUE(controller->start(kWide, 1280, 720).has_value());
  deliver(0, 0);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  ASSERT_EQ(timestamps().size(), 1u);
  EXPECT_GT(timestamps()[0], nowNs - 1'000'000'000);
  EXPECT_LE(timestamps()[0], nowNs);
}

TEST_F(RawFrames, LateFramesOfAStoppedOrReplacedCaptureAreDroppedUncounted) {
  ASSERT_TRUE(controller->start(kWide, 1280, 720).has_value());
  deliver(0, 1'000);
  controller->stop();
  deliver(0, 2'000);  // after the stop
  EXPECT_EQ(controller->capturedFrameCount(), 0u);
  EXPECT_EQ(source->pushed(), 1u);
  ASSERT_TRUE(controller->start(kWide, 1280, 720).has_value());
  ASSERT_TRUE(controller->start(kWide, 1280, 720).has_value());  // replaces the second capture
  deliver(1, 3'000);
  deliver(2, 4'000);
  EXPECT_EQ(controller->capturedFrameCount(), 1u);
  EXPECT_EQ(timestamps(), (std::vector<std::int64_t>{1'000, 4'000}));
}

using CaptureControllerResend = Fixture;

TEST_F(CaptureControllerResend, ResendsOnlyAFrameKeptWhileRefreshIsOn) {
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  frame({2560, 1440}, 1'000);
  controller->resendLatestFrame();  // refresh off: nothing kept
  EXPECT_EQ(capture->resends, 0);

  controller->setFrameRefresh(true);
  controller->resendLatestFrame();  // on, but no frame since
  EXPECT_EQ(capture->resends, 0);
  frame({2560, 1440}, 2'000);
  controller->resendLatestFrame();
  EXPECT_EQ(capture->resends, 1);
  ASSERT_EQ(source->pushed(), 3u);
  const auto frames = source->frames();
  EXPECT_GT(frames[2].timestampNs, frames[1].timestampNs);

  controller->setFrameRefresh(false);
  controller->resendLatestFrame();
  controller->setFrameRefresh(true);  // the frame kept before is gone for good
  controller->resendLatestFrame();
  EXPECT_EQ(capture->resends, 1);
  EXPECT_EQ(source->pushed(), 3u);
}

TEST_F(CaptureControllerResend, NothingIsResentAfterARestart) {
  controller->setFrameRefresh(true);
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  frame({2560, 1440}, 1'000);
  controller->stop();
  controller->resendLatestFrame();
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  controller->resendLatestFrame();  // the new capture has delivered nothing yet
  EXPECT_EQ(capture->resends, 0);
}

using CaptureControllerFailure = Fixture;

TEST_F(CaptureControllerFailure, ACaptureEndingByItselfIsReportedOnceWithTheText) {
  std::vector<QString> reports;
  controller->onFailure = [&](const QString& reason) { reports.push_back(reason); };
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  capture->simulateStop(PlatformError::captureFailed);
  EXPECT_TRUE(reports.empty());  // reported on the main thread's loop, not inside the capture's call
  runPostedJobs();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "Screen sharing stopped. Check Screen Recording permission and the selected display.");
}

TEST_F(CaptureControllerFailure, AReportOfACaptureAlreadyStoppedOrReplacedIsIgnored) {
  int reports = 0;
  controller->onFailure = [&](const QString&) { ++reports; };
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  capture->simulateStop(PlatformError::captureFailed);
  controller->stop();
  runPostedJobs();
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  capture->simulateStop(PlatformError::captureFailed);
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());  // a display switch got there first
  runPostedJobs();
  EXPECT_EQ(reports, 0);
}

TEST_F(CaptureControllerFailure, AReportOutlivingTheControllerDoesNothing) {
  int reports = 0;
  controller->onFailure = [&](const QString&) { ++reports; };
  ASSERT_TRUE(controller->start(kWide, 2560, 1440).has_value());
  capture->simulateStop(PlatformError::captureFailed);
  capture = nullptr;
  controller.reset();
  runPostedJobs();
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace varnex::runtime
