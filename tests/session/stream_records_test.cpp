/*
 * Checks the records a stream session uses. A feedback report's range and session checks, its JSON
 * form and strict decoding, and the way data saver is normalized are covered first. Then the
 * sizing rules that turn display and monitor figures into even capture sizes are checked, along
 * with the order in which a stream profile applies monitor fit, resolution box, scale and minimum.
 * Last come the input receipt's wire form and matching. Most checks are tables of named cases.
 */
#include "session/input_receipt.h"
#include "session/stream_feedback.h"
#include "session/stream_profile.h"
#include "session/stream_resolution.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace varnex::session {
namespace {

using testing_support::NamedCase;

// The default report and every isValid call use this same ID, so only the OtherSession case breaks
// the match.
constexpr const char* kStreamRecordsSession = "5f0c9a4e-1d2b-4c3a-9e8f-7a6b5c4d3e2f";

StreamFeedback validFeedback() { return StreamFeedback::makeDefault(kStreamRecordsSession); }

// Each case edits one field of a valid report and states whether isValid should accept the result.
struct FeedbackCase {
  const char* name;
  std::function<void(StreamFeedback&)> change;
  bool valid;
  friend void PrintTo(const FeedbackCase& c, std::ostream* os) { *os << c.name; }
};

constexpr double kStreamRecordsNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kStreamRecordsInf = std::numeric_limits<double>::infinity();

const FeedbackCase kFeedback[] = {
    {"Default", [](StreamFeedback&) {}, true},
    {"ZeroRttAndLoss", [](StreamFeedback& f) { f.rtt = 0, f.loss = 0; }, true},
    {"NegativeRtt", [](StreamFeedback& f) { f.rtt = -0.001; }, false},
    {"Rtt60", [](StreamFeedback& f) { f.rtt = 60; }, true},
    {"Rtt60AndABit", [](StreamFeedback& f) { f.rtt = 60.001; }, false},
    {"NaNRtt", [](StreamFeedback& f) { f.rtt = kStreamRecordsNaN; }, false},
    {"Loss1_5", [](StreamFeedback& f) { f.loss = 1.5; }, false},
    {"InfiniteDecode", [](StreamFeedback& f) { f.decodeMilliseconds = kStreamRecordsInf; }, false},
    {"Decode10000", [](StreamFeedback& f) { f.decodeMilliseconds = 10'000; }, true},
    {"Version2", [](StreamFeedback& f) { f.version = 2; }, false},
    {"OtherSession", [](StreamFeedback& f) { f.sessionID = "5F0C9A4E-1D2B-4C3A-9E8F-7A6B5C4D3E2F"; }, false},
    {"Monitor4K",
     [](StreamFeedback& f) {
       f.monitorPixels = StreamResolution{3840, 2160};
     },
     true},
    {"MonitorPortrait4K",
     [](StreamFeedback& f) {
       // Turned 4K also passes, so the 3840 limit is applied to whichever side is longer.
       f.monitorPixels = StreamResolution{2160, 3840};
     },
     true},
    {"MonitorAreaTooLarge",
     [](StreamFeedback& f) {
       // Both sides are even and the long side is within 3840, yet this still fails.
       f.monitorPixels = StreamResolution{3840, 2162};
     },
     false},
    {"MonitorSideTooLong",
     [](StreamFeedback& f) {
       f.monitorPixels = StreamResolution{3841, 2};
     },
     false},
    {"MonitorOddSide",
     [](StreamFeedback& f) {
       // A single odd side is enough to fail.
       f.monitorPixels = StreamResolution{1279, 720};
     },
     false},
    {"MonitorZeroSide",
     [](StreamFeedback& f) {
       f.monitorPixels = StreamResolution{0, 720};
     },
     false},
    {"Zoom0_9", [](StreamFeedback& f) { f.zoom = 0.9; }, false},
    {"ZoomAbsent", [](StreamFeedback& f) { f.zoom.reset(); }, true},
    {"Zoom4", [](StreamFeedback& f) { f.zoom = 4; }, true},
    {"FrameRate29", [](StreamFeedback& f) { f.maximumFrameRate = 29; }, false},
    {"FrameRate120", [](StreamFeedback& f) { f.maximumFrameRate = 120; }, true},
    {"FrameRate121", [](StreamFeedback& f) { f.maximumFrameRate = 121; }, false},
    {"FrameDropOver1", [](StreamFeedback& f) { f.frameDropFraction = 1.01; }, false},
    {"JitterNaN", [](StreamFeedback& f) { f.jitterMilliseconds = kStreamRecordsNaN; }, false},
    {"PacketJitterOver", [](StreamFeedback& f) { f.packetJitterMilliseconds = 10'000.5; }, false},
};

class StreamFeedbackValidity : public testing::TestWithParam<FeedbackCase> {};
TEST_P(StreamFeedbackValidity, ChecksRangesAndSession) {
  // Starting from the valid default means each verdict comes from the one change the case makes.
  StreamFeedback f = validFeedback();
  GetParam().change(f);
  EXPECT_EQ(f.isValid(kStreamRecordsSession), GetParam().valid);
}
INSTANTIATE_TEST_SUITE_P(Table, StreamFeedbackValidity, testing::ValuesIn(kFeedback), NamedCase{});

TEST(StreamFeedback, EncodesWithFieldNamesAndDecodesStrictly) {
  StreamFeedback f = validFeedback();
  // Keys come out in sorted order. monitorPixels, cellular, maximumFrameRate and
  // packetJitterMilliseconds do not appear at all until set.
  EXPECT_EQ(
      *encodeJson(f.toJson()),
      std::string(R"({"constrained":false,"decodeMilliseconds":0.0,"jitterMilliseconds":0.0,"loss":0.0,)") +
          R"("preference":"auto","resolution":"automatic","rtt":0.0,"sessionID":")" + kStreamRecordsSession +
          R"(","version":1,"zoom":1.0})");
  f.preference = StreamingPreference::dataSaver;
  f.monitorPixels = StreamResolution{2532, 1170};
  f.cellular = true;
  f.maximumFrameRate = 120;
  f.packetJitterMilliseconds = 3.5;
  // Setting the fields the default leaves out shows that they survive a toJson and fromJson round
  // trip too.
  EXPECT_EQ(StreamFeedback::fromJson(f.toJson()), f);

  // good has no closing brace, so each check can append a key or just close it. It also leaves out
  // resolution, zoom and jitter, which decode accepts.
  const std::string good =
      std::string(R"({"version":1,"sessionID":")") + kStreamRecordsSession +
      R"(","preference":"detail","rtt":0.02,"loss":0,"decodeMilliseconds":4,"constrained":false)";
  ASSERT_TRUE(StreamFeedback::decode(good + "}"));
  EXPECT_EQ(StreamFeedback::decode(good + "}")->preference, StreamingPreference::detail);
  // An explicit null resolution decodes as absent.
  EXPECT_EQ(StreamFeedback::decode(good + R"(,"resolution":null})")->resolution, std::nullopt);
  // Of the appended keys only the unknown one is tolerated. An unknown resolution word, a
  // fractional frame rate, a monitor object without its height and a string for a boolean each
  // make the whole decode fail.
  for (const char* bad : {R"(,"preference2":1})", R"(,"resolution":"8k"})", R"(,"maximumFrameRate":60.5})",
                          R"(,"monitorPixels":{"width":2}})", R"(,"cellular":"yes"})"}) {
    const std::string text = good + bad;
    if (std::string_view(bad).starts_with(R"(,"preference2")")) {
      EXPECT_TRUE(StreamFeedback::decode(text)) << "unknown keys are ignored";
      continue;
    }
    EXPECT_FALSE(StreamFeedback::decode(text)) << bad;
  }
  // Refused; besides a sessionID of x, this text spells the preference with a capital letter.
  EXPECT_FALSE(
      StreamFeedback::decode(R"({"version":1,"sessionID":"x","preference":"DataSaver","rtt":0,"loss":0,)"
                             R"("decodeMilliseconds":0,"constrained":false})"));
  EXPECT_FALSE(StreamFeedback::decode("[]"));
}

TEST(StreamFeedback, NormalizedTurnsDataSaverIntoResponsivenessAt720p) {
  StreamFeedback f = validFeedback();
  f.preference = StreamingPreference::dataSaver;
  // Data saver becomes responsiveness at hd with conserveData set. Any other preference, as
  // maximum shows below, comes back equal to the original.
  const auto n = f.normalized();
  EXPECT_EQ(n.preference, StreamingPreference::responsiveness);
  EXPECT_EQ(n.resolution, StreamingResolution::hd);
  EXPECT_EQ(n.conserveData, true);
  f.preference = StreamingPreference::maximum;
  EXPECT_EQ(f.normalized(), f);
}

struct SizeCase {
  const char* name;
  std::function<StreamResolution()> run;
  StreamResolution expected;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

// evenSize rounds each side down to even (1279.6 becomes 1278) and scales to keep the long side
// within 3840 and the area within 3840 × 2160. So 3840 × 3840 becomes 2880 × 2880, since 2880²
// equals 3840 × 2160. It gives 2 × 2 for sides too small, non-finite or huge. minimumShortSide
// scales up until the short side is 720 and caps the long side at 3840 without keeping the aspect,
// so 1000 × 100 becomes 3840 × 720. It leaves sizes already past 720 untouched, odd sides
// included.
const SizeCase kSizes[] = {
    {"EvenRoundsDown", [] { return StreamResolution::evenSize(1279.6, 719.9); }, {1278, 718}},
    {"EvenHalves8K", [] { return StreamResolution::evenSize(7680, 4320); }, {3840, 2160}},
    {"EvenLongSideLimit", [] { return StreamResolution::evenSize(7680, 1000); }, {3840, 500}},
    {"EvenAreaLimitSquare", [] { return StreamResolution::evenSize(3840, 3840); }, {2880, 2880}},
    {"EvenTooSmall", [] { return StreamResolution::evenSize(1, 500); }, {2, 2}},
    {"EvenNaN", [] { return StreamResolution::evenSize(kStreamRecordsNaN, 500); }, {2, 2}},
    {"EvenInfinite", [] { return StreamResolution::evenSize(kStreamRecordsInf, 500); }, {2, 2}},
    {"EvenHuge", [] { return StreamResolution::evenSize(1e300, 1e300); }, {2, 2}},
    {"MinimumShortSide", [] { return StreamResolution::minimumShortSide(640, 360); }, {1280, 720}},
    {"MinimumShortSidePortrait", [] { return StreamResolution::minimumShortSide(300, 1000); }, {720, 2400}},
    {"MinimumShortSideCapsLong", [] { return StreamResolution::minimumShortSide(1000, 100); }, {3840, 720}},
    {"MinimumShortSideUnchanged", [] { return StreamResolution::minimumShortSide(1001, 721); }, {1001, 721}},
    {"MinimumShortSideDegenerate", [] { return StreamResolution::minimumShortSide(0, 500); }, {2, 2}},
    {"LimitNone", [] { return StreamProfile::fitWithinLimit(std::nullopt, 5120, 2880); }, {5120, 2880}},
    {"LimitInside",
     [] {
       // A frame that already fits inside the monitor comes back as given, odd sides and all.
       return StreamProfile::fitWithinLimit(StreamResolution{2532, 1170}, 1001, 501);
     },
     {1001, 501}},
    {"LimitTurnedToPortrait",
     [] {
       // The 2160 × 3840 frame is portrait, so the monitor is treated as 1170 × 2532: width 1170,
       // height 1170 × 16 / 9 = 2080.
       return StreamProfile::fitWithinLimit(StreamResolution{2532, 1170}, 2160, 3840);
     },
     {1170, 2080}},
    {"LimitScaled",
     [] {
       // A 16:9 frame inside 2532 × 1170 is bound by height: 1170 × 16 / 9 = 2080 wide.
       return StreamProfile::fitWithinLimit(StreamResolution{2532, 1170}, 3840, 2160);
     },
     {2080, 1170}},
    {"LimitSnapsWithinTwoPixels",
     [] {
       // The 16:9 fit would be about 1998 × 1124; that is within two pixels of the monitor, so the
       // monitor's own 2000 × 1124 comes back.
       return StreamProfile::fitWithinLimit(StreamResolution{2000, 1124}, 3840, 2160);
     },
     {2000, 1124}},
};

class SizingRules : public testing::TestWithParam<SizeCase> {};
TEST_P(SizingRules, GiveTheExpectedSize) { EXPECT_EQ(GetParam().run(), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Table, SizingRules, testing::ValuesIn(kSizes), NamedCase{});

TEST(StreamResolution, FitsFullHD) {
  EXPECT_TRUE(StreamResolution::fitsFullHD(1920, 1080));
  EXPECT_TRUE(StreamResolution::fitsFullHD(1080, 1920));
  EXPECT_TRUE(StreamResolution::fitsFullHD(1000, 600));
  EXPECT_FALSE(StreamResolution::fitsFullHD(1921, 1080));
  EXPECT_FALSE(StreamResolution::fitsFullHD(1001, 600));  // odd
  // Fails although its long side is within 1920, so the 1080 bound holds for the short side too.
  EXPECT_FALSE(StreamResolution::fitsFullHD(1920, 1200));
}

TEST(StreamProfile, ReadingResolutionAppliesAfterHalfASecond) {
  StreamProfile profile{.bitrate = 12'000'000,
                        .fps = 60,
                        .resolution = StreamingResolution::fullHD,
                        .readingResolution = StreamingResolution::hd};
  EXPECT_EQ(profile.effectiveResolution(0.4), StreamingResolution::fullHD);
  // The reading resolution takes over once the idle time reaches the delay exactly, not only after
  // it.
  EXPECT_EQ(profile.effectiveResolution(kReadingDelaySeconds), StreamingResolution::hd);
  profile.readingResolution.reset();
  // With no reading resolution set, the normal one holds however long the idle time.
  EXPECT_EQ(profile.effectiveResolution(100), StreamingResolution::fullHD);
}

TEST(StreamProfile, CaptureSizeAppliesMonitorBoxScaleAndMinimumInOrder) {
  // A 5K display for a 2532 × 1170 phone at fullHD: monitor first, then the box.
  StreamProfile profile{.bitrate = 1,
                        .fps = 60,
                        .resolution = StreamingResolution::fullHD,
                        .monitorPixels = StreamResolution{2532, 1170}};
  // 5120 × 2880 fits the 2532 × 1170 monitor as 2080 × 1170, and the fullHD box then brings that
  // to 1920 × 1080.
  EXPECT_EQ(profile.captureSize(5120, 2880, 0), (StreamResolution{1920, 1080}));
  // Downscaled by 2 from 1920 × 1080, the short side is raised back to 720.
  profile.scale = 2.0;
  EXPECT_EQ(profile.captureSize(5120, 2880, 0), (StreamResolution{1280, 720}));
  // Automatic keeps the monitor fit; scale 1.5 of 2080 × 1170.
  profile =
      StreamProfile{.bitrate = 1, .fps = 60, .scale = 1.5, .monitorPixels = StreamResolution{2532, 1170}};
  // 2080 / 1.5 is about 1386.7, which rounds down to the even 1386, while 1170 / 1.5 is exactly
  // 780.
  EXPECT_EQ(profile.captureSize(3840, 2160, 0), (StreamResolution{1386, 780}));
  // Reading resolution after 0.5 s without input.
  profile = StreamProfile{.bitrate = 1,
                          .fps = 60,
                          .resolution = StreamingResolution::qhd,
                          .readingResolution = StreamingResolution::hd};
  EXPECT_EQ(profile.captureSize(3840, 2160, 0), (StreamResolution{2560, 1440}));
  // One second without input is past the delay, so the hd box of 1280 × 720 replaces qhd's 2560 ×
  // 1440.
  EXPECT_EQ(profile.captureSize(3840, 2160, 1), (StreamResolution{1280, 720}));
}

TEST(InputReceipt, MatchesOnlyItsSessionAndARealSequence) {
  const auto receipt = InputReceipt::make(kStreamRecordsSession, 42);
  EXPECT_EQ(
      *encodeJson(receipt.toJson()),
      std::string(R"({"kind":"inputReceipt","sequence":42,"sessionID":")") + kStreamRecordsSession + R"("})");
  EXPECT_EQ(InputReceipt::fromJson(receipt.toJson()), receipt);
  EXPECT_TRUE(receipt.matches(kStreamRecordsSession));
  EXPECT_FALSE(receipt.matches("other"));
  // Sequence zero never matches, even with the right session.
  EXPECT_FALSE(InputReceipt::make(kStreamRecordsSession, 0).matches(kStreamRecordsSession));
  InputReceipt wrongKind = receipt;
  wrongKind.kind = "inputreceipt";
  // The kind string is compared case-sensitively.
  EXPECT_FALSE(wrongKind.matches(kStreamRecordsSession));
  // A negative or fractional sequence makes fromJson return nothing instead of a rounded or
  // wrapped value.
  EXPECT_FALSE(
      InputReceipt::fromJson(*parseJson(R"({"kind":"inputReceipt","sessionID":"s","sequence":-1})")));
  EXPECT_FALSE(
      InputReceipt::fromJson(*parseJson(R"({"kind":"inputReceipt","sessionID":"s","sequence":1.5})")));
  // The largest 64-bit unsigned value decodes intact, so the full unsigned range is accepted.
  EXPECT_EQ(InputReceipt::fromJson(
                *parseJson(R"({"kind":"inputReceipt","sessionID":"s","sequence":18446744073709551615})"))
                ->sequence,
            18446744073709551615u);
}

}  // namespace
}  // namespace varnex::session
