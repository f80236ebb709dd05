/*
 * Drives AdaptiveStreamPolicy::update with hand-built samples and checks the levels, counters and
 * StreamProfile after each one. The healthy and desktop helpers build a baseline Inputs, which
 * each test then varies in the fields it cares about. Traces are tables of per-sample inputs and
 * expected results, replayed in order on one policy object, because the policy keeps its level,
 * desktopResolutionLevel, cablePressure and sample counters between calls. Some tests seed that
 * state by assigning public fields before the first update. The last test runs 200 random runs of
 * 60 samples each and checks the ranges of the profile, the capture size and every counter.
 */
#include "session/adaptive_stream_policy.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace varnex::session {
namespace {

using Inputs = AdaptiveStreamPolicy::Inputs;
using Resolution = StreamingResolution;
using Preference = StreamingPreference;

// Passed to StreamFeedback::makeDefault here and to isValid in the random test, so both must use
// the same value.
constexpr const char* kSession = "5f0c9a4e-1d2b-4c3a-9e8f-7a6b5c4d3e2f";

// A fresh, measured sample on a healthy link: 20 ms round trip, no loss, 4 ms decode.
Inputs healthy(double bitrate) {
  // Every field not set below keeps its default, and callers may pass any bitrate, including
  // negative, NaN or infinite values.
  Inputs in;
  in.availableBitrate = bitrate;
  in.feedback = StreamFeedback::makeDefault(kSession);
  in.feedback.rtt = 0.02;
  in.feedback.decodeMilliseconds = 4;
  // Marks the sample as newly measured; CablePressureNeedsAMeasuredLinkToRecover shows that cable
  // pressure never steps back without this.
  in.feedbackFresh = true;
  // A capture ceiling of 60 blocks the climb to 90 fps, as HighFrameRateNeedsEveryCondition
  // checks; tests that want high rates raise it to 120.
  in.maximumCaptureFrameRate = 60;
  return in;
}

// With no bitrate estimate and default feedback, one update keeps level 2 and gives the automatic
// profile of 12 Mbit/s, 60 fps and scale 1.0.
TEST(AdaptiveStreamPolicy, FirstDefaultSampleKeepsTheStartingPoint) {
  AdaptiveStreamPolicy policy;
  Inputs in;
  in.feedback = StreamFeedback::makeDefault(kSession);
  const auto profile = policy.update(in);
  EXPECT_EQ(policy.level, 2);
  EXPECT_EQ(
      profile,
      (StreamProfile{.bitrate = 12'000'000, .fps = 60, .scale = 1.0, .resolution = Resolution::automatic}));
}

// One sample of a trace and what the policy must show after it.
struct Step {
  double bitrate;
  double loss;
  // Expected policy.level after the sample, in the range 0 to 3.
  std::int64_t level;
  // Expected profile.scale; under responsiveness it identifies the level on its own.
  double scale;
};

TEST(AdaptiveStreamPolicy, QualityRisesOnlyOnTheThirdConsecutiveHealthySample) {
  // Responsiveness shows every level in its scale: 2.0, 1.5, 1.25, 1.0. 20 Mbit/s carries level 3
  // (12 Mbit/s rung within 85 %), 8 Mbit/s exactly level 2 (the 6 Mbit/s rung).
  const std::vector<Step> trace{
      {20e6, 0, 2, 1.25},    {20e6, 0, 2, 1.25},   {8e6, 0, 2, 1.25},  // an equal target restarts the count
      {20e6, 0, 2, 1.25},    {20e6, 0, 2, 1.25},   {20e6, 0, 3, 1.0},  // third in a row: one step up
      {20e6, 0.09, 2, 1.25},                                           // heavy loss: down at once
      {20e6, 0.09, 1, 1.5},  {20e6, 0.09, 0, 2.0}, {20e6, 0.09, 0, 2.0},  // and at 0 it stays
      {1e6, 0, 0, 2.0},      {3e6, 0, 0, 2.0},     {3e6, 0, 0, 2.0},     {3e6, 0, 1, 1.5},
  };
  // One policy serves the whole trace, so the count of healthy samples carries from row to row and
  // the order of rows matters.
  AdaptiveStreamPolicy policy;
  // The last four rows repeat the climb from the bottom: 1 Mbit/s holds level 0, then three 3
  // Mbit/s samples in a row lift it to 1 on the third, taking the scale from 2.0 to 1.5.
  for (std::size_t i = 0; i < trace.size(); ++i) {
    Inputs in = healthy(trace[i].bitrate);
    in.feedback.preference = Preference::responsiveness;
    in.feedback.loss = trace[i].loss;
    const auto profile = policy.update(in);
    EXPECT_EQ(policy.level, trace[i].level) << "sample " << i;
    EXPECT_EQ(profile.scale, trace[i].scale) << "sample " << i;
  }
}

// Negative, zero, NaN and infinite estimates each run on a fresh policy preset to level 3, and
// none of them may move it.
TEST(AdaptiveStreamPolicy, AnUnusableEstimateCountsAsUnknown) {
  for (const double estimate :
       {-5.0, 0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    AdaptiveStreamPolicy policy;
    policy.level = 3;
    Inputs in = healthy(estimate);
    policy.update(in);
    EXPECT_EQ(policy.level, 3) << estimate;  // unknown: the bandwidth level is the current level
  }
  // Control case: a real but low 1 Mbit/s estimate drops level 3 straight to 0 in one sample, so
  // the unchanged level above comes from setting the estimate aside, not from ignoring bandwidth.
  AdaptiveStreamPolicy policy;
  policy.level = 3;
  policy.update(healthy(1e6));
  EXPECT_EQ(policy.level, 0);
}

struct CableStep {
  double rtt;
  // Expected cablePressure, 0 to 2; the random test holds it to that range.
  std::int64_t pressure;
  std::int64_t level;
  std::int64_t bitrate;
  std::int64_t fps;
  double scale;
};

TEST(AdaptiveStreamPolicy, CablePressureRisesAtOnceAndStepsBackAfterThreeCleanSamples) {
  const std::vector<CableStep> trace{
      {0.010, 0, 2, 40'000'000, 60, 1.0},  // clean and measured: the full cable ceiling
      {0.070, 2, 0, 6'000'000, 30, 2.0},   // a 60 ms rise: pressure 2 at once
      {0.010, 2, 0, 6'000'000, 30, 2.0},
      {0.010, 2, 0, 6'000'000, 30, 2.0},
      {0.010, 1, 0, 12'000'000, 30, 2.0},  // third clean sample: one step back
      {0.010, 1, 0, 12'000'000, 30, 2.0},
      {0.010, 1, 1, 12'000'000, 45, 1.5},  // the level and the frame rate climb on their own counts
      {0.010, 0, 1, 40'000'000, 45, 1.5},
      {0.035, 1, 1, 12'000'000, 45, 1.5},  // a 25 ms rise: pressure 1 at once
  };
  // The rises named in the trace are measured from the 10 ms first sample. Pressure 2 gives 6
  // Mbit/s, 30 fps and level 0; pressure 1 gives 12 Mbit/s; pressure 0 restores the 40 Mbit/s
  // cable ceiling. The 50 Mbit/s estimate sits above each of these values. Pressure steps back
  // again at sample 7, three clean samples after its last step at sample 4.
  AdaptiveStreamPolicy policy;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    Inputs in = healthy(50e6);
    // Cable with the default preference is the cable-auto case, the only one where pressure
    // applies.
    in.cable = true;
    in.feedback.rtt = trace[i].rtt;
    const auto profile = policy.update(in);
    EXPECT_EQ(policy.cablePressure, trace[i].pressure) << "sample " << i;
    EXPECT_EQ(policy.level, trace[i].level) << "sample " << i;
    EXPECT_EQ(profile.bitrate, trace[i].bitrate) << "sample " << i;
    EXPECT_EQ(profile.fps, trace[i].fps) << "sample " << i;
    EXPECT_EQ(profile.scale, trace[i].scale) << "sample " << i;
  }
}

TEST(AdaptiveStreamPolicy, CablePressureNeedsAMeasuredLinkToRecover) {
  AdaptiveStreamPolicy policy;
  // Seeded directly, so no RTT spike is needed to reach pressure 2.
  policy.cablePressure = 2;
  for (int i = 0; i < 5; ++i) {
    Inputs in = healthy(50e6);
    in.cable = true;
    in.feedbackFresh = false;  // stale feedback proves nothing about the cable
    policy.update(in);
  }
  // Five stale samples are more than the three clean ones that would otherwise step pressure back,
  // so stale feedback must not count toward recovery.
  EXPECT_EQ(policy.cablePressure, 2);
  Inputs other = healthy(50e6);
  other.cable = true;
  // One sample under another preference clears the pressure to 0 at once, with no count of clean
  // samples needed.
  other.feedback.preference = Preference::detail;  // not cable-auto: pressure does not apply
  policy.update(other);
  EXPECT_EQ(policy.cablePressure, 0);
}

struct FrameStep {
  double loss;
  std::int64_t fps;
  Resolution resolution;
};

// The frame rate goes from 60 to 90 to 120, each step on a third healthy sample, and the
// resolution is fullHD while it is above 60. The 3 % loss sample drops it to 30 at once. The climb
// then restarts at 30, 45, 60, 90 and 120, each rung taken on the third sample after the one
// before.
TEST(AdaptiveStreamPolicy, HighFrameRateClimbsSixtyNinetyOneTwentyAndComesBackInSteps) {
  const std::vector<FrameStep> trace{
      {0, 60, Resolution::automatic}, {0, 60, Resolution::automatic},    {0, 90, Resolution::fullHD},
      {0, 90, Resolution::fullHD},    {0, 90, Resolution::fullHD},       {0, 120, Resolution::fullHD},
      {0, 120, Resolution::fullHD},   {0.03, 30, Resolution::automatic},  // loss: 30 fps at once
      {0, 30, Resolution::automatic}, {0, 30, Resolution::automatic},    {0, 45, Resolution::automatic},
      {0, 45, Resolution::automatic}, {0, 45, Resolution::automatic},    {0, 60, Resolution::automatic},
      {0, 60, Resolution::automatic}, {0, 60, Resolution::automatic},    {0, 90, Resolution::fullHD},
      {0, 90, Resolution::fullHD},    {0, 90, Resolution::fullHD},       {0, 120, Resolution::fullHD},
  };
  AdaptiveStreamPolicy policy;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    // 30 Mbit/s is enough for high rates, while HighFrameRateNeedsEveryCondition shows that 11
    // Mbit/s is not.
    Inputs in = healthy(30e6);
    in.maximumCaptureFrameRate = 120;
    in.feedback.maximumFrameRate = 120;
    // A nonzero decode time counts as a measurement, while zero counts as none and blocks high
    // rates.
    in.feedback.decodeMilliseconds = 3;
    in.feedback.loss = trace[i].loss;
    const auto profile = policy.update(in);
    EXPECT_EQ(profile.fps, trace[i].fps) << "sample " << i;
    EXPECT_EQ(profile.resolution, trace[i].resolution) << "sample " << i;
  }
}

TEST(AdaptiveStreamPolicy, HighFrameRateNeedsEveryCondition) {
  // Three samples are exactly enough for one rise. Reaching 90 fps therefore shows that the
  // changed input allowed the climb, and staying lower shows that it blocked it.
  const auto reaches90 = [](auto change) {
    AdaptiveStreamPolicy policy;
    StreamProfile profile;
    for (int i = 0; i < 3; ++i) {
      Inputs in = healthy(30e6);
      in.maximumCaptureFrameRate = 120;
      in.feedback.maximumFrameRate = 120;
      change(in);
      profile = policy.update(in);
    }
    return profile.fps == 90;
  };
  // The unchanged baseline must reach 90, so each false result below is caused by its single
  // change.
  EXPECT_TRUE(reaches90([](Inputs&) {}));
  EXPECT_FALSE(reaches90([](Inputs& in) { in.availableBitrate = 11e6; }));
  EXPECT_FALSE(reaches90([](Inputs& in) { in.maximumCaptureFrameRate = 60; }));
  EXPECT_FALSE(reaches90([](Inputs& in) { in.feedback.decodeMilliseconds = 0; }));  // no decode measurement
  EXPECT_FALSE(reaches90([](Inputs& in) { in.feedback.jitterMilliseconds = 40; }));
  EXPECT_FALSE(reaches90([](Inputs& in) { in.feedback.resolution = Resolution::qhd; }));
  EXPECT_FALSE(reaches90([](Inputs& in) { in.cpuLimited = true; }));
  // Native-size-only viewers get high rates on a cable with a capture that already fits 1080p.
  EXPECT_FALSE(reaches90([](Inputs& in) { in.feedback.highRefreshRequiresNativeSize = true; }));
  EXPECT_TRUE(reaches90([](Inputs& in) {
    in.feedback.highRefreshRequiresNativeSize = true;
    in.cable = true;
    in.feedback.preference = Preference::responsiveness;  // not cable-auto, so no pressure applies
    in.captureResolution = StreamResolution{1920, 1080};
  }));
}

// Starts with a 50 Mbit/s estimate, 120 fps capability and a monitor size, any of which would
// otherwise raise the profile.
TEST(AdaptiveStreamPolicy, DataSaverCapsEverything) {
  AdaptiveStreamPolicy policy;
  Inputs in = healthy(50e6);
  in.control = true;
  in.feedback.preference = Preference::dataSaver;
  in.feedback.maximumFrameRate = 120;
  in.maximumCaptureFrameRate = 120;
  in.feedback.monitorPixels = StreamResolution{2532, 1170};
  StreamProfile profile;
  // Six samples give every counter time to climb. The profile still stays at the 2.5 Mbit/s floor,
  // 30 fps and hd, with no monitorPixels, and the desktop level stays at 1.
  for (int i = 0; i < 6; ++i) profile = policy.update(in);
  EXPECT_EQ(profile.bitrate, 2'500'000);
  EXPECT_EQ(profile.fps, 30);
  EXPECT_EQ(profile.resolution, Resolution::hd);
  EXPECT_EQ(profile.monitorPixels, std::nullopt);  // no desktop mode
  EXPECT_EQ(policy.desktopResolutionLevel, 1);
  // Conserve data with another preference is data saver too.
  AdaptiveStreamPolicy other;
  in.feedback.preference = Preference::maximum;
  in.feedback.conserveData = true;
  EXPECT_EQ(other.update(in).bitrate, 2'500'000);
}

TEST(AdaptiveStreamPolicy, BitrateCapsByPreferenceAndResolution) {
  struct Cap {
    Preference preference;
    Resolution resolution;
    bool cable;
    std::int64_t bitrate;
  };
  const Cap caps[] = {
      {Preference::automatic, Resolution::automatic, false, 12'000'000},
      {Preference::automatic, Resolution::hd, false, 6'000'000},
      {Preference::automatic, Resolution::native, false, 12'000'000},
      {Preference::automatic, Resolution::automatic, true, 40'000'000},
      {Preference::detail, Resolution::automatic, true, 12'000'000},
      {Preference::maximum, Resolution::qhd, false, 20'000'000},
      {Preference::maximum, Resolution::native, false, 40'000'000},
      {Preference::responsiveness, Resolution::fullHD, false, 12'000'000},
  };
  // Each row uses a fresh policy and a 50 Mbit/s estimate, so the bitrate is the cap for its
  // preference, resolution and cable flag, not a limit set by the link. Cable lifts automatic to
  // 40 Mbit/s but leaves detail at 12 Mbit/s.
  for (const auto& c : caps) {
    AdaptiveStreamPolicy policy;
    Inputs in = healthy(50e6);
    in.feedback.preference = c.preference;
    in.feedback.resolution = c.resolution;
    in.cable = c.cable;
    EXPECT_EQ(policy.update(in).bitrate, c.bitrate)
        << rawValue(c.preference) << " " << rawValue(c.resolution) << " cable " << c.cable;
  }
}

// Desktop mode: control allowed, auto preference and automatic resolution, not on cellular.
Inputs desktop(double bitrate) {
  Inputs in = healthy(bitrate);
  in.control = true;
  // Both sizes are set because the desktop profile passes monitorPixels through and sets a
  // capturePixelLimit, and the tests check both.
  in.feedback.monitorPixels = StreamResolution{2560, 1600};
  in.captureResolution = StreamResolution{5120, 2880};
  return in;
}

TEST(AdaptiveStreamPolicy, DesktopModeResolutionLevelAndBitrate) {
  AdaptiveStreamPolicy policy;
  Inputs in = desktop(0);
  // Resets the estimate, leaving none at all, the other kind of unknown next to the unusable
  // values tested earlier.
  in.availableBitrate.reset();
  const auto profile = policy.update(in);
  EXPECT_EQ(policy.desktopResolutionLevel, 1);
  EXPECT_EQ(profile.resolution, Resolution::fullHD);
  EXPECT_EQ(profile.bitrate, 20'000'000);  // the qhd maximum, one step above
  EXPECT_EQ(profile.scale, 1.0);
  EXPECT_EQ(profile.monitorPixels, (StreamResolution{2560, 1600}));
  EXPECT_EQ(profile.capturePixelLimit, (StreamResolution{1920, 1080}));
}

TEST(AdaptiveStreamPolicy, DesktopLevelRisesOnThirdSampleAndDropsAfterTwoBandwidthLimitedOnes) {
  AdaptiveStreamPolicy policy;
  std::vector<std::int64_t> levels;
  for (int i = 0; i < 7; ++i) {
    // The comma operator runs update first and then records the level it left.
    levels.push_back((policy.update(desktop(30e6)), policy.desktopResolutionLevel));
  }
  // At 30 Mbit/s the level rises from 1 to 2 at sample 3 and from 2 to 3 at sample 6, each on a
  // third sample.
  EXPECT_EQ(levels, (std::vector<std::int64_t>{1, 1, 2, 2, 2, 3, 3}));
  for (int i = 0; i < 2; ++i) {
    Inputs in = desktop(12e6);  // allows level 2
    in.interactive = true;
    in.bandwidthLimited = true;
    policy.update(in);
    levels.push_back(policy.desktopResolutionLevel);
  }
  EXPECT_EQ(levels.back(), 2);
  // After the first interactive, bandwidth-limited sample the level is still 3; it drops one step
  // only on the second.
  EXPECT_EQ(levels[levels.size() - 2], 3);
}

TEST(AdaptiveStreamPolicy, StillViewerKeepsNativeWhileAMovingOneDropsAtOnce) {
  AdaptiveStreamPolicy still;
  still.desktopResolutionLevel = 3;
  // At 1.5 Mbit/s a viewer that is not interactive keeps level 3 and native resolution.
  auto profile = still.update(desktop(1'500'000));
  EXPECT_EQ(still.desktopResolutionLevel, 3);
  EXPECT_EQ(profile.resolution, Resolution::native);

  AdaptiveStreamPolicy moving;
  moving.desktopResolutionLevel = 3;
  Inputs in = desktop(1'500'000);
  in.interactive = true;
  profile = moving.update(in);
  // An interactive viewer at the same rate falls from level 3 to 0, with hd resolution, in one
  // sample rather than one step per sample.
  EXPECT_EQ(moving.desktopResolutionLevel, 0);
  EXPECT_EQ(profile.resolution, Resolution::hd);
}

TEST(AdaptiveStreamPolicy, RelayedReaderGetsFullHDReadingAndAFrameBudget) {
  AdaptiveStreamPolicy policy;
  policy.desktopResolutionLevel = 0;
  Inputs in = desktop(1'500'000);
  in.relayed = true;
  const auto profile = policy.update(in);
  // At level 0 a relayed link streams hd but reads at fullHD, which sets both the bitrate and the
  // 1920x1080 capture limit.
  EXPECT_EQ(profile.resolution, Resolution::hd);
  EXPECT_EQ(profile.readingResolution, Resolution::fullHD);
  EXPECT_LE(profile.fps, 24);
  EXPECT_EQ(profile.bitrate, 12'000'000);  // the reading resolution's maximum
  EXPECT_EQ(profile.capturePixelLimit, (StreamResolution{1920, 1080}));

  // The frame budget follows the bitrate.
  for (const auto& [bitrate, cap] : std::vector<std::pair<double, std::int64_t>>{
           {200'000, 5}, {400'000, 8}, {800'000, 12}, {1'000'000, 18}}) {
    AdaptiveStreamPolicy p;
    Inputs relayed = desktop(bitrate);
    relayed.relayed = true;
    EXPECT_EQ(p.update(relayed).fps, cap) << bitrate;
  }
}

TEST(AdaptiveStreamPolicy, CellularViewerWithEverythingAutomaticGetsTheCellularProfile) {
  AdaptiveStreamPolicy policy;
  Inputs in = healthy(10e6);
  in.control = true;
  in.feedback.cellular = true;
  // Even with a 10 Mbit/s estimate the profile carries 40 Mbit/s and scale 1.0, and
  // cellularDetailLevel becomes 2.
  const auto profile = policy.update(in);
  EXPECT_EQ(profile.bitrate, 40'000'000);
  EXPECT_EQ(profile.scale, 1.0);
  EXPECT_EQ(policy.cellularDetailLevel, 2);
  // Any other path forgets the cellular level.
  in.feedback.cellular = false;
  // With cellular off on the next sample, cellularDetailLevel must go back to nullopt.
  policy.update(in);
  EXPECT_EQ(policy.cellularDetailLevel, std::nullopt);
}

// Random samples, fixed seed: whatever the inputs, the profile stays inside the limits the capture and
// the encoder rely on, and the levels move as the policy promises.
TEST(AdaptiveStreamPolicyInvariants, HoldOverRandomInputs) {
  std::mt19937_64 random(0x5EED2026);
  const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  const auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  const auto integer = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  // Gives an even side from 2 to high: it picks 1 to high/2 and doubles it, so 3840 allows 2 to
  // 3840.
  const auto evenSide = [&](std::int64_t high) { return 2 * integer(1, high / 2); };

  for (int run = 0; run < 200; ++run) {
    AdaptiveStreamPolicy policy;
    // One preference per run, used for about 80 % of samples, so state built under one preference
    // is mostly carried on under it and sometimes switched.
    const Preference preference = kStreamingPreferenceCases[static_cast<std::size_t>(integer(0, 4))];
    for (int sample = 0; sample < 60; ++sample) {
      Inputs in;
      // About 10 % of samples have no estimate. Of the rest, 10 % are drawn from -1e6 to 1e12 to
      // include unusable and huge values. The others are exp of 11 to 19, roughly 60 kbit/s to 180
      // Mbit/s, spread evenly on a log scale.
      if (chance(0.9)) in.availableBitrate = chance(0.1) ? uniform(-1e6, 1e12) : std::exp(uniform(11, 19));
      StreamFeedback& f = in.feedback;
      f = StreamFeedback::makeDefault(kSession);
      f.preference =
          chance(0.8) ? preference : kStreamingPreferenceCases[static_cast<std::size_t>(integer(0, 4))];
      // The RTT is 0 in 10 % of samples; otherwise it is mostly up to 0.3 s, with a tail up to 60
      // s.
      f.rtt = chance(0.1) ? 0 : uniform(0.001, chance(0.1) ? 60 : 0.3);
      f.loss = chance(0.6) ? 0 : uniform(0, chance(0.2) ? 1 : 0.1);
      f.decodeMilliseconds = uniform(0, chance(0.1) ? 10'000 : 40);
      f.constrained = chance(0.1);
      if (chance(0.3)) f.zoom = uniform(1, 4);
      if (chance(0.5)) f.resolution = kStreamingResolutionCases[static_cast<std::size_t>(integer(0, 4))];
      if (chance(0.7)) f.jitterMilliseconds = uniform(0, chance(0.1) ? 10'000 : 200);
      if (chance(0.5)) f.packetJitterMilliseconds = uniform(0, 60);
      if (chance(0.1)) f.conserveData = chance(0.5);
      if (chance(0.5)) f.maximumFrameRate = integer(30, 120);
      if (chance(0.5)) f.cellular = chance(0.5);
      if (chance(0.5)) f.frameDropFraction = uniform(0, chance(0.2) ? 1 : 0.05);
      if (chance(0.2)) f.highRefreshRequiresNativeSize = chance(0.5);
      if (chance(0.6)) {
        f.monitorPixels = StreamResolution{evenSide(3840), evenSide(3840)};
        // Draws again until the area fits kMaxStreamArea, so that the feedback passes isValid
        // below.
        while (f.monitorPixels->width * f.monitorPixels->height > kMaxStreamArea)
          f.monitorPixels = StreamResolution{evenSide(3840), evenSide(3840)};
      }
      // Stops the run if the generator made feedback that the policy is not required to accept.
      ASSERT_TRUE(f.isValid(kSession));
      in.cpuLimited = chance(0.1);
      in.interactive = chance(0.5);
      if (chance(0.7)) in.sentFrameRate = uniform(0, 120);
      in.encodeMilliseconds = chance(0.1) ? std::numeric_limits<double>::quiet_NaN() : uniform(0, 50);
      in.maximumCaptureFrameRate = chance(0.5) ? 60 : integer(30, 120);
      in.cable = chance(0.2);
      // The current capture size is one the capture made: through the even-size rule.
      if (chance(0.8))
        in.captureResolution = StreamResolution::evenSize(static_cast<double>(integer(1, 8192)),
                                                          static_cast<double>(integer(1, 8192)));
      in.feedbackFresh = chance(0.8);
      if (chance(0.7)) in.capturedFrameRate = uniform(0, 120);
      in.fittedDirect = chance(0.3);
      in.extendedDisplay = chance(0.2);
      in.fittedDisplayActive = chance(0.2);
      // The generator never sets control together with cable.
      in.control = !in.cable && chance(0.7);
      in.natTraversal = chance(0.5);
      in.relayed = chance(0.2);
      in.bandwidthLimited = chance(0.3);

      // A copy of the state before the step, for the one-step bounds on levels and baselineRTT.
      const AdaptiveStreamPolicy before = policy;
      const StreamProfile profile = policy.update(in);
      SCOPED_TRACE(testing::Message() << "run " << run << " sample " << sample);

      EXPECT_GE(profile.fps, 5);
      // The fps ceiling is the capture maximum clamped to 30 to 120; for example, a capture
      // maximum of 45 allows up to 45.
      EXPECT_LE(profile.fps,
                std::min<std::int64_t>(120, std::max<std::int64_t>(30, in.maximumCaptureFrameRate)));
      // The returned fps and the stored motionFPS must always agree.
      EXPECT_EQ(profile.fps, policy.motionFPS);
      EXPECT_GE(profile.bitrate, 2'500'000);
      EXPECT_LE(profile.bitrate, 40'000'000);
      EXPECT_TRUE(profile.scale == 1.0 || profile.scale == 1.25 || profile.scale == 1.5 ||
                  profile.scale == 2.0);
      if (profile.capturePixelLimit) {
        const auto [w, h] = *profile.capturePixelLimit;
        EXPECT_TRUE(w % 2 == 0 && h % 2 == 0 && w >= 2 && h >= 2) << w << "x" << h;
        EXPECT_LE(std::max(w, h), kMaxStreamLongSide);
        EXPECT_LE(w * h, kMaxStreamArea);
      }
      // Whatever display the capture then sizes with this profile.
      const auto capture = profile.captureSize(integer(1, 8192), integer(1, 8192), uniform(0, 2));
      EXPECT_TRUE(capture.width % 2 == 0 && capture.height % 2 == 0 && capture.width >= 2 &&
                  capture.height >= 2)
          << capture.width << "x" << capture.height;
      EXPECT_LE(std::max(capture.width, capture.height), kMaxStreamLongSide);
      EXPECT_LE(capture.width * capture.height, kMaxStreamArea);
      if (f.preference == Preference::dataSaver || f.conserveData == true) {
        EXPECT_EQ(profile.bitrate, 2'500'000);
        EXPECT_LE(profile.fps, 30);
      }

      EXPECT_TRUE(policy.level >= 0 && policy.level <= 3);
      // Rises are limited to one step per sample, while falls may be of any size, as the drop from
      // 3 to 0 tested earlier shows.
      EXPECT_LE(policy.level, before.level + 1);  // one step up at most
      EXPECT_TRUE(policy.desktopResolutionLevel >= 0 && policy.desktopResolutionLevel <= 3);
      EXPECT_LE(policy.desktopResolutionLevel, std::max<std::int64_t>(1, before.desktopResolutionLevel + 1));
      EXPECT_TRUE(policy.cablePressure >= 0 && policy.cablePressure <= 2);
      EXPECT_TRUE(!policy.cellularDetailLevel ||
                  (*policy.cellularDetailLevel >= 0 && *policy.cellularDetailLevel <= 3));
      EXPECT_TRUE(policy.quietSamples >= 0 && policy.quietSamples <= 3);
      EXPECT_TRUE(policy.wirelessDetailSamples >= 0 && policy.wirelessDetailSamples <= 3);
      // Counters bounded by "< 3" or "< 2" never keep their firing count once update returns,
      // while those bounded by "<= 3" may.
      EXPECT_TRUE(policy.healthySamples >= 0 && policy.healthySamples < 3);
      EXPECT_TRUE(policy.healthyMotionSamples >= 0 && policy.healthyMotionSamples <= 3);
      EXPECT_TRUE(policy.cableRecoverySamples >= 0 && policy.cableRecoverySamples < 3);
      EXPECT_TRUE(policy.desktopRecoverySamples >= 0 && policy.desktopRecoverySamples < 3);
      EXPECT_TRUE(policy.desktopBandwidthLimitedSamples >= 0 && policy.desktopBandwidthLimitedSamples < 2);
      EXPECT_TRUE(policy.cellularRecoverySamples >= 0 && policy.cellularRecoverySamples < 2);
      if (policy.baselineRTT) {
        EXPECT_GT(*policy.baselineRTT, 0);
        // baselineRTT can only stay or fall, and it must stay positive. On the first sample
        // value_or compares the value with itself.
        EXPECT_LE(*policy.baselineRTT, before.baselineRTT.value_or(*policy.baselineRTT));
      }
      // Stops at the first failing sample, so the log shows that sample rather than every later
      // one of the 12,000.
      if (testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace varnex::session
