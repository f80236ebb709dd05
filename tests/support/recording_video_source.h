#pragma once

#include "rtc/media_source.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace varnex::testing_support {

// A video source that keeps what the capture hands it, as the encoder's input would see it: every
// frame's size and timestamp, the pixels of the last frames (rows packed, BGRx), and each output size
// asked for in order, with the number of frames pushed before it. Thread-safe: frames arrive on the
// capture's thread.
class RecordingVideoSource final : public rtc::VideoSource {
 public:
  struct Frame {
    int width = 0;
    int height = 0;
    std::int64_t timestampNs = 0;
    std::vector<std::uint8_t> pixels;  // empty unless pixels are kept
    // 0xRRGGBB at (x, y).
    [[nodiscard]] std::uint32_t at(int x, int y) const {
      const auto* p = &pixels[static_cast<std::size_t>((y * width + x) * 4)];
      return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
    }
  };
  struct OutputSize {
    int width = 0;
    int height = 0;
    std::size_t framesBefore = 0;
    friend bool operator==(const OutputSize&, const OutputSize&) = default;
  };

  explicit RecordingVideoSource(bool keepPixels = false) : keepPixels_(keepPixels) {}

  bool pushFrame(const rtc::VideoFrameView& view) override {
    Frame frame{view.width, view.height, view.timestampNs, {}};
    if (keepPixels_) {
      const auto rowBytes = static_cast<std::size_t>(view.width) * 4;
      frame.pixels.resize(rowBytes * static_cast<std::size_t>(view.height));
      for (int y = 0; y < view.height; ++y) {
        std::memcpy(&frame.pixels[rowBytes * static_cast<std::size_t>(y)],
                    view.planes[0] + static_cast<std::ptrdiff_t>(y) * view.strides[0], rowBytes);
      }
    }
    std::lock_guard lock(mutex_);
    ++pushed_;
    timestamps_.push_back(frame.timestampNs);
    frames_.push_back(std::move(frame));
    // The big pictures of a long run: keep the last few only.
    if (keepPixels_ && frames_.size() > 4) frames_.erase(frames_.begin());
    arrived_.notify_all();
    return true;
  }
  void setOutputSize(int width, int height) override {
    std::lock_guard lock(mutex_);
    outputSizes_.push_back({width, height, pushed_});
  }
  [[nodiscard]] bool setMaximumBitrate(std::uint32_t) override { return true; }
  void setMaximumFrameRate(double) override {}
  void requestKeyFrame() override {}
  [[nodiscard]] rtc::EncoderCounters counters() const override { return {}; }

  // Waits until `count` frames in all were pushed; false after `limit`.
  bool waitForPushed(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return pushed_ >= count; });
  }
  // Waits until the latest frame passes `wanted(frame, framesPushedSoFar)` and returns it; none after
  // `limit`. `wanted` runs under the source's lock and must not call back into it.
  template <class Predicate>
  std::optional<Frame> waitForFrame(Predicate wanted,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    std::optional<Frame> found;
    arrived_.wait_for(lock, limit, [&] {
      if (frames_.empty() || !wanted(frames_.back(), pushed_)) return false;
      found = frames_.back();
      return true;
    });
    return found;
  }
  [[nodiscard]] std::size_t pushed() const {
    std::lock_guard lock(mutex_);
    return pushed_;
  }
  // The frames kept (all of them without pixels, the last four with).
  [[nodiscard]] std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // The timestamp of every frame pushed, in order.
  [[nodiscard]] std::vector<std::int64_t> timestamps() const {
    std::lock_guard lock(mutex_);
    return timestamps_;
  }
  [[nodiscard]] std::vector<OutputSize> outputSizes() const {
    std::lock_guard lock(mutex_);
    return outputSizes_;
  }

 private:
  const bool keepPixels_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::size_t pushed_ = 0;
  std::vector<Frame> frames_;
  std::vector<std::int64_t> timestamps_;
  std::vector<OutputSize> outputSizes_;
};

}  // namespace varnex::testing_support
