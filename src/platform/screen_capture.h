#pragma once

#include "platform/pixel_geometry.h"
#include "platform/platform_error.h"
#include "session/clock.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnex::platform {

// One captured picture. Pixels are 4 bytes each in the order blue, green, red, then a fourth byte that
// carries nothing (BGRx, what X's 24-bit colour delivers on little-endian machines); rows are `stride`
// bytes apart. The pixels belong to the capture and stay valid only during the sink call.
struct CapturedFrame {
  PixelSize size;
  std::int32_t stride = 0;  // bytes
  std::span<const std::uint8_t> pixels;
  // CLOCK_MONOTONIC in nanoseconds at the moment of capture; strictly rising from frame to frame.
  std::int64_t timestampNanoseconds = 0;
};

struct CaptureSettings {
  static constexpr int kMinFrameRate = 1;
  static constexpr int kMaxFrameRate = 240;

  int frameRate = 60;  // frames per second wanted; held to kMinFrameRate..kMaxFrameRate
  bool showsCursor = true;
  // Size the frames are scaled to; none delivers the display's own size.
  std::optional<PixelSize> outputSize;
  friend bool operator==(const CaptureSettings&, const CaptureSettings&) = default;
};

// How a capture decides when to grab.
enum class CapturePacing {
  // When the rectangle changes (or the shown cursor moves), at most at the frame rate, with the last
  // frame repeated at kIdleRepeatSeconds while nothing changes; timer pacing where the server cannot
  // report changes. Frames keep the frame rate's cadence (see CaptureScheduler), so a desktop that
  // changes at the frame rate is captured at that rate.
  onChange,
  // Every frame interval, changed or not.
  timer,
};

// Captures one rectangle of the desktop (a display's bounds) on a thread of its own, paced as asked, and
// hands every frame to the sink on that thread. One owner thread calls start, update, stop
// and resendLatestFrame; capturedFrameCount may be read from any thread.
class ScreenCapture {
 public:
  using FrameSink = std::function<void(const CapturedFrame&)>;
  using StopHandler = std::function<void(PlatformError)>;
  // How often an unchanged picture is handed out again, so that a viewer who joins or loses a packet
  // still gets one.
  static constexpr double kIdleRepeatSeconds = 1.0;

  virtual ~ScreenCapture() = default;

  // Starts capturing `region`. Fails, without starting, when the region does not lie on the screen or
  // the screen cannot be read. A running capture is stopped first. The sink is called on the capture
  // thread for every frame; `onStopped`, when the capture ends by itself (the region left the screen,
  // the server refused to hand it over), is called once on that thread, after the last frame.
  [[nodiscard]] virtual std::expected<void, PlatformError> start(const PixelRect& region,
                                                                 const CaptureSettings& settings,
                                                                 FrameSink sink, StopHandler onStopped) = 0;
  // Takes effect from the next frame on.
  virtual void update(const CaptureSettings& settings) = 0;
  // Hands the last frame to the sink again, at once, with a new timestamp; nothing when no frame has
  // been captured since the start.
  virtual void resendLatestFrame() = 0;
  // Ends the capture. After it returns the sink is not called again. Nothing happens when none runs.
  virtual void stop() = 0;
  // Frames handed to the sink since the last start; 0 after a stop.
  [[nodiscard]] virtual std::uint64_t capturedFrameCount() const = 0;
};

// `clock` paces the capture and stamps its frames; none is the system clock (whose uptime is
// CLOCK_MONOTONIC, the clock the media pipeline expects). A capture paced by a stepped test clock waits
// on it, so its `stop` returns only once the clock lets its sleeps end.
[[nodiscard]] std::expected<std::unique_ptr<ScreenCapture>, PlatformError> createScreenCapture(
    std::string_view x11Display = {}, CapturePacing pacing = CapturePacing::onChange,
    std::shared_ptr<session::Clock> clock = nullptr);

// Makes a screen capture on the X display named; where a caller may put another capture in the X
// server's place (tests wrap it).
using ScreenCaptureFactory = std::function<std::expected<std::unique_ptr<ScreenCapture>, PlatformError>(
    const std::string& x11Display)>;

}  // namespace varnex::platform
