// The statistics pass on scripted reports: pair changes restart the adaptation, feedback staleness, the
// round-trip override, bulk pacing, the sender's limits (and the retry of a failed write), the owner's
// notification rule, the log lines and the quality sample.
#include "runtime/session_statistics.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnex::runtime {
namespace {

using rtc::StatsObject;
using rtc::StatsReport;

// A report with outbound video over a selected pair between two candidates.
struct ReportBuilder {
  // The candidate IDs are built from the pair ID with "l-" and "r-" prefixes, so changing pairID
  // gives a wholly new pair with its own candidates.
  std::string pairID = "pair-1";
  std::string localType = "host";
  std::string remoteType = "host";
  double bytesSent = 10'000;
  double bytesReceived = 2'000;
  // The optional fields are put into the report only when set, so tests can see what happens when
  // a metric is missing.
  std::optional<double> rtt;
  std::optional<double> available;
  double framesEncoded = 0;
  double encodeSeconds = 0;
  double videoBytes = 0;
  std::optional<std::string> limitation;
  // When false, the outbound video and codec objects are left out, as in a report before any video
  // is negotiated.
  bool outbound = true;

  // The objects are linked by ID as in a stats report: the video names transport "t", the
  // transport names the selected pair, the pair names its two candidates, and the video names the
  // "codec" object that holds the MIME type.
  StatsReport build() const {
    StatsReport report;
    if (outbound) {
      StatsObject video{"out",
                        "outbound-rtp",
                        {{"kind", std::string("video")},
                         {"transportId", std::string("t")},
                         {"bytesSent", videoBytes},
                         {"framesEncoded", framesEncoded},
                         {"totalEncodeTime", encodeSeconds},
                         {"framesPerSecond", 30.0},
                         {"codecId", std::string("codec")},
                         {"frameWidth", 1280.0},
                         {"frameHeight", 720.0}}};
      if (limitation) video.values["qualityLimitationReason"] = *limitation;
      report.objects.push_back(video);
      report.objects.push_back({"codec", "codec", {{"mimeType", std::string("video/H264")}}});
    }
    report.objects.push_back({"t", "transport", {{"selectedCandidatePairId", pairID}}});
    StatsObject pair{pairID,
                     "candidate-pair",
                     {{"localCandidateId", std::string("l-" + pairID)},
                      {"remoteCandidateId", std::string("r-" + pairID)},
                      {"bytesSent", bytesSent},
                      {"bytesReceived", bytesReceived}}};
    if (rtt) pair.values["currentRoundTripTime"] = *rtt;
    if (available) pair.values["availableOutgoingBitrate"] = *available;
    report.objects.push_back(pair);
    report.objects.push_back({"l-" + pairID,
                              "local-candidate",
                              {{"address", std::string("192.168.1.2")}, {"candidateType", localType}}});
    report.objects.push_back(
        {"r-" + pairID,
         "remote-candidate",
         {{"ip", std::string("192.168.1.3")}, {"candidateType", remoteType}, {"port", 5000.0}}});
    return report;
  }
};

// wallNow is now plus a fixed offset, so the first pass at 10 starts usage at 1,700,000,010.
// Captured frames grow at 60 per second of now, for example 300 at 5, which the first-frame line
// reports.
StatisticsInputs inputsAt(double now) {
  StatisticsInputs inputs;
  inputs.sessionID = "session-1";
  inputs.control = true;
  inputs.controlChannelReady = true;
  inputs.now = now;
  inputs.wallNow = 1'700'000'000 + now;
  inputs.capturedFrames = static_cast<std::uint64_t>(now * 60);
  return inputs;
}

// The round trip is given in seconds, and the sample shows it in milliseconds: 0.3 becomes 300.
session::StreamFeedback feedback(double rtt, double loss, std::optional<double> jitter = std::nullopt) {
  auto value = session::StreamFeedback::makeDefault("session-1");
  value.rtt = rtt;
  value.loss = loss;
  value.jitterMilliseconds = jitter;
  return value;
}

// The first pass always sees a new pair, so it records both the change time and the usage start.
TEST(SessionStatistics, NewPairRestartsThePolicyAndTheRates) {
  SessionStatistics statistics;
  ReportBuilder report;
  auto first = statistics.process(report.build(), inputsAt(10));
  EXPECT_TRUE(first.pairChanged);
  EXPECT_EQ(statistics.pairChangedAt(), 10);
  EXPECT_EQ(statistics.usageStartedAt(), 1'700'000'010);
  // A congested pass moves the policy away from its start.
  auto in = inputsAt(12);
  // Feedback sent at 11, after the pair was selected at 10, counts as fresh. Its 0.5 s round trip
  // and 20% loss push the policy away from its default.
  in.feedback = feedback(0.5, 0.2);
  in.feedbackTime = 11;
  report.available = 300'000;
  EXPECT_FALSE(statistics.process(report.build(), in).pairChanged);
  ASSERT_NE(statistics.policy(), session::AdaptiveStreamPolicy{});

  // Relayed pair: restarted, usage start kept.
  report.pairID = "pair-2";
  report.localType = "relay";
  // Moving to a relayed pair sets pairChangedAt to 14, but the usage start stays at the first
  // pair's 10.
  const auto moved = statistics.process(report.build(), inputsAt(14));
  EXPECT_TRUE(moved.pairChanged);
  EXPECT_EQ(statistics.pairChangedAt(), 14);
  EXPECT_EQ(statistics.measuredPairID(), "pair-2");
  EXPECT_EQ(statistics.usageStartedAt(), 1'700'000'010);
}

// Switching offlineUSB on counts as a pair change even though the pair ID is the same. Staying on
// the cable on the next pass does not.
TEST(SessionStatistics, MovingOntoTheCableWithTheSamePairRestarts) {
  SessionStatistics statistics;
  ReportBuilder report;
  ASSERT_TRUE(statistics.process(report.build(), inputsAt(1)).pairChanged);
  auto cable = inputsAt(3);
  cable.offlineUSB = true;
  EXPECT_TRUE(statistics.process(report.build(), cable).pairChanged);
  cable.now = 5;
  EXPECT_FALSE(statistics.process(report.build(), cable).pairChanged);
}

struct FreshnessCase {
  const char* name;
  // Feedback is fresh only if it arrived no earlier than the pair change and at most 6 s before
  // now. At 16 − 10 = 6 it is fresh, at 6.5 it is stale, and 9.5 < 10 is stale.
  double feedbackTime;  // the pair was selected at 10
  double now;
  bool fresh;
};

const FreshnessCase kFreshness[] = {
    {"JustReceived", 11, 12, true},
    {"SixSecondsOldExactly", 10, 16, true},
    {"OlderThanSixSeconds", 10, 16.5, false},
    {"BeforeThePairChanged", 9.5, 12, false},
};

class Freshness : public ::testing::TestWithParam<FreshnessCase> {};

// Stale feedback turns round trip, loss and jitter into zeros in the sample rather than carrying
// old values.
TEST_P(Freshness, StaleFeedbackLosesItsMeasurements) {
  SessionStatistics statistics(/*recordsQuality=*/true);
  ReportBuilder report;
  ASSERT_TRUE(statistics.process(report.build(), inputsAt(10)).pairChanged);
  auto in = inputsAt(GetParam().now);
  in.feedback = feedback(0.3, 0.05, 150);
  in.feedbackTime = GetParam().feedbackTime;
  const auto outcome = statistics.process(report.build(), in);
  ASSERT_TRUE(outcome.qualitySample);
  const auto& sample = *outcome.qualitySample;
  EXPECT_EQ(sample["feedbackFresh"], GetParam().fresh);
  EXPECT_EQ(sample["rttMilliseconds"].get<double>(), GetParam().fresh ? 300.0 : 0.0);
  EXPECT_EQ(sample["loss"].get<double>(), GetParam().fresh ? 0.05 : 0.0);
  EXPECT_EQ(sample["jitterMilliseconds"].get<double>(), GetParam().fresh ? 150.0 : 0.0);
  // Stale feedback alone never slows bulk transfers.
  EXPECT_EQ(outcome.bulkTransferDelay, GetParam().fresh ? 0.060 : 0.0);
}

INSTANTIATE_TEST_SUITE_P(Table, Freshness, ::testing::ValuesIn(kFreshness), testing_support::NamedCase{});

struct PacingCase {
  const char* name;
  double feedbackRtt;
  std::optional<double> pairRtt;
  double loss;
  std::optional<double> jitter;
  bool cable;
  double delay;
};

// The limits are a round trip over 0.2 s, loss over 0.025 or jitter over 100 ms, each of which
// gives a 0.060 s delay; values exactly at a limit do not. Off the cable the larger of the
// feedback and pair round trips counts. On the cable the pair's value replaces the feedback's, so
// 0.25 with a pair value of 0.05 uses 0.05 and gives no delay.
const PacingCase kPacing[] = {
    {"Quiet", 0.05, std::nullopt, 0, std::nullopt, false, 0},
    {"RoundTripAtTheLimitExactly", 0.2, std::nullopt, 0, std::nullopt, false, 0},
    {"LossAtTheLimitExactly", 0.05, std::nullopt, 0.025, std::nullopt, false, 0},
    {"JitterAtTheLimitExactly", 0.05, std::nullopt, 0, 100, false, 0},
    {"SlowRoundTrip", 0.21, std::nullopt, 0, std::nullopt, false, 0.060},
    {"Lossy", 0.05, std::nullopt, 0.03, std::nullopt, false, 0.060},
    {"Jittery", 0.05, std::nullopt, 0, 101, false, 0.060},
    {"PairRoundTripLargerCounts", 0.05, 0.25, 0, std::nullopt, false, 0.060},
    {"PairRoundTripSmallerIgnored", 0.25, 0.05, 0, std::nullopt, false, 0.060},
    {"OnTheCableThePairReplacesEvenWhenSmaller", 0.25, 0.05, 0, std::nullopt, true, 0},
};

class BulkPacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(BulkPacing, SlowsBulkTransfersOnlyOnAStrainedLink) {
  SessionStatistics statistics;
  ReportBuilder report;
  report.rtt = GetParam().pairRtt;
  auto first = inputsAt(10);
  first.offlineUSB = GetParam().cable;
  ASSERT_TRUE(statistics.process(report.build(), first).pairChanged);
  auto in = inputsAt(11);
  in.offlineUSB = GetParam().cable;
  in.feedback = feedback(GetParam().feedbackRtt, GetParam().loss, GetParam().jitter);
  // Feedback at 10.5 is after the pair change at 10 and within 6 s of now, so it is always fresh
  // here.
  in.feedbackTime = 10.5;
  EXPECT_EQ(statistics.process(report.build(), in).bulkTransferDelay, GetParam().delay);
}

INSTANTIATE_TEST_SUITE_P(Table, BulkPacing, ::testing::ValuesIn(kPacing), testing_support::NamedCase{});

TEST(SessionStatistics, EncoderLimitsFollowTheProfileAndAFailedWriteIsRetried) {
  SessionStatistics statistics;
  std::vector<rtc::SendParameters> writes;
  bool succeed = false;
  // Records every write and returns the succeed flag, so the test can make the first write fail.
  const auto writer = [&](const rtc::SendParameters& parameters) {
    writes.push_back(parameters);
    return succeed;
  };
  ReportBuilder report;
  const auto profile = statistics.process(report.build(), inputsAt(1)).profile;
  // First application fails: stored as the profile, but not as written.
  auto applied = statistics.apply(profile, writer);
  EXPECT_FALSE(applied.senderWritten);
  EXPECT_TRUE(applied.changed);
  EXPECT_TRUE(applied.notifyOwner);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].maxBitrateBitsPerSecond, static_cast<std::uint32_t>(profile.bitrate));
  EXPECT_EQ(writes[0].maxFramesPerSecond, static_cast<double>(profile.fps));
  // The same profile next pass: written again, and this time it takes.
  succeed = true;
  // The profile is already stored, so changed is false, but it is written again because the last
  // write failed.
  applied = statistics.apply(profile, writer);
  EXPECT_TRUE(applied.senderWritten);
  EXPECT_FALSE(applied.changed);
  EXPECT_EQ(writes.size(), 2u);
  // And then never again while nothing changes.
  applied = statistics.apply(profile, writer);
  EXPECT_FALSE(applied.senderWritten);
  EXPECT_EQ(writes.size(), 2u);

  // Only the bitrate changes: written, stored, the size chosen again, the owner not told.
  auto cheaper = profile;
  cheaper.bitrate = profile.bitrate / 2;
  applied = statistics.apply(cheaper, writer);
  EXPECT_TRUE(applied.senderWritten);
  EXPECT_TRUE(applied.changed);
  EXPECT_FALSE(applied.notifyOwner);
  EXPECT_EQ(writes.back().maxBitrateBitsPerSecond, static_cast<std::uint32_t>(cheaper.bitrate));
  // Only the scale changes: nothing written, the owner not told.
  auto scaled = cheaper;
  // A change in scale alone causes no write here and no notification.
  scaled.scale = 2.0;
  applied = statistics.apply(scaled, writer);
  EXPECT_FALSE(applied.senderWritten);
  EXPECT_FALSE(applied.notifyOwner);
  EXPECT_EQ(writes.size(), 3u);
  // The frame rate changes: written and told.
  auto slower = scaled;
  // A frame-rate change is both written and reported to the owner.
  slower.fps = 15;
  applied = statistics.apply(slower, writer);
  EXPECT_TRUE(applied.senderWritten);
  EXPECT_TRUE(applied.notifyOwner);
  // A reading resolution appearing is told.
  auto reading = slower;
  // A reading resolution appearing where there was none is reported to the owner.
  reading.readingResolution = session::StreamingResolution::fullHD;
  EXPECT_TRUE(statistics.apply(reading, writer).notifyOwner);
}

// The encode time is (1.3 − 1.0) s / (160 − 100) frames = 5 ms. The capture rate is (720 − 600)
// frames / (12 − 10) s = 60 fps. On the first pass both are 0 because there is no earlier sample.
TEST(SessionStatistics, EncodeTimeAndCaptureRateNeedAPreviousSampleOnTheSamePair) {
  SessionStatistics statistics(/*recordsQuality=*/true);
  ReportBuilder report;
  report.framesEncoded = 100;
  report.encodeSeconds = 1.0;
  auto first = statistics.process(report.build(), inputsAt(10));
  EXPECT_EQ((*first.qualitySample)["encodeMilliseconds"].get<double>(), 0.0);
  EXPECT_EQ((*first.qualitySample)["captureFPS"].get<double>(), 0.0);
  report.framesEncoded = 160;
  report.encodeSeconds = 1.3;
  auto second = statistics.process(report.build(), inputsAt(12));
  EXPECT_NEAR((*second.qualitySample)["encodeMilliseconds"].get<double>(), 5.0, 1e-9);
  EXPECT_NEAR((*second.qualitySample)["captureFPS"].get<double>(), 60.0, 1e-9);
  // Without a frame counter there is no capture rate.
  auto uncounted = inputsAt(14);
  // Without a captured-frame count there is no difference to take, so the capture rate is 0.
  uncounted.capturedFrames.reset();
  EXPECT_EQ((*statistics.process(report.build(), uncounted).qualitySample)["captureFPS"].get<double>(), 0.0);
}

// Only serious and critical thermal states mark the viewer as constrained.
TEST(SessionStatistics, ThermalPressureMarksTheViewerConstrained) {
  for (const auto& [state, constrained] :
       {std::pair{platform::ThermalState::nominal, false}, std::pair{platform::ThermalState::fair, false},
        std::pair{platform::ThermalState::serious, true},
        std::pair{platform::ThermalState::critical, true}}) {
    SessionStatistics statistics(true);
    auto in = inputsAt(10);
    in.thermal = state;
    EXPECT_EQ((*statistics.process(ReportBuilder{}.build(), in).qualitySample)["constrained"], constrained);
  }
}

// A route line is logged on the first pass, skipped at 29, logged at 30 (30 s since the last), and
// logged at 32 because the pair changed, although only 2 s have passed.
TEST(SessionStatistics, RouteLineOnChangeOrEveryThirtySeconds) {
  SessionStatistics statistics;
  ReportBuilder report;
  const auto first = statistics.process(report.build(), inputsAt(0));
  ASSERT_TRUE(first.routeLogLine);
  EXPECT_EQ(first.routeLogLine->rfind("Desktop route: Direct", 0), 0u);
  EXPECT_FALSE(statistics.process(report.build(), inputsAt(29)).routeLogLine);
  EXPECT_TRUE(statistics.process(report.build(), inputsAt(30)).routeLogLine);
  report.pairID = "relayed";
  report.localType = "relay";
  const auto relayed = statistics.process(report.build(), inputsAt(32));
  ASSERT_TRUE(relayed.routeLogLine);
  EXPECT_NE(relayed.routeLogLine->find("Secure Relay"), std::string::npos);
  // No pair: measuring, no line.
  SessionStatistics measuring;
  ReportBuilder none;
  none.outbound = false;
  auto empty = none.build();
  empty.objects.clear();
  // A report with no objects has no selected pair, so no route line is logged while measuring.
  EXPECT_FALSE(measuring.process(empty, inputsAt(0)).routeLogLine);
}

// Until video goes out, the startup line comes back on later passes (at 0 and 4, not at 2). At 5
// it is logged at once because bytes and frames were sent, and after that it never appears again.
TEST(SessionStatistics, FirstFrameLineUntilVideoGoesOut) {
  SessionStatistics statistics;
  ReportBuilder report;
  EXPECT_TRUE(statistics.process(report.build(), inputsAt(0)).startupLogLine);
  EXPECT_FALSE(statistics.process(report.build(), inputsAt(2)).startupLogLine);
  EXPECT_TRUE(statistics.process(report.build(), inputsAt(4)).startupLogLine);
  EXPECT_FALSE(statistics.sentVideoFrames());
  report.videoBytes = 5'000;
  report.framesEncoded = 3;
  const auto sent = statistics.process(report.build(), inputsAt(5));
  ASSERT_TRUE(sent.startupLogLine);
  EXPECT_EQ(*sent.startupLogLine, "First desktop frame: captured 300, encoded 3, video bytes sent 5000");
  EXPECT_TRUE(statistics.sentVideoFrames());
  EXPECT_FALSE(statistics.process(report.build(), inputsAt(10)).startupLogLine);
}

// Even without outbound video a sample has all 31 keys, with placeholders for the codec,
// limitation, size and viewer network.
TEST(SessionStatistics, QualitySamplesBeforeVideoAndTheirLimit) {
  SessionStatistics statistics(true);
  ReportBuilder report;
  report.outbound = false;
  const auto outcome = statistics.process(report.build(), inputsAt(0));
  ASSERT_TRUE(outcome.qualitySample);
  const auto& sample = *outcome.qualitySample;
  EXPECT_EQ(sample.size(), 31u);
  EXPECT_EQ(sample["codec"], "unnegotiated");
  EXPECT_EQ(sample["limitation"], "unknown");
  EXPECT_EQ(sample["encodedFrames"].get<double>(), 0.0);
  EXPECT_EQ(sample["width"], 0);
  EXPECT_EQ(sample["viewerNetwork"], "unreported");
  EXPECT_EQ(sample["requestedFPS"], 60);
  EXPECT_EQ(sample["localCandidateType"], "host");
  for (int pass = 1; pass <= 30; ++pass) {
    EXPECT_TRUE(statistics.process(report.build(), inputsAt(2.0 * pass)).qualitySample);
  }
  // The pass at 0 and 30 more make 31 samples. The queue keeps 30, so the oldest left is the pass
  // at 2, with wall time 1,700,000,002.
  ASSERT_EQ(statistics.qualitySamples().size(), 30u);
  EXPECT_EQ(statistics.qualitySamples().front()["sampledAt"].get<double>(), 1'700'000'002.0);
  // Not recorded before the control channel is ready, nor when recording is off.
  auto notReady = inputsAt(100);
  notReady.controlChannelReady = false;
  // No sample is made while the control channel is not ready, even when recording is on.
  EXPECT_FALSE(statistics.process(report.build(), notReady).qualitySample);
  EXPECT_FALSE(SessionStatistics(false).process(report.build(), inputsAt(0)).qualitySample);
}

// The codec comes from the MIME type of the linked codec object, and the available bitrate from
// the selected pair.
TEST(SessionStatistics, CodecAndBandwidthEstimateReachTheSample) {
  SessionStatistics statistics(true);
  ReportBuilder report;
  report.available = 3'500'000;
  report.limitation = "bandwidth";
  const auto sample = *statistics.process(report.build(), inputsAt(0)).qualitySample;
  EXPECT_EQ(sample["codec"], "video/H264");
  EXPECT_EQ(sample["availableBitrate"].get<double>(), 3'500'000.0);
  EXPECT_EQ(sample["limitation"], "bandwidth");
  EXPECT_EQ(sample["width"], 1280);
}

}  // namespace
}  // namespace varnex::runtime
