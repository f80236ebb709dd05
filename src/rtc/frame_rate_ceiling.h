#pragma once

#include <cstdint>
#include <optional>

namespace varnex::rtc {

// Holds the pictures a source admits to a frame rate on average, judged on their capture timestamps. Each
// admitted picture books the next slot one frame interval after its own slot (or after itself, when it
// came late), and a picture may come up to one interval before the slot booked for it. A capture at the
// ceiling's own rate therefore passes whole while its timer jitters by up to half an interval either
// way; a faster capture is thinned to the ceiling; any second holds at most one picture above it, and a
// pause banks no burst. Not thread-safe (the source calls it under its lock).
class FrameRateCeiling {
 public:
  // Clamped to 1 to 240; takes effect from the next picture.
  void setMaximum(double framesPerSecond);
  [[nodiscard]] double maximum() const { return framesPerSecond_; }
  // Whether the picture captured at `timestampNs` (CLOCK_MONOTONIC) goes to the encoder. Timestamps
  // only grow.
  [[nodiscard]] bool admit(std::int64_t timestampNs);

 private:
  double framesPerSecond_ = 60;
  std::optional<std::int64_t> nextSlotNs_;
};

}  // namespace varnex::rtc
