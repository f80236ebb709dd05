#pragma once

#include "platform/frame_pixels.h"
#include "platform/screen_capture.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace varnex::platform {

// A capture that a test drives by hand: it records what the owner asked for and delivers the frames a
// test hands it, on the caller's thread, with the timestamp rule of the real one.
struct FakeScreenCapture final : ScreenCapture {
  struct Start {
    PixelRect region;
    CaptureSettings settings;
  };
  std::vector<Start> starts;
  std::vector<CaptureSettings> updates;
  std::optional<PlatformError> startFailure;  // the next starts fail with this
  int stops = 0;
  int resends = 0;
  // Runs inside `update`, after the settings are recorded: a test plays the desktop applying them and
  // may call back into the owner from there.
  std::function<void(const CaptureSettings&)> onUpdate;

  [[nodiscard]] bool running() const { return static_cast<bool>(sink_); }
  [[nodiscard]] const CaptureSettings& settings() const { return settings_; }

  std::expected<void, PlatformError> start(const PixelRect& region, const CaptureSettings& settings,
                                           FrameSink sink, StopHandler onStopped) override {
    stop();
    if (startFailure) return std::unexpected(*startFailure);
    starts.push_back({region, settings});
    settings_ = settings;
    sink_ = std::move(sink);
    onStopped_ = std::move(onStopped);
    frames_ = 0;
    return {};
  }
  void update(const CaptureSettings& settings) override {
    updates.push_back(settings);
    settings_ = settings;
    if (onUpdate) onUpdate(settings);
  }
  void resendLatestFrame() override {
    ++resends;
    if (sink_ && !latest_.empty()) deliver(latest_, latestSize_, latestMeasured_);
  }
  void stop() override {
    if (!sink_) return;
    ++stops;
    sink_ = nullptr;
    onStopped_ = nullptr;
    latest_.clear();
    frames_ = 0;
  }
  std::uint64_t capturedFrameCount() const override { return frames_; }

  // Delivers a frame of `size` filled with the pixels given (BGRx, rows packed), stamped with
  // `measuredNanoseconds` or later. Nothing happens while stopped.
  void simulateFrame(std::vector<std::uint8_t> pixels, PixelSize size, std::int64_t measuredNanoseconds) {
    if (!sink_) return;
    latest_ = std::move(pixels);
    latestSize_ = size;
    latestMeasured_ = measuredNanoseconds;
    deliver(latest_, size, measuredNanoseconds);
  }
  // Ends the capture as the desktop would, reporting `error`.
  void simulateStop(PlatformError error) {
    auto handler = std::move(onStopped_);
    sink_ = nullptr;
    onStopped_ = nullptr;
    if (handler) handler(error);
  }

 private:
  void deliver(const std::vector<std::uint8_t>& pixels, PixelSize size, std::int64_t measured) {
    ++frames_;
    sink_(CapturedFrame{size, size.width * 4, pixels, timestamps_.stamp(measured)});
  }

  FrameSink sink_;
  StopHandler onStopped_;
  CaptureSettings settings_;
  RisingTimestamps timestamps_;
  std::vector<std::uint8_t> latest_;
  PixelSize latestSize_;
  std::int64_t latestMeasured_ = 0;
  std::uint64_t frames_ = 0;
};

}  // namespace varnex::platform
