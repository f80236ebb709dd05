#include "rtc/h264_profile.h"
#include "rtc/h264_encoder.h"
#include "support/gstreamer_sanitizer.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::rtc {
namespace {

RtpCodec h264(std::string profileLevelId) {
  return RtpCodec{
      "H264", 90000, 0, {{"packetization-mode", "1"}, {"profile-level-id", std::move(profileLevelId)}}};
}

struct RaiseCase {
  const char* name;
  RtpCodec codec;
  std::set<std::string, std::less<>> levels;
  std::string expectedId;  // empty: the codec comes back unchanged
  friend void PrintTo(const RaiseCase& c, std::ostream* os) { *os << c.name; }
};

const std::set<std::string, std::less<>> kHighOnly{std::string(kH264High52)};
const std::set<std::string, std::less<>> kBoth{std::string(kH264Baseline52), std::string(kH264High52)};

const RaiseCase kRaiseCases[] = {
    // An encoder with High 5.2 but not Baseline 5.2: only the high profiles are raised.
    {"HighRaisedWithHighOnly", h264("640020"), kHighOnly, "640034"},
    {"ConstrainedHighRaisedWithHighOnly", h264("640c1f"), kHighOnly, "640c34"},
    {"BaselineKeptWithHighOnly", h264("42001f"), kHighOnly, ""},
    {"ConstrainedBaselineKeptWithHighOnly", h264("42e01f"), kHighOnly, ""},
    {"MainNeverRaised", h264("4d001f"), kBoth, ""},
    // The constraint byte our encoder writes is kept, so the offer matches its stream.
    {"X264ConstrainedBaselineKeepsItsConstraintByte", h264("42c01f"), kBoth, "42c034"},
    {"BaselineRaised", h264("42001f"), kBoth, "420034"},
    {"NoHardwareLevels", h264("640020"), {}, ""},
    {"UnparseableIdKept", h264("zz0020"), kBoth, ""},
    {"ShortIdKept", h264("64002"), kBoth, ""},
    {"NoProfileLevelId", RtpCodec{"H264", 90000, 0, {{"packetization-mode", "1"}}}, kBoth, ""},
    {"OtherCodecUntouched", RtpCodec{"VP8", 90000, 0, {{"profile-level-id", "42c01f"}}}, kBoth, ""},
};

class RaiseH264Level : public testing::TestWithParam<RaiseCase> {};

TEST_P(RaiseH264Level, RaisesOnlyProfilesTheEncoderSupportsAt52) {
  const auto& c = GetParam();
  const auto raised = raiseH264Level(c.codec, c.levels);
  if (c.expectedId.empty()) {
    EXPECT_EQ(raised, c.codec);
  } else {
    auto expected = c.codec;
    expected.parameters["profile-level-id"] = c.expectedId;
    EXPECT_EQ(raised, expected);  // every other parameter stays
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RaiseH264Level, testing::ValuesIn(kRaiseCases), testing_support::NamedCase{});

TEST(H264ProfileLevelId, ReadsProfileAndLevel) {
  const auto cb = parseH264ProfileLevelId("42C01F");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->profile, H264Profile::constrainedBaseline);
  EXPECT_EQ(cb->levelIdc, 0x1f);
  EXPECT_EQ(parseH264ProfileLevelId("4d0032")->profile, H264Profile::main);
  EXPECT_EQ(parseH264ProfileLevelId("640c34")->profile, H264Profile::constrainedHigh);
  EXPECT_FALSE(parseH264ProfileLevelId("ff0034"));  // no such profile
  EXPECT_FALSE(parseH264ProfileLevelId("42c01f0"));
}

TEST(H264Encoder, PrefersX264AndFallsBackToOpenH264) {
  const auto* preferred = chooseEncoder([](std::string_view) { return true; });
  ASSERT_NE(preferred, nullptr);
  EXPECT_EQ(preferred->element, "x264enc");
  // x264 writes the level it is told, so its offer is raised; openh264 chooses its own, so not.
  EXPECT_EQ(offeredH264Codec(*preferred).parameters.at("profile-level-id"), "42c034");

  const auto* fallback = chooseEncoder([](std::string_view element) { return element == "openh264enc"; });
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->element, "openh264enc");
  EXPECT_EQ(offeredH264Codec(*fallback).parameters.at("profile-level-id"), "42c01f");

  EXPECT_EQ(chooseEncoder([](std::string_view) { return false; }), nullptr);
}

}  // namespace
}  // namespace varnex::rtc
