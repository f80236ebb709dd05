// gtest before Xlib: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include "platform/screen_capture.h"
#include "support/stepped_clock.h"
#include "support/x11_test_desktop.h"
#include "support/x_protocol_relay.h"
#include "support/xvfb_server.h"

#include <X11/extensions/damagewire.h>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnex::platform {
namespace {

using namespace std::chrono_literals;
using testing_support::SteppedClock;
using testing_support::TestDesktop;
using testing_support::XProtocolRelay;
using testing_support::XvfbServer;

constexpr PixelRect kLeft{{0, 0}, {640, 720}};
constexpr PixelRect kRight{{640, 100}, {600, 400}};  // the display under capture
constexpr unsigned long kRed = 0xFF0000;
constexpr unsigned long kGreen = 0x00FF00;
constexpr unsigned long kBlue = 0x0000FF;

std::int64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

CaptureSettings settings(int frameRate, bool showsCursor,
                         std::optional<PixelSize> outputSize = std::nullopt) {
  CaptureSettings s;
  s.frameRate = frameRate;
  s.showsCursor = showsCursor;
  s.outputSize = outputSize;
  return s;
}

struct Frame {
  PixelSize size;
  std::vector<std::uint8_t> pixels;  // packed rows
  std::int64_t timestamp = 0;
  [[nodiscard]] std::uint32_t at(int x, int y) const {
    const auto* p = &pixels[static_cast<std::size_t>((y * size.width + x) * 4)];
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
  }
};

// The sink of a capture: keeps a copy of every frame, as the video source would take it.
class Collector {
 public:
  ScreenCapture::FrameSink sink() {
    return [this](const CapturedFrame& f) {
      Frame copy{f.size, {}, f.timestampNanoseconds};
      copy.pixels.reserve(static_cast<std::size_t>(f.size.width * f.size.height * 4));
      for (int y = 0; y < f.size.height; ++y) {
        const auto row = f.pixels.subspan(static_cast<std::size_t>(y * f.stride),
                                          static_cast<std::size_t>(f.size.width * 4));
        copy.pixels.insert(copy.pixels.end(), row.begin(), row.end());
      }
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(copy));
      arrived_.notify_all();
    };
  }
  // Waits until `count` frames in all have arrived; false after `limit`.
  bool waitFor(std::size_t count, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
  }
  std::vector<Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Frame> frames_;
};

class CaptureOnXvfb : public testing::Test {
 protected:
  void startServer(std::vector<std::string> extra = {}) {
    extra.push_back("-br");  // a black root instead of the grey weave
    server_ = XvfbServer::start(1280, 720, extra);
    ASSERT_NE(server_, nullptr);
    desktop_ = std::make_unique<TestDesktop>(server_->displayName());
    ASSERT_NE(desktop_->display(), nullptr);
    desktop_->defineMonitor("LEFT", kLeft, true, true);
    desktop_->defineMonitor("RIGHT", kRight, false, false);
    // Pointer parked on the left display, away from everything painted.
    XWarpPointer(desktop_->display(), 0, desktop_->root(), 0, 0, 0, 0, 10, 10);
    desktop_->paint({{700, 150}, {100, 80}}, kRed);
    desktop_->paint({{1100, 400}, {139, 99}}, kGreen);  // ends on the display's last pixel (1238, 498)...
    desktop_->paint({{1238, 498}, {2, 2}}, kGreen);     // ...and this one covers (1239, 499) too
    desktop_->paint({{600, 120}, {80, 60}}, kBlue);     // straddles both displays
    // These cases take a frame every interval, changed or not: the timer pacing that serves where the
    // server cannot report changes. Capture on change has its own cases below.
    auto capture = createScreenCapture(server_->displayName(), CapturePacing::timer);
    ASSERT_TRUE(capture.has_value());
    capture_ = std::move(*capture);
  }

  void TearDown() override {
    if (capture_) capture_->stop();
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<TestDesktop> desktop_;
  std::unique_ptr<ScreenCapture> capture_;
  Collector collector_;
};

void expectPaintedColours(const Frame& frame) {
  ASSERT_EQ(frame.size, (PixelSize{600, 400}));
  // Display-relative positions: the display starts at (640, 100) of the screen.
  EXPECT_EQ(frame.at(60, 50), kRed);    // the red window's first pixel
  EXPECT_EQ(frame.at(159, 129), kRed);  // and its last
  EXPECT_EQ(frame.at(160, 130), 0u);    // just outside it
  EXPECT_EQ(frame.at(599, 399), kGreen);
  EXPECT_EQ(frame.at(460, 300), kGreen);
  EXPECT_EQ(frame.at(0, 20), kBlue);  // the straddling window's part on this display
  EXPECT_EQ(frame.at(39, 79), kBlue);
  EXPECT_EQ(frame.at(40, 79), 0u);
  EXPECT_EQ(frame.at(0, 0), 0u);
  EXPECT_EQ(frame.at(300, 350), 0u);
}

TEST_F(CaptureOnXvfb, FramesShowThePaintedColoursAtTheirPixelsWithRisingTimestamps) {
  startServer();
  const std::int64_t before = monotonicNow();
  ASSERT_TRUE(capture_->start(kRight, settings(30, false), collector_.sink(), nullptr).has_value());
  // Pacing is measured on the stepped clock elsewhere; here the real clock only bounds it from above:
  // a loaded machine delivers fewer frames, never more than 30 a second (plus the first and one due).
  ASSERT_TRUE(collector_.waitFor(6, 60s));
  const auto frames = collector_.frames();
  const std::int64_t after = monotonicNow();
  EXPECT_LE(static_cast<double>(frames.size()), static_cast<double>(after - before) / 1e9 * 30 + 2);
  expectPaintedColours(frames.back());
  std::int64_t previous = 0;
  for (const auto& f : frames) {
    EXPECT_GT(f.timestamp, previous);
    EXPECT_GE(f.timestamp, before);
    EXPECT_LE(f.timestamp, after);
    previous = f.timestamp;
  }
  EXPECT_GE(capture_->capturedFrameCount(), frames.size());
  capture_->stop();
  EXPECT_EQ(capture_->capturedFrameCount(), 0u);
  const auto stoppedAt = collector_.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(collector_.count(), stoppedAt);  // nothing after stop returned
}

TEST_F(CaptureOnXvfb, WithoutSharedMemoryTheOrdinaryImageRequestServes) {
  startServer({"-extension", "MIT-SHM"});
  ASSERT_TRUE(capture_->start(kRight, settings(60, false), collector_.sink(), nullptr).has_value());
  ASSERT_TRUE(collector_.waitFor(3));
  expectPaintedColours(collector_.frames()[2]);
}

TEST_F(CaptureOnXvfb, OutputSizeScalesTheFramesAndAnUpdateTakesEffect) {
  startServer();
  ASSERT_TRUE(capture_->start(kRight, settings(60, false, PixelSize{300, 200}), collector_.sink(), nullptr)
                  .has_value());
  ASSERT_TRUE(collector_.waitFor(1));
  const Frame half = collector_.frames()[0];
  ASSERT_EQ(half.size, (PixelSize{300, 200}));
  EXPECT_EQ(half.at(55, 45), kRed);  // the red window's middle, halved
  EXPECT_EQ(half.at(299, 199), kGreen);
  EXPECT_EQ(half.at(150, 175), 0u);
  capture_->update(settings(60, false));  // back to the display's own size
  ASSERT_TRUE(collector_.waitFor(collector_.count() + 3));
  expectPaintedColours(collector_.frames().back());
}

TEST_F(CaptureOnXvfb, CursorIsDrawnOnlyWhenAsked) {
  startServer();
  // Pointer over the middle of the red window.
  XWarpPointer(desktop_->display(), 0, desktop_->root(), 0, 0, 0, 0, 750, 190);
  XSync(desktop_->display(), False);
  const auto nonRedNearPointer = [](const Frame& f) {
    int count = 0;
    for (int y = 60; y < 120; ++y) {
      for (int x = 80; x < 150; ++x) count += f.at(x, y) != kRed ? 1 : 0;
    }
    return count;
  };
  ASSERT_TRUE(capture_->start(kRight, settings(60, false), collector_.sink(), nullptr).has_value());
  ASSERT_TRUE(collector_.waitFor(2));
  EXPECT_EQ(nonRedNearPointer(collector_.frames().back()), 0);
  capture_->update(settings(60, true));
  ASSERT_TRUE(collector_.waitFor(collector_.count() + 3));
  EXPECT_GT(nonRedNearPointer(collector_.frames().back()), 10);
  EXPECT_EQ(collector_.frames().back().at(60, 50), kRed);  // away from the cursor the window shows
}

TEST_F(CaptureOnXvfb, ResendDeliversTheLastFrameAtOnceWithALaterTimestamp) {
  startServer();
  ASSERT_TRUE(capture_->start(kRight, settings(1, false), collector_.sink(), nullptr).has_value());
  ASSERT_TRUE(collector_.waitFor(1));
  const auto first = collector_.frames()[0];
  const auto asked = std::chrono::steady_clock::now();
  capture_->resendLatestFrame();
  ASSERT_TRUE(collector_.waitFor(2, 500ms));  // long before the next frame at 1 fps
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  const auto again = collector_.frames()[1];
  EXPECT_GT(again.timestamp, first.timestamp);
  EXPECT_EQ(again.pixels, first.pixels);
}

TEST_F(CaptureOnXvfb, CaptureEndsAndReportsOnceTheRegionLeavesTheScreen) {
  startServer();
  // Shared with the capture thread, which may still report after a failed assertion has ended the body.
  struct Stops {
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<PlatformError> seen;
  };
  const auto shared = std::make_shared<Stops>();
  std::mutex& mutex = shared->mutex;
  std::condition_variable& reported = shared->reported;
  std::vector<PlatformError>& stops = shared->seen;
  ASSERT_TRUE(capture_
                  ->start(kRight, settings(60, false), collector_.sink(),
                          [this, shared](PlatformError e) {
                            capture_->stop();  // the owner's natural reaction, on the capture thread
                            std::lock_guard lock(shared->mutex);
                            shared->seen.push_back(e);
                            shared->reported.notify_all();
                          })
                  .has_value());
  ASSERT_TRUE(collector_.waitFor(2));
  // The screen shrinks so that the captured display no longer fits on it.
  // (The output's CRTC must let go of its full-size mode first.)
  Display* d = desktop_->display();
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, desktop_->root());
  ASSERT_GT(resources->ncrtc, 0);
  XRRSetCrtcConfig(d, resources, resources->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
  XRRFreeScreenResources(resources);
  XRRSetScreenSize(d, desktop_->root(), 800, 720, 200, 180);
  XSync(desktop_->display(), False);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(reported.wait_for(lock, 3s, [&] { return !stops.empty(); }));
  }
  const auto framesAtStop = collector_.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(collector_.count(), framesAtStop);
  std::lock_guard lock(mutex);
  EXPECT_EQ(stops, (std::vector<PlatformError>{PlatformError::captureFailed}));
}

TEST_F(CaptureOnXvfb, RegionOutsideTheScreenIsRefused) {
  startServer();
  const auto started = capture_->start({{1000, 100}, {600, 400}}, settings(30, true), collector_.sink(),
                                       nullptr);  // runs past x 1280
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), PlatformError::displayNotFound);
  EXPECT_EQ(collector_.count(), 0u);
}

// Capture on change, on the stepped clock: the capture thread sleeps on it, and each step returns once
// the thread has looked at the server and gone back to sleep, so what a step caused is there to check.
class ChangeCaptureOnXvfb : public testing::Test {
 protected:
  static constexpr std::uint64_t kMillisecond = 1'000'000;

  // What the server runs with besides a black root.
  [[nodiscard]] virtual std::vector<std::string> serverArguments() const { return {"-br"}; }

  void SetUp() override {
    server_ = XvfbServer::start(1280, 720, serverArguments());
    ASSERT_NE(server_, nullptr);
    desktop_ = std::make_unique<TestDesktop>(server_->displayName());
    ASSERT_NE(desktop_->display(), nullptr);
    XWarpPointer(desktop_->display(), 0, desktop_->root(), 0, 0, 0, 0, 10, 10);
    spot_ = desktop_->paint({{700, 150}, {100, 80}}, kRed);      // inside kRight
    elsewhere_ = desktop_->paint({{100, 100}, {50, 50}}, kRed);  // outside it
    auto capture = createScreenCapture(server_->displayName(), CapturePacing::onChange, clock_);
    ASSERT_TRUE(capture.has_value());
    capture_ = std::move(*capture);
  }
  void TearDown() override {
    clock_->releaseSleepers();
    if (capture_) capture_->stop();
  }

  // Repaints a window in one colour, as an application redraws.
  void repaint(Window window, unsigned long rgb) {
    XSetWindowBackground(desktop_->display(), window, rgb);
    XClearWindow(desktop_->display(), window);
    XSync(desktop_->display(), False);
  }
  // Steps the clock `total` in steps of `step`, stopping early once `until` holds; whether it held.
  bool stepUntil(std::uint64_t total, std::uint64_t step, const std::function<bool()>& until) {
    for (std::uint64_t moved = 0; moved < total; moved += step) {
      if (!clock_->advanceSleeperBy(step)) return false;
      if (until()) return true;
    }
    return until();
  }
  [[nodiscard]] std::uint64_t now() const { return clock_->uptimeNanoseconds(); }

  std::shared_ptr<SteppedClock> clock_ = std::make_shared<SteppedClock>();
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<TestDesktop> desktop_;
  std::unique_ptr<ScreenCapture> capture_;
  Window spot_ = 0;
  Window elsewhere_ = 0;
  Collector collector_;
};

TEST_F(ChangeCaptureOnXvfb, AChangeIsTakenWithinAnIntervalAndAnUnchangedScreenOnlyRepeatsWhenIdle) {
  constexpr std::uint64_t kInterval = 1'000'000'000 / 60;
  constexpr auto kIdle = static_cast<std::uint64_t>(ScreenCapture::kIdleRepeatSeconds * 1e9);
  ASSERT_TRUE(capture_->start(kRight, settings(60, false), collector_.sink(), nullptr).has_value());
  ASSERT_TRUE(collector_.waitFor(1));  // the first picture at once
  const std::uint64_t started = now();
  ASSERT_TRUE(clock_->waitForSleeper());

  // Nothing changes for most of the idle period, and a change outside the display does not count.
  repaint(elsewhere_, kBlue);
  ASSERT_FALSE(stepUntil(kIdle / 2, kMillisecond, [&] { return collector_.count() > 1; }));

  // A change on the display is taken within one frame interval.
  repaint(spot_, kGreen);
  const std::uint64_t paintedAt = now();
  ASSERT_TRUE(stepUntil(kInterval, kMillisecond, [&] { return collector_.count() == 2; }));
  Frame changed = collector_.frames().back();
  EXPECT_EQ(changed.at(100, 100), kGreen);
  EXPECT_LE(static_cast<std::uint64_t>(changed.timestamp) - paintedAt, kInterval);

  // Then nothing until the idle repeat, which hands out the same picture with a later timestamp.
  ASSERT_FALSE(
      stepUntil(kIdle - 10 * kMillisecond, 10 * kMillisecond, [&] { return collector_.count() > 2; }));
  ASSERT_TRUE(stepUntil(20 * kMillisecond, kMillisecond, [&] { return collector_.count() == 3; }));
  const std::vector<Frame> frames = collector_.frames();
  EXPECT_EQ(frames[2].pixels, changed.pixels);
  EXPECT_GE(static_cast<std::uint64_t>(frames[2].timestamp) - static_cast<std::uint64_t>(changed.timestamp),
            kIdle);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
  EXPECT_GE(static_cast<std::uint64_t>(frames[0].timestamp), started - kMillisecond);
}

// A desktop changing at the frame rate, each frame taking a third of an interval of the capture's time
// after its grab (here in the sink, as a slow consumer would): every change gets a frame of its own,
// taken as soon as it is due. Counting the next slot from when a frame was done instead would put each
// grab a third of an interval later than the one before, until two changes fell into one frame.
TEST_F(ChangeCaptureOnXvfb, ChangesAtTheFrameRateAreEachTakenAtOnceThoughEachFrameTakesTime) {
  constexpr std::uint64_t kInterval = 1'000'000'000 / 60;
  // By value: the capture runs on until TearDown stops it, after the body's locals are gone.
  const auto slowSink = [this, collect = collector_.sink()](const CapturedFrame& frame) {
    collect(frame);
    clock_->advance(static_cast<double>(kInterval / 3) / 1e9);
  };
  ASSERT_TRUE(capture_->start(kRight, settings(60, false), slowSink, nullptr).has_value());
  ASSERT_TRUE(collector_.waitFor(1));
  ASSERT_TRUE(clock_->waitForSleeper());
  const auto firstAt = static_cast<std::uint64_t>(collector_.frames()[0].timestamp);
  constexpr int kChanges = 30;
  for (int k = 1; k <= kChanges; ++k) {
    const std::uint64_t changeAt = firstAt + static_cast<std::uint64_t>(k) * kInterval;
    ASSERT_LT(now(), changeAt) << "change " << k;
    repaint(spot_, k % 2 == 0 ? kGreen : kBlue);
    ASSERT_TRUE(clock_->advanceSleeperTo(changeAt));
    // The server reports the damage in its own time: a step or two may pass before the capture sees it.
    ASSERT_TRUE(stepUntil(kInterval / 3, kMillisecond,
                          [&] { return collector_.count() == static_cast<std::size_t>(k) + 1; }))
        << "change " << k;
    const Frame frame = collector_.frames().back();
    EXPECT_EQ(frame.at(100, 100), k % 2 == 0 ? kGreen : kBlue) << "change " << k;
    EXPECT_GE(static_cast<std::uint64_t>(frame.timestamp), changeAt);
    EXPECT_LE(static_cast<std::uint64_t>(frame.timestamp) - changeAt, 2 * kMillisecond) << "change " << k;
  }
  EXPECT_EQ(collector_.count(), static_cast<std::size_t>(kChanges) + 1);
}

TEST_F(ChangeCaptureOnXvfb, AFloodOfChangesIsHeldToTheFrameRate) {
  constexpr int kRate = 30;
  constexpr std::uint64_t kInterval = 1'000'000'000 / kRate;
  ASSERT_TRUE(capture_->start(kRight, settings(kRate, false), collector_.sink(), nullptr).has_value());
  ASSERT_TRUE(collector_.waitFor(1));
  ASSERT_TRUE(clock_->waitForSleeper());

  // A change every millisecond for one second.
  constexpr int kSteps = 1000;
  for (int step = 0; step < kSteps; ++step) {
    repaint(spot_, step % 2 == 0 ? kGreen : kBlue);
    ASSERT_TRUE(clock_->advanceSleeperBy(kMillisecond));
  }
  const std::vector<Frame> frames = collector_.frames();
  // The first frame, then as many as the rate allows in that second, plus the one it lets go early.
  EXPECT_LE(frames.size(), static_cast<std::size_t>(kRate + 2));
  EXPECT_GE(frames.size(), static_cast<std::size_t>(kRate - 3));
  // Frames may go up to an interval early (a change is taken at once after a quiet spell or a stall, as
  // a change made during a read must be), never more than that over any run: frames i to j span at least
  // j - i - 1 intervals, give or take the wake-up's millisecond.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
    }
    for (std::size_t j = i + 2; j < frames.size(); ++j) {
      ASSERT_GE(frames[j].timestamp - frames[i].timestamp,
                static_cast<std::int64_t>((j - i - 1) * kInterval - kMillisecond))
          << "frames " << i << " to " << j;
    }
  }
}

TEST_F(ChangeCaptureOnXvfb, APointerMoveOverTheDisplayIsTakenWhenTheCursorIsShown) {
  constexpr std::uint64_t kInterval = 1'000'000'000 / 60;
  ASSERT_TRUE(capture_->start(kRight, settings(60, true), collector_.sink(), nullptr).has_value());
  ASSERT_TRUE(collector_.waitFor(1));
  ASSERT_TRUE(clock_->waitForSleeper());
  ASSERT_FALSE(stepUntil(100 * kMillisecond, kMillisecond, [&] { return collector_.count() > 1; }));

  // The pointer moves onto the red window: no window is damaged, yet the picture must show it.
  XWarpPointer(desktop_->display(), 0, desktop_->root(), 0, 0, 0, 0, 750, 190);
  XSync(desktop_->display(), False);
  ASSERT_TRUE(stepUntil(2 * kInterval, kMillisecond, [&] { return collector_.count() == 2; }));
  const Frame moved = collector_.frames().back();
  int cursorPixels = 0;
  for (int y = 60; y < 120; ++y) {
    for (int x = 80; x < 150; ++x) cursorPixels += moved.at(x, y) != kRed ? 1 : 0;
  }
  EXPECT_GT(cursorPixels, 10);
  EXPECT_EQ(collector_.frames().front().at(110, 90), kRed);  // before the move, no cursor there
}

// The pixels of `after` that differ from `before`, as the smallest rectangle holding them (empty when
// none differ).
PixelRect changedBetween(const Frame& before, const Frame& after) {
  int left = after.size.width, top = after.size.height, right = -1, bottom = -1;
  for (int y = 0; y < after.size.height; ++y) {
    for (int x = 0; x < after.size.width; ++x) {
      if (before.at(x, y) == after.at(x, y)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return {};
  return {{left, top}, {right - left + 1, bottom - top + 1}};
}

// Small changes are read alone into the kept picture: each frame must differ from the one before
// exactly where the window changed, earlier changes must stay, and the timestamps must keep rising.
void expectPartialChangesLandInPlace(TestDesktop& desktop, ScreenCapture& capture, Collector& collector,
                                     SteppedClock& clock, Window spot) {
  constexpr std::uint64_t kInterval = 1'000'000'000 / 60;
  constexpr std::uint64_t kMillisecond = 1'000'000;
  // Something on the display besides the red window, so that a misplaced read shows.
  const Window other = desktop.paint({{1000, 300}, {120, 90}}, kBlue);
  desktop.paint({{660, 400}, {300, 60}}, 0x808080);
  ASSERT_TRUE(capture.start(kRight, settings(60, false), collector.sink(), nullptr).has_value());
  ASSERT_TRUE(collector.waitFor(1));
  ASSERT_TRUE(clock.waitForSleeper());
  // The server reports the damage in its own time: past two intervals each step also gives it a
  // few milliseconds of real time. The stepped time stays below the idle repeat, so no repeat is counted.
  const auto step = [&](std::size_t frames) {
    for (std::uint64_t moved = 0; moved < 900 * kMillisecond; moved += kMillisecond) {
      if (!clock.advanceSleeperBy(kMillisecond)) return false;
      if (collector.count() >= frames) return true;
      if (moved > 2 * kInterval) poll(nullptr, 0, 10);
    }
    return collector.count() >= frames;
  };

  const auto recolour = [&](Window window, unsigned long rgb) {
    XSetWindowBackground(desktop.display(), window, rgb);
    XClearWindow(desktop.display(), window);
    XSync(desktop.display(), False);
  };
  recolour(spot, kGreen);  // the red window at (700, 150), 100 x 80: (60, 50) on the display
  ASSERT_TRUE(step(2));
  recolour(other, kRed);  // at (1000, 300), 120 x 90: (360, 200) on the display
  ASSERT_TRUE(step(3));
  const std::vector<Frame> frames = collector.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(changedBetween(frames[0], frames[1]), (PixelRect{{60, 50}, {100, 80}}));
  EXPECT_EQ(changedBetween(frames[1], frames[2]), (PixelRect{{360, 200}, {120, 90}}));
  EXPECT_EQ(frames[2].at(60, 50), kGreen);
  EXPECT_EQ(frames[2].at(159, 129), kGreen);
  EXPECT_EQ(frames[2].at(360, 200), kRed);
  EXPECT_EQ(frames[2].at(479, 289), kRed);
  EXPECT_EQ(frames[2].at(20, 300), 0x808080u);
  EXPECT_EQ(frames[2].at(0, 0), 0u);
  EXPECT_GT(frames[1].timestamp, frames[0].timestamp);
  EXPECT_GT(frames[2].timestamp, frames[1].timestamp);
}

TEST_F(ChangeCaptureOnXvfb, SmallChangesUpdateExactlyTheirPartOfTheKeptPicture) {
  expectPartialChangesLandInPlace(*desktop_, *capture_, collector_, *clock_, spot_);
}

// The same where the server offers no shared memory: the parts come through the ordinary request.
class ChangeCaptureWithoutSharedMemoryOnXvfb : public ChangeCaptureOnXvfb {
 protected:
  [[nodiscard]] std::vector<std::string> serverArguments() const override {
    return {"-br", "-extension", "MIT-SHM"};
  }
};

TEST_F(ChangeCaptureWithoutSharedMemoryOnXvfb, SmallChangesUpdateExactlyTheirPartOfTheKeptPicture) {
  expectPartialChangesLandInPlace(*desktop_, *capture_, collector_, *clock_, spot_);
}

// The cursor is drawn into the kept picture: once it moves on, the pixels it covered must come back
// from the screen, not stay as a trail.
TEST_F(ChangeCaptureOnXvfb, TheCursorLeavesNoTrailWhenItMovesOn) {
  constexpr std::uint64_t kInterval = 1'000'000'000 / 60;
  XWarpPointer(desktop_->display(), 0, desktop_->root(), 0, 0, 0, 0, 750, 190);  // over the red window
  XSync(desktop_->display(), False);
  ASSERT_TRUE(capture_->start(kRight, settings(60, true), collector_.sink(), nullptr).has_value());
  ASSERT_TRUE(collector_.waitFor(1));
  ASSERT_TRUE(clock_->waitForSleeper());
  const auto notRed = [](const Frame& frame, PixelRect area) {
    int count = 0;
    for (int y = area.origin.y; y < area.origin.y + area.size.height; ++y) {
      for (int x = area.origin.x; x < area.origin.x + area.size.width; ++x) count += frame.at(x, y) != kRed;
    }
    return count;
  };
  constexpr PixelRect kRedOnDisplay{{60, 50}, {100, 80}};
  ASSERT_GT(notRed(collector_.frames().front(), kRedOnDisplay), 10);  // the cursor over the window

  // Onto the black part of the display, far from the window.
  XWarpPointer(desktop_->display(), 0, desktop_->root(), 0, 0, 0, 0, 1100, 250);
  XSync(desktop_->display(), False);
  ASSERT_TRUE(stepUntil(2 * kInterval, kMillisecond, [&] { return collector_.count() == 2; }));
  const Frame moved = collector_.frames().back();
  EXPECT_EQ(notRed(moved, kRedOnDisplay), 0);
  int drawn = 0;
  for (int y = 150; y < 200; ++y) {
    for (int x = 460; x < 500; ++x) drawn += moved.at(x, y) != 0u ? 1 : 0;
  }
  EXPECT_GT(drawn, 10);  // and drawn where it went
}

// Capture on change through a relay of the server's protocol, so a test can place its paints exactly
// among the capture's requests: a paint made while the capture's read is held in the relay lands after
// the capture took the damage and before it read; and a paint's damage report is known to be waiting on
// the capture's connection before the clock moves, so the capture sees it at the step the test means.
class ChangeCaptureThroughARelayOnXvfb : public ChangeCaptureOnXvfb {
 protected:
  // MIT-SHM's GetImage (X_ShmGetImage; its protocol header needs the server's own types).
  static constexpr std::uint8_t kShmGetImage = 4;

  void SetUp() override {
    ChangeCaptureOnXvfb::SetUp();
    if (HasFatalFailure()) return;
    relay_ = XProtocolRelay::start(server_->displayName());
    ASSERT_NE(relay_, nullptr);
    auto capture = createScreenCapture(relay_->displayName(), CapturePacing::onChange, clock_);
    ASSERT_TRUE(capture.has_value());
    capture_ = std::move(*capture);
    int first = 0;
    int error = 0;
    ASSERT_TRUE(XQueryExtension(desktop_->display(), "MIT-SHM", &shmOpcode_, &first, &error));
    ASSERT_TRUE(XQueryExtension(desktop_->display(), "DAMAGE", &damageOpcode_, &first, &error));
    damageNotify_ = static_cast<std::uint8_t>(first + XDamageNotify);
  }
  void TearDown() override {
    // A read still held would keep the capture thread from ever ending.
    if (relay_) relay_->release();
    ChangeCaptureOnXvfb::TearDown();
  }

  // Repaints `window` and waits until the server's damage report of it is on the capture's connection.
  void repaintReported(Window window, unsigned long rgb) {
    const std::size_t before = relay_->eventsHandedOver(damageNotify_);
    repaint(window, rgb);
    ASSERT_TRUE(relay_->waitForEvents(damageNotify_, before + 1, 60s));
  }

  // Paints `other_` blue, then starts the capture of kRight at 60 fps and waits until its first frame is
  // out and it sleeps. How it stopped, should it stop by itself, is noted: a step of the clock that finds
  // the capture thread no longer sleeping then says whether that is why.
  void startCapture() {
    other_ = desktop_->paint({{1000, 300}, {120, 90}}, kBlue);  // (360, 200) on the display
    ASSERT_TRUE(capture_
                    ->start(kRight, settings(60, false), collector_.sink(),
                            [this](PlatformError e) { stoppedWith_ = static_cast<int>(e); })
                    .has_value());
    ASSERT_TRUE(collector_.waitFor(1));
    ASSERT_TRUE(clock_->waitForSleeper()) << stopNote();
  }
  [[nodiscard]] std::string stopNote() const {
    const int error = stoppedWith_;
    return error < 0 ? "the capture still runs"
                     : "the capture stopped by itself, error " + std::to_string(error);
  }

  std::unique_ptr<XProtocolRelay> relay_;
  std::atomic<int> stoppedWith_{-1};  // the capture thread's stop report, if any
  Window other_ = 0;                  // a window of kRight's apart from spot_
  int shmOpcode_ = 0;
  int damageOpcode_ = 0;
  std::uint8_t damageNotify_ = 0;
};

// A paint that lands while a grab is reading, on a part of the display the grab is not reading, must
// reach the picture: the damage it leaves is taken and read once the read ends, into that frame.
TEST_F(ChangeCaptureThroughARelayOnXvfb, APaintDuringAReadElsewhereOnTheDisplayIsInTheFrame) {
  constexpr std::uint64_t kInterval = 1'000'000'000 / 60;
  ASSERT_NO_FATAL_FAILURE(startCapture());
  ASSERT_EQ(collector_.frames().back().at(360, 200), kBlue);

  // The red window turns green; the grab that takes it reads only that window, and its read is held.
  relay_->holdNext(static_cast<std::uint8_t>(shmOpcode_), kShmGetImage);
  repaintReported(spot_, kGreen);
  clock_->advance(static_cast<double>(kMillisecond) / 1e9);
  ASSERT_TRUE(relay_->waitUntilHeld(60s));
  // Meanwhile the other window turns red: the server runs this paint before the held read.
  repaint(other_, kRed);
  relay_->release();
  ASSERT_TRUE(clock_->waitForSleeper()) << stopNote();

  ASSERT_EQ(collector_.count(), 2u);
  const Frame taken = collector_.frames().back();
  EXPECT_EQ(taken.at(60, 50), kGreen);
  EXPECT_EQ(taken.at(159, 129), kGreen);
  EXPECT_EQ(taken.at(360, 200), kRed);
  EXPECT_EQ(taken.at(479, 289), kRed);
  EXPECT_EQ(changedBetween(collector_.frames().front(), taken), (PixelRect{{60, 50}, {420, 240}}));
  // Nothing is left for a frame of its own: the next two intervals bring none.
  for (std::uint64_t moved = 0; moved < 2 * kInterval; moved += kMillisecond) {
    ASSERT_TRUE(clock_->advanceSleeperBy(kMillisecond)) << stopNote();
  }
  EXPECT_EQ(collector_.count(), 2u);
}

// A change that waits for the cadence right after one that waited keeps its damage for the next change,
// and goes when none comes, an interval after its slot: the kept damage must be read then. The steps
// place each change as the capture sees it: the first at once, the second waiting for its slot, the
// third kept.
TEST_F(ChangeCaptureThroughARelayOnXvfb, DamageKeptForTheNextChangeIsReadWhenNoneComes) {
  constexpr std::uint64_t kInterval = 1'000'000'000 / 60;
  ASSERT_NO_FATAL_FAILURE(startCapture());
  const std::uint64_t start = now();

  // Seen a millisecond after the first frame: taken at once.
  repaintReported(spot_, kGreen);
  ASSERT_TRUE(clock_->advanceSleeperBy(kMillisecond)) << stopNote();
  ASSERT_EQ(collector_.count(), 2u);
  EXPECT_EQ(collector_.frames().back().at(60, 50), kGreen);

  // Seen a millisecond after that: it waits for its slot, an interval after the first frame.
  repaintReported(other_, kRed);
  ASSERT_TRUE(clock_->advanceSleeperBy(kMillisecond)) << stopNote();
  EXPECT_EQ(collector_.count(), 2u);
  ASSERT_TRUE(clock_->advanceSleeperTo(start + kInterval)) << stopNote();
  ASSERT_EQ(collector_.count(), 3u);
  EXPECT_EQ(collector_.frames().back().at(360, 200), kRed);

  // Seen just after that frame: it too would wait for its slot, after one that waited, so at the slot it
  // is kept for the next change instead of taken.
  repaintReported(spot_, kBlue);
  const std::uint64_t seenAt = now() + kMillisecond;
  ASSERT_TRUE(clock_->advanceSleeperTo(seenAt)) << stopNote();
  ASSERT_TRUE(clock_->advanceSleeperTo(start + 2 * kInterval)) << stopNote();
  EXPECT_EQ(collector_.count(), 3u);

  // None comes: it goes within two intervals of being seen, with what it changed.
  ASSERT_TRUE(stepUntil(2 * kInterval, kMillisecond, [&] { return collector_.count() == 4; })) << stopNote();
  const Frame kept = collector_.frames().back();
  EXPECT_EQ(kept.at(60, 50), kBlue);
  EXPECT_EQ(kept.at(159, 129), kBlue);
  EXPECT_EQ(kept.at(360, 200), kRed);
  EXPECT_LE(static_cast<std::uint64_t>(kept.timestamp) - seenAt, 2 * kInterval);
}

}  // namespace
}  // namespace varnex::platform
