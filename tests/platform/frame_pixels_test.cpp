/*
 * Tests the pixel helpers on small hand-built pictures. It covers scaling between BGRX views of
 * any size and row stride, blending a premultiplied cursor that is clipped at the frame's edges,
 * and turning measured times into strictly rising stamps. A local Picture holds tightly packed
 * bytes and hands out read and write views of them, so each expectation reads back one pixel by
 * its position.
 */
#include "platform/frame_pixels.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace varnex::platform {
namespace {

// Four bytes a pixel with blue first, then green, then red, and the fourth byte left zero. set and
// at take colours as 0xRRGGBB, so 0xFF0000 puts 0xFF in byte 2 of the pixel.
struct Picture {
  PixelSize size;
  std::vector<std::uint8_t> bytes;
  // Rows are packed with no padding, which is why both views give width * 4 as the stride.
  explicit Picture(PixelSize s) : size(s), bytes(static_cast<std::size_t>(s.width * s.height * 4), 0) {}
  void set(int x, int y, std::uint32_t rgb) {
    auto* p = &bytes[static_cast<std::size_t>((y * size.width + x) * 4)];
    p[0] = static_cast<std::uint8_t>(rgb);
    p[1] = static_cast<std::uint8_t>(rgb >> 8);
    p[2] = static_cast<std::uint8_t>(rgb >> 16);
  }
  [[nodiscard]] std::uint32_t at(int x, int y) const {
    const auto* p = &bytes[static_cast<std::size_t>((y * size.width + x) * 4)];
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
  }
  void fill(PixelRect r, std::uint32_t rgb) {
    for (int y = r.origin.y; y < r.origin.y + r.size.height; ++y) {
      for (int x = r.origin.x; x < r.origin.x + r.size.width; ++x) set(x, y, rgb);
    }
  }
  [[nodiscard]] BgrxView view() const { return {bytes, size, size.width * 4}; }
  [[nodiscard]] MutableBgrxView mutableView() { return {bytes, size, size.width * 4}; }
};

TEST(ScaleBgrx, KeepsColouredAreasInPlaceWhenHalving) {
  Picture source({200, 100});
  source.fill({{0, 0}, {100, 100}}, 0xFF0000);
  source.fill({{100, 0}, {100, 50}}, 0x00FF00);
  source.fill({{100, 50}, {100, 50}}, 0x0000FF);
  Picture target({100, 50});
  scaleBgrx(source.view(), target.mutableView());
  EXPECT_EQ(target.at(0, 0), 0xFF0000u);
  // The checked pixels stay away from x 50 and y 25, where the coloured areas meet in the
  // half-size target.
  EXPECT_EQ(target.at(48, 49), 0xFF0000u);
  EXPECT_EQ(target.at(51, 0), 0x00FF00u);
  EXPECT_EQ(target.at(99, 24), 0x00FF00u);
  EXPECT_EQ(target.at(51, 26), 0x0000FFu);
  EXPECT_EQ(target.at(99, 49), 0x0000FFu);
}

TEST(ScaleBgrx, HalvingAveragesEachTwoByTwoBlock) {
  Picture source({4, 2});
  source.set(0, 0, 0xFFFFFF);  // one white pixel of four in the first block
  source.set(2, 0, 0xFFFFFF);  // two of four in the second
  // (3, 1) is the second white pixel of the second block, next to (2, 0).
  source.set(3, 1, 0xFFFFFF);
  Picture target({2, 1});
  scaleBgrx(source.view(), target.mutableView());
  // 255 / 4 is 63.75, which rounds to 64 (0x40); 255 / 2 is 127.5, which rounds to 128 (0x80).
  EXPECT_EQ(target.at(0, 0), 0x404040u);  // 255 / 4, rounded
  EXPECT_EQ(target.at(1, 0), 0x808080u);  // 255 / 2, rounded
}

TEST(ScaleBgrx, EnlargingKeepsCornersAndHonoursStride) {
  Picture source({2, 2});
  source.set(0, 0, 0x102030);
  source.set(1, 1, 0xA0B0C0);
  // A target whose rows are padded: the padding must stay untouched.
  std::vector<std::uint8_t> padded(static_cast<std::size_t>(24 * 3), 0x77);
  // Each target row is 24 bytes: 5 pixels of 4 bytes plus 4 bytes of padding. There are 3 rows, so
  // 72 bytes, all pre-filled with 0x77.
  scaleBgrx(source.view(), {padded, {5, 3}, 5 * 4 + 4});
  const auto pixel = [&](int x, int y) {
    const auto* p = &padded[static_cast<std::size_t>(y * 24 + x * 4)];
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
  };
  EXPECT_EQ(pixel(0, 0), 0x102030u);
  // The target's corners (0, 0) and (4, 2) come through as the source's corner colours unblended.
  EXPECT_EQ(pixel(4, 2), 0xA0B0C0u);
  for (int y = 0; y < 3; ++y) {
    // Bytes 20 to 23 of each row are the padding past the fifth pixel.
    for (int i = 20; i < 24; ++i) EXPECT_EQ(padded[static_cast<std::size_t>(y * 24 + i)], 0x77) << y;
  }
}

TEST(CompositeCursor, BlendsPremultipliedPixelsAndClipsAtTheEdges) {
  Picture target({4, 4});
  target.fill({{0, 0}, {4, 4}}, 0x808080);
  // 2 x 2 cursor: opaque red, transparent, half-transparent white (premultiplied 0x80), opaque black.
  const std::array<std::uint32_t, 4> cursor{0xFFFF0000, 0x00000000, 0x80808080, 0xFF000000};
  // The cursor's pixels run row by row. At (3, 3) it would cover (3, 3) to (4, 4), and only (3, 3)
  // lies inside the 4 x 4 target.
  compositeCursor(target.mutableView(), {{2, 2}, cursor}, {3, 3});  // only the cursor's first pixel lands
  EXPECT_EQ(target.at(3, 3), 0xFF0000u);
  EXPECT_EQ(target.at(2, 3), 0x808080u);
  compositeCursor(target.mutableView(), {{2, 2}, cursor}, {-1, -1});  // only its last pixel lands
  EXPECT_EQ(target.at(0, 0), 0x000000u);
  // At (1, 1), red lands on (1, 1), transparent on (2, 1), half-transparent white on (1, 2) and
  // black on (2, 2).
  compositeCursor(target.mutableView(), {{2, 2}, cursor}, {1, 1});
  EXPECT_EQ(target.at(1, 1), 0xFF0000u);
  EXPECT_EQ(target.at(2, 1), 0x808080u);  // transparent leaves the screen
  EXPECT_EQ(target.at(1, 2), 0xC0C0C0u);  // 0x80 + 0x80 * 0x7F / 255
  EXPECT_EQ(target.at(2, 2), 0x000000u);
}

TEST(RisingTimestamps, NeverRepeatOrGoBack) {
  RisingTimestamps stamps;
  // A stamp is the measurement if that is above the last stamp, otherwise one more than the last
  // stamp, so 1000 gives 1000, 1001, 1002, and 5000 passes through unchanged.
  EXPECT_EQ(stamps.stamp(1000), 1000);
  EXPECT_EQ(stamps.stamp(1000), 1001);  // a repeated measurement
  EXPECT_EQ(stamps.stamp(900), 1002);   // an earlier one
  EXPECT_EQ(stamps.stamp(5000), 5000);
}

}  // namespace
}  // namespace varnex::platform
