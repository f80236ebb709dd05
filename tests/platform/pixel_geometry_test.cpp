/*
 * Table-driven test of pointOnRect, which maps unit coordinates onto a display's pixel rectangle.
 * Each case gives a rectangle, an x and a y, and the pixel expected, and each mapped point must
 * also lie inside its rectangle.
 */
#include "platform/pixel_geometry.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnex::platform {
namespace {

struct UnitCase {
  const char* name;
  PixelRect rect;
  double x;
  double y;
  PixelPoint expected;
  // Prints only the case's name, so a failing parameter is reported by name.
  friend void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }
};

// Spans x 640 to 1239 and y 100 to 499, so a unit 1 maps to 640 + 600 - 1 = 1239 and 100 + 400 - 1
// = 499.
constexpr PixelRect kSecond{{640, 100}, {600, 400}};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const UnitCase kUnits[] = {
    {"ZeroIsTheFirstPixel", kSecond, 0, 0, {640, 100}},
    {"OneIsTheLastPixel", kSecond, 1, 1, {1239, 499}},
    {"HalfRoundsToTheNearestPixel", kSecond, 0.5, 0.5, {640 + 300, 100 + 200}},  // 299.5 and 199.5 round up
    {"BeyondOneStaysOnTheDisplay", kSecond, 1.5, 7, {1239, 499}},
    {"BelowZeroStaysOnTheDisplay", kSecond, -0.2, -3, {640, 100}},
    {"NotANumberIsTheFirstPixel", kSecond, kNaN, kNaN, {640, 100}},
    {"OnePixelDisplay", {{5, 6}, {1, 1}}, 1, 1, {5, 6}},
    {"NegativeOrigin", {{-1920, 0}, {1920, 1080}}, 1, 0, {-1, 0}},
};

class PointOnRect : public testing::TestWithParam<UnitCase> {};

TEST_P(PointOnRect, MapsUnitCoordinatesOntoTheDisplay) {
  const auto& c = GetParam();
  const PixelPoint p = pointOnRect(c.rect, c.x, c.y);
  EXPECT_EQ(p, c.expected);
  // Holds in every case, including inputs beyond one, below zero and NaN.
  EXPECT_TRUE(c.rect.contains(p));
}

INSTANTIATE_TEST_SUITE_P(Table, PointOnRect, testing::ValuesIn(kUnits), testing_support::NamedCase{});

}  // namespace
}  // namespace varnex::platform
