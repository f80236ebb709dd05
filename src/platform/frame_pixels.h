#pragma once

#include "platform/pixel_geometry.h"

#include <cstdint>
#include <span>

namespace varnex::platform {

// A picture in memory: 4 bytes per pixel (blue, green, red, unused), rows `stride` bytes apart.
struct BgrxView {
  std::span<const std::uint8_t> pixels;
  PixelSize size;
  std::int32_t stride = 0;
};
struct MutableBgrxView {
  std::span<std::uint8_t> pixels;
  PixelSize size;
  std::int32_t stride = 0;
};

// Scales `source` into `target` with bilinear filtering, pixel centres aligned, so a uniform area keeps
// its colour and a halving averages each 2 x 2 block.
void scaleBgrx(const BgrxView& source, const MutableBgrxView& target);

// A cursor picture: premultiplied ARGB, one 32-bit value per pixel, row after row.
struct CursorPicture {
  PixelSize size;
  std::span<const std::uint32_t> argb;
};

// Draws the cursor over `target` with its top-left pixel at `topLeft` (which may lie outside, clipping).
void compositeCursor(const MutableBgrxView& target, const CursorPicture& cursor, PixelPoint topLeft);

// Frame timestamps that always rise: each stamp is the measured time, or one nanosecond after the
// previous stamp when the measurement did not move on (a re-sent frame, a coarse clock).
class RisingTimestamps {
 public:
  [[nodiscard]] std::int64_t stamp(std::int64_t measuredNanoseconds) {
    last_ = measuredNanoseconds > last_ ? measuredNanoseconds : last_ + 1;
    return last_;
  }

 private:
  std::int64_t last_ = 0;
};

}  // namespace varnex::platform
