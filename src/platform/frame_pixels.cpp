/*
 * Scales BGRx frames bilinearly and draws a premultiplied ARGB cursor onto a frame. scaleBgrx
 * precomputes two source neighbours and a 16.16 weight for each target column and row. It filters
 * source rows horizontally into two buffers, then blends those buffers vertically, reusing a
 * filtered row shared by consecutive target rows. compositeCursor clips the cursor to the target
 * and blends its three colour channels over the pixels, leaving the fourth byte unchanged.
 */
#include "platform/frame_pixels.h"

#include <algorithm>
#include <vector>

namespace varnex::platform {
namespace {

// Where each target column or row samples the source, in 16.16 fixed point, with its two source
// neighbours. Centre alignment: target pixel t covers source position (t + 0.5) * ratio - 0.5.
struct Tap {
  std::int32_t first = 0;
  std::int32_t second = 0;
  std::uint32_t weight = 0;  // of `second`, 0..65536
};

// Example: source 4, target 2 gives ratio 2. t=0 lands at 0.5, giving taps 0 and 1 with weight
// 32768; t=1 lands at 2.5, giving taps 2 and 3 with weight 32768.
std::vector<Tap> taps(std::int32_t sourceLength, std::int32_t targetLength) {
  std::vector<Tap> result(static_cast<std::size_t>(targetLength));
  const double ratio = static_cast<double>(sourceLength) / static_cast<double>(targetLength);
  for (std::int32_t t = 0; t < targetLength; ++t) {
    // The clamp keeps edge positions inside the source. Upscaling 2 to 4, t=0 lands at -0.25 and
    // becomes 0, with weight 0. At the last column, min makes second equal to first.
    const double position = std::clamp((t + 0.5) * ratio - 0.5, 0.0, static_cast<double>(sourceLength - 1));
    const auto first = static_cast<std::int32_t>(position);
    const auto fraction = position - first;
    result[static_cast<std::size_t>(t)] = {first, std::min(first + 1, sourceLength - 1),
                                           static_cast<std::uint32_t>(fraction * 65536.0 + 0.5)};
  }
  return result;
}

// Adding 32768 rounds to nearest. Weight 65536 yields b exactly, and the largest sum,
// 255·65536+32768, fits in 32 bits.
std::uint8_t blend(std::uint32_t a, std::uint32_t b, std::uint32_t weightOfB) {
  return static_cast<std::uint8_t>((a * (65536 - weightOfB) + b * weightOfB + 32768) >> 16);
}

}  // namespace

void scaleBgrx(const BgrxView& source, const MutableBgrxView& target) {
  // An empty source or target writes nothing.
  if (source.size.isEmpty() || target.size.isEmpty()) return;
  const auto columns = taps(source.size.width, target.size.width);
  const auto rows = taps(source.size.height, target.size.height);
  // One horizontally filtered row per source row in use; two are live at a time.
  std::vector<std::uint8_t> upper(static_cast<std::size_t>(target.size.width) * 4);
  std::vector<std::uint8_t> lower(upper.size());
  std::int32_t upperRow = -1;
  std::int32_t lowerRow = -1;
  const auto filterRow = [&](std::int32_t row, std::vector<std::uint8_t>& out) {
    const std::uint8_t* in = source.pixels.data() + static_cast<std::ptrdiff_t>(row) * source.stride;
    for (std::size_t x = 0; x < columns.size(); ++x) {
      const auto& tap = columns[x];
      const std::uint8_t* a = in + static_cast<std::ptrdiff_t>(tap.first) * 4;
      const std::uint8_t* b = in + static_cast<std::ptrdiff_t>(tap.second) * 4;
      for (int c = 0; c < 4; ++c) out[x * 4 + static_cast<std::size_t>(c)] = blend(a[c], b[c], tap.weight);
    }
  };
  for (std::int32_t y = 0; y < target.size.height; ++y) {
    const auto& tap = rows[static_cast<std::size_t>(y)];
    // Source rows in use never decrease as y grows. When the new upper row is the previous lower
    // row, a swap reuses its filtered pixels instead of filtering it again.
    if (upperRow != tap.first) {
      if (lowerRow == tap.first) {
        std::swap(upper, lower);
        std::swap(upperRow, lowerRow);
      } else {
        filterRow(tap.first, upper);
        upperRow = tap.first;
      }
    }
    if (lowerRow != tap.second) {
      filterRow(tap.second, lower);
      lowerRow = tap.second;
    }
    std::uint8_t* out = target.pixels.data() + static_cast<std::ptrdiff_t>(y) * target.stride;
    // Vertical blend of the two filtered rows with the row tap's weight.
    for (std::size_t i = 0; i < upper.size(); ++i) out[i] = blend(upper[i], lower[i], tap.weight);
  }
}

void compositeCursor(const MutableBgrxView& target, const CursorPicture& cursor, PixelPoint topLeft) {
  // Clips to the target. Example: cursor width 16 at x=-3 on a 100-wide target draws cursor
  // columns 3 to 15; at x=95 it draws columns 0 to 4.
  const std::int32_t firstX = std::max(0, -topLeft.x);
  const std::int32_t firstY = std::max(0, -topLeft.y);
  const std::int32_t endX = std::min(cursor.size.width, target.size.width - topLeft.x);
  const std::int32_t endY = std::min(cursor.size.height, target.size.height - topLeft.y);
  for (std::int32_t cy = firstY; cy < endY; ++cy) {
    std::uint8_t* row = target.pixels.data() + static_cast<std::ptrdiff_t>(topLeft.y + cy) * target.stride;
    for (std::int32_t cx = firstX; cx < endX; ++cx) {
      const std::uint32_t argb =
          cursor.argb[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cursor.size.width) +
                      static_cast<std::size_t>(cx)];
      const std::uint32_t alpha = argb >> 24;
      // Fully transparent cursor pixels leave the target untouched.
      if (alpha == 0) continue;
      std::uint8_t* pixel = row + static_cast<std::ptrdiff_t>(topLeft.x + cx) * 4;
      const std::uint32_t keep = 255 - alpha;
      // Premultiplied: the cursor's channel is already scaled by its alpha.
      for (int c = 0; c < 3; ++c) {
        // Shift 0 takes the lowest byte, blue, matching byte 0 of a BGRx pixel.
        const std::uint32_t over = (argb >> (8 * c)) & 0xFF;
        // Example: alpha 128, cursor channel 100, pixel 200 gives keep 127 and (25400+127)/255 =
        // 100, so the result is 200. min caps sums above 255.
        pixel[c] =
            static_cast<std::uint8_t>(std::min<std::uint32_t>(255, over + (pixel[c] * keep + 127) / 255));
      }
    }
  }
}

}  // namespace varnex::platform
