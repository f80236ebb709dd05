/*
 * Checks the cellular branch of AdaptiveStreamPolicy. cellular() builds the Inputs of an automatic
 * phone session, and each test varies one or two of them. Every update call returns a profile and
 * leaves cellularDetailLevel set on the policy. That level survives between calls on the same
 * policy object, so a sequence of samples can test how the level falls and climbs. runTrace checks
 * each sample of such a sequence against a CellStep row, and each test builds its own policy so no
 * level carries over between tests.
 */
#include "session/adaptive_stream_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnex::session {
namespace {

using Inputs = AdaptiveStreamPolicy::Inputs;
using Resolution = StreamingResolution;

// A phone on cellular, control allowed, everything automatic, measured 40 ms round trip, 4 ms decode.
Inputs cellular(std::optional<double> bitrate) {
  Inputs in;
  in.availableBitrate = bitrate;
  in.feedback = StreamFeedback::makeDefault("5f0c9a4e-1d2b-4c3a-9e8f-7a6b5c4d3e2f");
  in.feedback.cellular = true;
  in.feedback.rtt = 0.04;
  in.feedback.decodeMilliseconds = 4;
  // Clearing this flag is enough on its own to make a sample count as bad and force level 0, as
  // StaleOrStressedSamplesCountAsBad shows.
  in.feedbackFresh = true;
  in.control = true;
  in.maximumCaptureFrameRate = 60;
  return in;
}

// One sample per row: bitrate and loss go in, and the level, resolution, optional reading
// resolution and frame rate are what the policy must report after that sample.
struct CellStep {
  std::optional<double> bitrate;
  double loss;
  std::int64_t level;
  Resolution resolution;
  // Empty where the profile carries no separate reading resolution: at level 0, at level 3, and
  // when the viewer is zoomed in.
  std::optional<Resolution> reading;
  std::int64_t fps;
};

// Builds fresh Inputs for every row, so only bitrate, loss and the shared zoom differ between
// samples. The policy object and its level carry over from one row to the next.
void runTrace(AdaptiveStreamPolicy& policy, const std::vector<CellStep>& trace, double zoom = 1.0) {
  for (std::size_t i = 0; i < trace.size(); ++i) {
    Inputs in = cellular(trace[i].bitrate);
    in.feedback.loss = trace[i].loss;
    in.feedback.zoom = zoom;
    const auto profile = policy.update(in);
    // Placed after update so that any failing expectation below names the sample index.
    SCOPED_TRACE(testing::Message() << "sample " << i);
    EXPECT_EQ(policy.cellularDetailLevel, trace[i].level);
    EXPECT_EQ(profile.resolution, trace[i].resolution);
    EXPECT_EQ(profile.readingResolution, trace[i].reading);
    EXPECT_EQ(profile.fps, trace[i].fps);
    // On this path bitrate and scale do not follow the level: every row expects 40 Mbit/s and a
    // scale of 1.
    EXPECT_EQ(profile.bitrate, 40'000'000);
    EXPECT_EQ(profile.scale, 1.0);
  }
}

// Falling takes one bad sample, while rising one level takes two qualifying samples in a row. Rows
// 2 and 3 lift level 0 to 1 on the second of them, rows 4 and 5 at 10 Mbit/s lift it to 2, and
// rows 6 and 7 at 20 Mbit/s lift it to 3. Within level 1 the frame rate still follows the rate: 30
// fps while the rate is unknown and 45 fps at 10 Mbit/s.
TEST(CellularStreamProfile, LevelDropsAtOnceAndRisesAfterTwoSamples) {
  AdaptiveStreamPolicy policy;
  runTrace(policy,
           {
               {10e6, 0, 2, Resolution::fullHD, Resolution::qhd, 60},   // no earlier level: straight to 2
               {10e6, 0.03, 0, Resolution::hd, std::nullopt, 24},       // loss: level 0 at once
               {std::nullopt, 0, 0, Resolution::hd, std::nullopt, 24},  // unknown counts as 2.5 Mbit/s
               {std::nullopt, 0, 1, Resolution::hd, Resolution::fullHD, 30},
               {10e6, 0, 1, Resolution::hd, Resolution::fullHD, 45},
               {10e6, 0, 2, Resolution::fullHD, Resolution::qhd, 60},
               {20e6, 0, 2, Resolution::fullHD, Resolution::qhd, 60},
               {20e6, 0, 3, Resolution::native, std::nullopt, 60},
           });
}

// Starts at level 1, whose class is hd in the first trace. A zoom of 1.5 moves the resolution up
// one class to fullHD and drops the reading resolution, while 3 Mbit/s keeps the level at 1.
TEST(CellularStreamProfile, ZoomedInViewerGetsTheNextClassWithoutAReadingResolution) {
  AdaptiveStreamPolicy policy;
  policy.cellularDetailLevel = 1;
  runTrace(policy, {{3e6, 0, 1, Resolution::fullHD, std::nullopt, 30}}, 1.5);
}

// Each rate gets a fresh policy, so it is a first sample and lands on level 0. The frame rate
// rises with the rate: 200 kbit/s gives 5, 300 kbit/s gives 8, 800 kbit/s gives 12, 1.2 Mbit/s
// gives 15 and 1.9 Mbit/s gives 24.
TEST(CellularStreamProfile, SlowLinksGetFewFrames) {
  for (const auto& [bitrate, fps] : std::vector<std::pair<double, std::int64_t>>{
           {1'200'000, 15}, {300'000, 8}, {200'000, 5}, {800'000, 12}, {1'900'000, 24}}) {
    AdaptiveStreamPolicy policy;
    EXPECT_EQ(policy.update(cellular(bitrate)).fps, fps) << bitrate;
    EXPECT_EQ(policy.cellularDetailLevel, 0);
  }
}

// On a fresh policy, 10 Mbit/s alone gives level 2, so each change levelAfter applies is tested by
// itself. Stale feedback, a CPU limit, 19 ms decode, 36 ms packet jitter or 351 ms jitter each
// makes the first sample bad and yields level 0.
TEST(CellularStreamProfile, StaleOrStressedSamplesCountAsBad) {
  const auto levelAfter = [](auto change) {
    AdaptiveStreamPolicy policy;
    Inputs in = cellular(10e6);
    change(in);
    policy.update(in);
    return *policy.cellularDetailLevel;
  };
  EXPECT_EQ(levelAfter([](Inputs&) {}), 2);
  EXPECT_EQ(levelAfter([](Inputs& in) { in.feedbackFresh = false; }), 0);
  EXPECT_EQ(levelAfter([](Inputs& in) { in.cpuLimited = true; }), 0);
  EXPECT_EQ(levelAfter([](Inputs& in) { in.feedback.decodeMilliseconds = 19; }), 0);
  EXPECT_EQ(levelAfter([](Inputs& in) { in.feedback.packetJitterMilliseconds = 36; }), 0);
  EXPECT_EQ(levelAfter([](Inputs& in) { in.feedback.jitterMilliseconds = 351; }), 0);
}

// Uses 30 Mbit/s, 120 Hz capture and display, and a 3840x2160 capture. The first two samples stay
// at native resolution and 60 fps; from the third sample on, the profile switches to 120 fps at
// fullHD.
TEST(CellularStreamProfile, HighRateAndFullHDOnlyOnTheThirdQualifyingSample) {
  AdaptiveStreamPolicy policy;
  std::vector<std::pair<std::int64_t, Resolution>> seen;
  for (int i = 0; i < 4; ++i) {
    Inputs in = cellular(30e6);
    in.maximumCaptureFrameRate = 120;
    in.feedback.maximumFrameRate = 120;
    in.feedback.rtt = 0.03;
    in.feedback.decodeMilliseconds = 3;
    in.captureResolution = StreamResolution{3840, 2160};
    in.feedback.monitorPixels = StreamResolution{2532, 1170};
    const auto profile = policy.update(in);
    seen.emplace_back(profile.fps, profile.resolution);
    if (i == 3) {
      EXPECT_EQ(profile.readingResolution, std::nullopt);
      // On the 120 fps profile the 3840x2160 source is capped to the fullHD size 1920x1080, while
      // the monitor size passes through unchanged.
      EXPECT_EQ(profile.capturePixelLimit, (StreamResolution{1920, 1080}));
      EXPECT_EQ(profile.monitorPixels, (StreamResolution{2532, 1170}));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, Resolution>>{{60, Resolution::native},
                                                                    {60, Resolution::native},
                                                                    {120, Resolution::fullHD},
                                                                    {120, Resolution::fullHD}}));
}

// At level 0 the class is hd, so a 3840x2160 capture is limited to 1280x720. With no capture
// resolution known, the limit reported is the monitor's own 2532x1170.
TEST(CellularStreamProfile, CapturePixelLimitFollowsTheZoomedInClassAndTheMinimumShortSide) {
  AdaptiveStreamPolicy policy;
  Inputs in = cellular(1e6);  // level 0: hd
  in.captureResolution = StreamResolution{3840, 2160};
  in.feedback.monitorPixels = StreamResolution{2532, 1170};
  EXPECT_EQ(policy.update(in).capturePixelLimit, (StreamResolution{1280, 720}));
  in.captureResolution.reset();
  EXPECT_EQ(policy.update(in).capturePixelLimit, (StreamResolution{2532, 1170}));
}

// An unchanged cellular() input takes the cellular path. Each other lambda changes one input, and
// any one of them leaves cellularDetailLevel empty: no control, a cable link, data saving, a
// detail preference, a fixed resolution, or an unknown cellular flag.
TEST(CellularStreamProfile, OnlyWithEverythingAutomaticAndControl) {
  const auto takesCellularPath = [](auto change) {
    AdaptiveStreamPolicy policy;
    Inputs in = cellular(10e6);
    change(in);
    policy.update(in);
    return policy.cellularDetailLevel.has_value();
  };
  EXPECT_TRUE(takesCellularPath([](Inputs&) {}));
  EXPECT_FALSE(takesCellularPath([](Inputs& in) { in.control = false; }));
  EXPECT_FALSE(takesCellularPath([](Inputs& in) { in.cable = true; }));
  EXPECT_FALSE(takesCellularPath([](Inputs& in) { in.feedback.conserveData = true; }));
  EXPECT_FALSE(takesCellularPath([](Inputs& in) { in.feedback.preference = StreamingPreference::detail; }));
  EXPECT_FALSE(takesCellularPath([](Inputs& in) { in.feedback.resolution = Resolution::fullHD; }));
  EXPECT_FALSE(takesCellularPath([](Inputs& in) { in.feedback.cellular.reset(); }));
}

}  // namespace
}  // namespace varnex::session
