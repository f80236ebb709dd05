/*
 * Checks the streaming-settings helpers. Raw string values of the preference, resolution and
 * frame-rate enums must round-trip through their parsers. Labels and bitrate caps per resolution
 * are pinned. A table checks how a source size is fitted into a resolution box, and the last test
 * checks frame-rate clamping. Each table row runs as its own parameterised case, reported under
 * the row's name through NamedCase.
 */
#include "session/streaming_preferences.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::session {
namespace {

using testing_support::NamedCase;

// Collecting the raw values and comparing them with the literal list pins the declared order of
// kStreamingPreferenceCases, so reordering that array fails here. The parsers match exactly and by
// case: "DataSaver" and "automatic" are refused, and "auto" is not a resolution raw value even
// though it is the preference's.
TEST(StreamingPreferences, RawValuesRoundTripInDeclaredOrder) {
  std::vector<std::string_view> preferences;
  for (const auto p : kStreamingPreferenceCases) {
    preferences.push_back(rawValue(p));
    EXPECT_EQ(streamingPreferenceFromRawValue(rawValue(p)), p);
  }
  EXPECT_EQ(preferences,
            (std::vector<std::string_view>{"auto", "responsiveness", "detail", "maximum", "dataSaver"}));
  for (const auto r : kStreamingResolutionCases) EXPECT_EQ(streamingResolutionFromRawValue(rawValue(r)), r);
  for (const auto f : kStreamingFrameRateCases) EXPECT_EQ(streamingFrameRateFromRawValue(rawValue(f)), f);
  EXPECT_EQ(streamingPreferenceFromRawValue("DataSaver"), std::nullopt);
  EXPECT_EQ(streamingPreferenceFromRawValue("automatic"), std::nullopt);
  EXPECT_EQ(streamingResolutionFromRawValue("auto"), std::nullopt);
  EXPECT_EQ(streamingFrameRateFromRawValue("High"), std::nullopt);
}

TEST(StreamingPreferences, LabelsAndBitrates) {
  EXPECT_EQ(label(StreamingPreference::detail), "Balanced");
  EXPECT_EQ(label(StreamingPreference::maximum), "High Quality");
  EXPECT_EQ(label(StreamingResolution::hd), "720p \u00B7 Lower data use");
  EXPECT_EQ(label(StreamingResolution::native), "Native \u00B7 Up to 4K");
  EXPECT_EQ(label(StreamingFrameRate::high), "Up to 120 fps \u00B7 Preview");
  // Automatic and native share the 40,000,000 cap. The smaller boxes get smaller caps: hd
  // 6,000,000, fullHD 12,000,000 and qhd 20,000,000.
  EXPECT_EQ(maximumBitrate(StreamingResolution::automatic), 40'000'000);
  EXPECT_EQ(maximumBitrate(StreamingResolution::hd), 6'000'000);
  EXPECT_EQ(maximumBitrate(StreamingResolution::fullHD), 12'000'000);
  EXPECT_EQ(maximumBitrate(StreamingResolution::qhd), 20'000'000);
  EXPECT_EQ(maximumBitrate(StreamingResolution::native), 40'000'000);
}

// One row holds the resolution box chosen, the source size in pixels, and the size fittedSize must
// return.
struct FitCase {
  const char* name;
  StreamingResolution resolution;
  StreamResolution size;
  StreamResolution fitted;
  friend void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }
};

// Worked rows: 2560x1600 into fullHD scales the height to 1080, and 2560*1080/1600 gives 1728.
// Portrait 1000x3000 uses the box turned upright, 1080x1920: the scale is min(1080/1000,
// 1920/3000) = 0.64, giving 640x1920. Smaller sizes are not enlarged, and odd sides drop to the
// even number below (1001x601 becomes 1000x600). Native and automatic return the input unchanged,
// and a 0x0 size yields 2x2.
const FitCase kFits[] = {
    {"UhdIntoHd", StreamingResolution::hd, {3840, 2160}, {1280, 720}},
    {"PortraitIntoFullHD", StreamingResolution::fullHD, {1000, 3000}, {640, 1920}},
    {"SixteenTenIntoFullHD", StreamingResolution::fullHD, {2560, 1600}, {1728, 1080}},
    {"NeverEnlarged", StreamingResolution::qhd, {1000, 600}, {1000, 600}},
    {"OddSideMadeEven", StreamingResolution::qhd, {1001, 601}, {1000, 600}},
    {"NativeUnchanged", StreamingResolution::native, {5120, 2880}, {5120, 2880}},
    {"AutomaticUnchanged", StreamingResolution::automatic, {7, 9}, {7, 9}},
    {"DegenerateIntoBox", StreamingResolution::hd, {0, 0}, {2, 2}},
};

class FittedSize : public testing::TestWithParam<FitCase> {};
TEST_P(FittedSize, FitsTheBoxInTheSizesOrientation) {
  const auto& c = GetParam();
  EXPECT_EQ(fittedSize(c.resolution, c.size.width, c.size.height), c.fitted);
}
INSTANTIATE_TEST_SUITE_P(Table, FittedSize, testing::ValuesIn(kFits), NamedCase{});

// Traced values: standard turns 24 into 30 when the flag is false, and turns 90 into 60 when it is
// true. High caps 144 at 120 and passes 45 unchanged. Automatic caps 90 at 60 when the flag is
// false and passes 90 when it is true.
TEST(StreamingFrameRate, ClampBounds) {
  EXPECT_EQ(clampFrameRate(StreamingFrameRate::standard, 24, false), 30);
  EXPECT_EQ(clampFrameRate(StreamingFrameRate::high, 144, false), 120);
  EXPECT_EQ(clampFrameRate(StreamingFrameRate::standard, 90, true), 60);
  EXPECT_EQ(clampFrameRate(StreamingFrameRate::automatic, 90, false), 60);
  EXPECT_EQ(clampFrameRate(StreamingFrameRate::automatic, 90, true), 90);
  EXPECT_EQ(clampFrameRate(StreamingFrameRate::high, 45, false), 45);
}

}  // namespace
}  // namespace varnex::session
