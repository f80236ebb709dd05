/*
 * Checks the pure sizing rules of capture. captureSizeFor works from a native size, optional
 * monitor pixels and a frame rate. outputSizeFor works from an optional video resolution and a
 * frame size. preferredFrameRate works from a display refresh rate, and heldCaptureFrameRate
 * clamps a rate. Each table is a set of named rows run through a parameterized test, and several
 * rows carry their arithmetic so that a changed rule shows which step moved.
 */
#include "runtime/capture_sizing.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace varnex::runtime {
namespace {

using session::StreamResolution;
using testing_support::NamedCase;

// An unset native size leads to an unset result; the monitor box and the frame rate only narrow a
// size that is present.
struct SizeCase {
  const char* name;
  std::optional<StreamResolution> native;
  std::optional<StreamResolution> monitorPixels;
  int frameRate;
  std::optional<StreamResolution> expected;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

// The rows trace the steps in turn. First the size is fitted within the monitor box, turned to
// match the native orientation (1080x1920 still yields 1920x1080). Above 60 fps it is fitted
// within 1920x1080, upright for portrait; 61 already counts. Sizes are made even downwards. A
// short side under 720 is raised to 720, keeping the aspect, unless the long side would pass 3840:
// 1280x600 × 1.2 gives 1536x720, while 3840x400 stops at 3840x720.
const SizeCase kSizes[] = {
    {"NoNativeSizeGivesNone", std::nullopt, StreamResolution{1280, 720}, 60, std::nullopt},
    {"FullHDUnchanged", StreamResolution{1920, 1080}, std::nullopt, 60, StreamResolution{1920, 1080}},
    {"UltraHDAt60NotReduced", StreamResolution{3840, 2160}, std::nullopt, 60, StreamResolution{3840, 2160}},
    {"UltraHDAt61HeldToFullHD", StreamResolution{3840, 2160}, std::nullopt, 61, StreamResolution{1920, 1080}},
    {"UltraHDAt120HeldToFullHD", StreamResolution{3840, 2160}, std::nullopt, 120,
     StreamResolution{1920, 1080}},
    // 1920 / 3440 of 1440 is 803.7, made even downwards.
    {"UltrawideAt120KeepsAspect", StreamResolution{3440, 1440}, std::nullopt, 120,
     StreamResolution{1920, 802}},
    {"PortraitAt120HeldToUprightBox", StreamResolution{2160, 3840}, std::nullopt, 120,
     StreamResolution{1080, 1920}},
    {"ShortSideRaisedTo720", StreamResolution{1280, 600}, std::nullopt, 60, StreamResolution{1536, 720}},
    {"UprightShortSideRaisedTo720", StreamResolution{600, 1280}, std::nullopt, 60,
     StreamResolution{720, 1536}},
    {"SquareRaised", StreamResolution{640, 640}, std::nullopt, 60, StreamResolution{720, 720}},
    {"RaisedLongSideCappedAt3840", StreamResolution{3840, 400}, std::nullopt, 60,
     StreamResolution{3840, 720}},
    {"FittedWithinMonitor", StreamResolution{2560, 1440}, StreamResolution{1920, 1080}, 60,
     StreamResolution{1920, 1080}},
    {"MonitorLimitTurnedToSize", StreamResolution{2560, 1440}, StreamResolution{1080, 1920}, 60,
     StreamResolution{1920, 1080}},
    {"SmallerThanMonitorUnchanged", StreamResolution{1600, 900}, StreamResolution{1920, 1080}, 60,
     StreamResolution{1600, 900}},
    // 2000 x 1000 into 1280 x 720 is 1280 x 640; its short side is then raised to 720.
    {"FittedThenRaised", StreamResolution{2000, 1000}, StreamResolution{1280, 720}, 60,
     StreamResolution{1440, 720}},
    {"MonitorThenFullHDAt120", StreamResolution{5120, 2880}, StreamResolution{3840, 2160}, 120,
     StreamResolution{1920, 1080}},
};

class CaptureSize : public testing::TestWithParam<SizeCase> {};
TEST_P(CaptureSize, FollowsTheRule) {
  const auto& c = GetParam();
  EXPECT_EQ(captureSizeFor(c.native, c.monitorPixels, c.frameRate), c.expected);
}
INSTANTIATE_TEST_SUITE_P(Table, CaptureSize, testing::ValuesIn(kSizes), NamedCase{});

// The frame size is passed as separate widths and heights; the video resolution, when present,
// takes their place.
struct OutputCase {
  const char* name;
  std::optional<StreamResolution> videoResolution;
  std::int64_t frameWidth;
  std::int64_t frameHeight;
  StreamResolution expected;
  friend void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }
};

// Whichever size wins is made even and has its short side raised to 720. For example, 800x600 ×
// 1.2 gives 960x720, and 960x540 × 4/3 gives 1280x720.
const OutputCase kOutputs[] = {
    {"FrameSizeWithoutVideoResolution", std::nullopt, 1920, 1080, {1920, 1080}},
    {"OddFrameMadeEven", std::nullopt, 1921, 1081, {1920, 1080}},
    {"SmallFrameRaised", std::nullopt, 800, 600, {960, 720}},
    {"VideoResolutionWins", StreamResolution{1280, 720}, 1920, 1080, {1280, 720}},
    {"SmallVideoResolutionRaised", StreamResolution{960, 540}, 1920, 1080, {1280, 720}},
};

class OutputSize : public testing::TestWithParam<OutputCase> {};
TEST_P(OutputSize, FollowsTheRule) {
  const auto& c = GetParam();
  EXPECT_EQ(outputSizeFor(c.videoResolution, c.frameWidth, c.frameHeight), c.expected);
}
INSTANTIATE_TEST_SUITE_P(Table, OutputSize, testing::ValuesIn(kOutputs), NamedCase{});

struct RateCase {
  const char* name;
  double refreshRate;
  int expected;
  friend void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }
};

// Zero, negative, NaN and infinite rates all fall back to 60. Other rates are rounded half away
// from zero and held between 30 and 120: 59.94 gives 60, 74.5 gives 75, 74.49 gives 74, and 144
// gives 120.
const RateCase kRates[] = {
    {"UnknownZero", 0, 60},
    {"Negative", -60, 60},
    {"NotANumber", std::numeric_limits<double>::quiet_NaN(), 60},
    {"Infinite", std::numeric_limits<double>::infinity(), 60},
    {"NtscRoundsUp", 59.94, 60},
    {"HalfRoundsAwayFromZero", 74.5, 75},
    {"JustBelowHalf", 74.49, 74},
    {"HighHeldTo120", 144, 120},
    {"LowHeldTo30", 24, 30},
    {"Exact120", 120, 120},
};

class PreferredRate : public testing::TestWithParam<RateCase> {};
TEST_P(PreferredRate, RoundsAndHolds) {
  EXPECT_EQ(preferredFrameRate(GetParam().refreshRate), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Table, PreferredRate, testing::ValuesIn(kRates), NamedCase{});

// Zero and negative rates go to the floor of 5 here, unlike preferredFrameRate, which falls back
// to 60.
TEST(HeldCaptureFrameRate, HoldsTo5Through120) {
  EXPECT_EQ(heldCaptureFrameRate(0), 5);
  EXPECT_EQ(heldCaptureFrameRate(-30), 5);
  EXPECT_EQ(heldCaptureFrameRate(5), 5);
  EXPECT_EQ(heldCaptureFrameRate(30), 30);
  EXPECT_EQ(heldCaptureFrameRate(120), 120);
  EXPECT_EQ(heldCaptureFrameRate(240), 120);
}

}  // namespace
}  // namespace varnex::runtime
