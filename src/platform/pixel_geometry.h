#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace varnex::platform {

// Positions and sizes in pixels of the X screen: origin at the top-left of the screen, y growing
// downwards. A display (monitor) is a rectangle of that screen.
struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

struct PixelSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
  [[nodiscard]] bool isEmpty() const { return width <= 0 || height <= 0; }
};

struct PixelRect {
  PixelPoint origin;
  PixelSize size;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
  [[nodiscard]] bool contains(PixelPoint p) const {
    return p.x >= origin.x && p.y >= origin.y && p.x - origin.x < size.width && p.y - origin.y < size.height;
  }
};

// The pixel of `rect` that unit coordinates name: 0 is the first column or row, 1 the last, and values
// outside 0..1 (or not a number) are held to the edges, so the result always lies on the display.
[[nodiscard]] inline PixelPoint pointOnRect(const PixelRect& rect, double x, double y) {
  const auto along = [](double unit, std::int32_t length) {
    if (length <= 1 || !(unit > 0.0)) return std::int32_t{0};
    const double last = static_cast<double>(length - 1);
    return static_cast<std::int32_t>(std::lround(std::min(last, unit * last)));
  };
  return {rect.origin.x + along(x, rect.size.width), rect.origin.y + along(y, rect.size.height)};
}

}  // namespace varnex::platform
