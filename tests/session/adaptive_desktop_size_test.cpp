/*
 * Checks how a requested desktop size is derived from a viewing screen. enlargedForViewer grows a
 * small desktop to one with even sides, or gives nothing for sizes it rejects or leaves alone.
 * forViewer turns screen points, an optional scale, native pixels and a size class into a request;
 * limitedHeight caps height against width, and fromJson reads a size from JSON.
 */
#include "session/adaptive_desktop_size.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnex::session {

// Lets failures print a size as width x height; it sits in the type's namespace so gtest finds it.
void PrintTo(const AdaptiveDesktopSize& size, std::ostream* os) { *os << size.width << " x " << size.height; }

namespace {

using SizeClass = AdaptiveDesktopSize::SizeClass;

struct EnlargeCase {
  const char* name;
  std::int64_t width;
  std::int64_t height;
  std::optional<AdaptiveDesktopSize> expected;
  friend void PrintTo(const EnlargeCase& c, std::ostream* os) { *os << c.name; }
};

// The aspect is kept: 390 x 844 becomes 554 x 1200, since 390 x 1200 / 844 is about 554.5, taken
// to an even 554, and 1024 x 768 becomes 1200 x 900. Inputs narrower than 320 or already large
// give nothing, and the last case caps the long side at 1920.
const EnlargeCase kEnlargeCases[] = {
    {"PhonePortrait", 390, 844, AdaptiveDesktopSize{554, 1200}},
    {"PhoneLandscape", 844, 390, AdaptiveDesktopSize{1200, 554}},
    {"SmallestSquare", 320, 320, AdaptiveDesktopSize{1200, 1200}},
    {"OldTablet", 1024, 768, AdaptiveDesktopSize{1200, 900}},
    {"LargeTabletNotEnlarged", 1366, 1024, std::nullopt},
    {"FullHDNotEnlarged", 1920, 1080, std::nullopt},  // invalid input: over the area limit
    {"TooNarrowInput", 319, 800, std::nullopt},
    {"LongSideCappedAt1920", 320, 1900, AdaptiveDesktopSize{322, 1920}},
};

class EnlargedForViewer : public testing::TestWithParam<EnlargeCase> {};

TEST_P(EnlargedForViewer, GrowsSmallDesktops) {
  const auto result = AdaptiveDesktopSize::enlargedForViewer(GetParam().width, GetParam().height);
  EXPECT_EQ(result, GetParam().expected);
  // Every result must also pass isValid and have even sides.
  if (result) {
    EXPECT_TRUE(result->isValid());
    EXPECT_EQ(result->width % 2, 0);
    EXPECT_EQ(result->height % 2, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EnlargedForViewer, testing::ValuesIn(kEnlargeCases),
                         testing_support::NamedCase{});

struct ViewerCase {
  const char* name;
  SizeClass sizeClass;
  std::optional<double> scale;
  bool exactPixels;
  std::optional<AdaptiveDesktopSize::PixelSize> native;
  double screenWidth;
  double screenHeight;
  std::optional<AdaptiveDesktopSize> expected;
  friend void PrintTo(const ViewerCase& c, std::ostream* os) { *os << c.name; }
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// At scale 3 a 393 x 852 screen gives 588 x 1278, while with exact pixels the width stays odd at
// 589. Native pixels match in either orientation, so 2360 x 1640 is read as 1640 x 2360 for an 820
// x 1180 screen. An out-of-range scale gives the same 888 x 1280 as no scale, and zero or infinite
// screen sides give nothing.
const ViewerCase kViewerCases[] = {
    {"PhoneScale3", SizeClass::larger, 3.0, false, std::nullopt, 393, 852, AdaptiveDesktopSize{588, 1278}},
    {"TabletExactNativePixels", SizeClass::largest, 2.0, true, AdaptiveDesktopSize::PixelSize{1640, 2360},
     820, 1180, AdaptiveDesktopSize{984, 1416}},
    {"NativePixelsTurnedToScreen", SizeClass::largest, 2.0, true, AdaptiveDesktopSize::PixelSize{2360, 1640},
     820, 1180, AdaptiveDesktopSize{984, 1416}},
    {"NoScale", SizeClass::standard, std::nullopt, false, std::nullopt, 820, 1180,
     AdaptiveDesktopSize{888, 1280}},
    {"ScaleOutOfRangeUsesLongSide", SizeClass::standard, 5.0, false, std::nullopt, 820, 1180,
     AdaptiveDesktopSize{888, 1280}},
    // Native pixels that do not match points × scale are not used; the scale then stays.
    {"NativeMismatchKeepsPoints", SizeClass::largest, 2.0, true, AdaptiveDesktopSize::PixelSize{1700, 2360},
     820, 1180, AdaptiveDesktopSize{984, 1416}},
    {"ExactPixelsMayBeOdd", SizeClass::larger, 3.0, true, std::nullopt, 393, 852,
     AdaptiveDesktopSize{589, 1278}},
    {"ZeroWidthScreen", SizeClass::standard, 2.0, false, std::nullopt, 0, 800, std::nullopt},
    {"InfiniteScreen", SizeClass::standard, 2.0, false, std::nullopt, kInf, 800, std::nullopt},
    // A nonsensical panel size would otherwise turn every factor negative and ask for 1920 x 1920.
    {"NegativeNativeIgnored", SizeClass::largest, 1.0, true, AdaptiveDesktopSize::PixelSize{-0.4, -0.4}, 0.5,
     0.5, AdaptiveDesktopSize{320, 320}},
};

class ForViewer : public testing::TestWithParam<ViewerCase> {};

TEST_P(ForViewer, RequestedSize) {
  const auto& c = GetParam();
  EXPECT_EQ(AdaptiveDesktopSize::forViewer(c.sizeClass, c.scale, c.exactPixels, c.native, c.screenWidth,
                                           c.screenHeight),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ForViewer, testing::ValuesIn(kViewerCases), testing_support::NamedCase{});

TEST(AdaptiveDesktopSizeHeight, LimitedToTwoThirdsOfWidth) {
  // Height is capped at two-thirds of the width: a width of 1500 allows at most 1000, so 1200
  // drops to 1000 while 900 is kept.
  EXPECT_EQ(AdaptiveDesktopSize::limitedHeight(1500, 1200), std::make_pair(1500.0, 1000.0));
  EXPECT_EQ(AdaptiveDesktopSize::limitedHeight(1500, 900), std::make_pair(1500.0, 900.0));
}

TEST(AdaptiveDesktopSizeJson, RequiredIntegerSides) {
  // Both sides must be present as JSON integers; a missing height, a fractional one or a side
  // given as a string yields nothing.
  EXPECT_EQ(AdaptiveDesktopSize::fromJson(*parseJson(R"({"width":1280,"height":800})")),
            (AdaptiveDesktopSize{1280, 800}));
  for (const char* bad :
       {R"({"width":1280})", R"({"width":1280,"height":800.5})", R"({"width":"1280","height":1})"})
    EXPECT_EQ(AdaptiveDesktopSize::fromJson(*parseJson(bad)), std::nullopt) << bad;
}

}  // namespace
}  // namespace varnex::session
