// The probe controller's decisions on a stepped clock (plain seconds): when clusters go out, how big
// they are, the rate their feedback shows, when the estimate is raised, and the estimator's rule for
// over-use on an application-limited stream.
#include "rtc/bandwidth_prober.h"
#include "rtc/transport_feedback.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace varnex::rtc {
namespace {

using Packets = std::vector<BandwidthEstimator::PacketResult>;
constexpr double kBandwidthProberOneWay = 0.025;

// `count` padding packets sent back to back from `start` (50 µs apart) through a bottleneck of `capacity`
// bits per second; every `lostEvery`-th is lost (0: none).
Packets throughBottleneck(double start, std::size_t count, double capacity, std::size_t lostEvery = 0) {
  Packets packets;
  double busyUntil = start;
  for (std::size_t i = 0; i < count; ++i) {
    BandwidthEstimator::PacketResult packet;
    packet.sendTime = start + 0.00005 * static_cast<double>(i);
    packet.bytes = kProbePacketWireBytes;
    packet.padding = true;
    busyUntil = std::max(busyUntil, packet.sendTime) + static_cast<double>(packet.bytes) * 8 / capacity;
    if (lostEvery == 0 || (i + 1) % lostEvery != 0) packet.arrivalTime = busyUntil + kBandwidthProberOneWay;
    packets.push_back(packet);
  }
  return packets;
}

struct RateCase {
  const char* name;
  Packets packets;
  std::optional<double> expected;
};

Packets paced(double sendGap, double arrivalGap, std::size_t count = 10) {
  Packets packets;
  for (std::size_t i = 0; i < count; ++i)
    packets.push_back(
        {0.5 + sendGap * static_cast<double>(i), 3.0 + arrivalGap * static_cast<double>(i), 1000, true});
  return packets;
}

class ClusterRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(ClusterRate, IsWhatTheLinkCarriedNoFasterThanItWasSent) {
  const auto rate = BandwidthProber::clusterBitrate(GetParam().packets);
  ASSERT_EQ(rate.has_value(), GetParam().expected.has_value());
  if (rate) {
    EXPECT_NEAR(*rate, *GetParam().expected, *GetParam().expected * 0.001);
  }
}

const RateCase kRates[] = {
    // Back to back into a 4 Mbit/s bottleneck: spaced at the link's rate.
    {"BurstThroughABottleneckShowsItsRate", throughBottleneck(1.0, 20, 4e6), 4e6},
    // Sent at 1 Mbit/s over a faster link: the sending decides (8000 bits every 8 ms).
    {"PacedBelowTheLinkShowsTheSendRate", paced(0.008, 0.008), 1e6},
    // Arrivals closer together than sendings (a receiver's batch): still no more than was sent.
    {"ArrivalsBunchedUpDoNotInflateIt", paced(0.008, 0.001), 1e6},
    {"OnePacketIsNoRate", paced(0.008, 0.008, 1), std::nullopt},
    {"ArrivedAllAtOnceIsNoRate", paced(0.001, 0.0), std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, ClusterRate, ::testing::ValuesIn(kRates), testing_support::NamedCase{});

TEST(ClusterRate, LossesInABurstLeaveTheRateOfTheRest) {
  // Every third lost: the link still spaces the packets that remain by their own bytes and the gaps
  // the lost ones left, so the rate read is two thirds of the link's.
  const auto rate = BandwidthProber::clusterBitrate(throughBottleneck(1.0, 21, 2e6, 3));
  ASSERT_TRUE(rate);
  EXPECT_GT(*rate, 0.6 * 2e6);
  EXPECT_LT(*rate, 0.75 * 2e6);
}

struct SizeCase {
  const char* name;
  double estimate;
  double target;
  std::size_t packets;
};

// 15 ms of the target's rate in padding packets of 313 bytes on the wire, between 8 and 100.
const SizeCase kSizes[] = {
    {"TwiceTheEstimateFor15Milliseconds", 2.5e6, 5e6, 30},
    {"ASlowLinkStillSendsEnoughToMeasure", 200e3, 400e3, 8},
    {"AFastLinkIsCappedAtAHundred", 20e6, 25e6, 100},
};

class FirstCluster : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FirstCluster, GoesAtStartAtTwiceTheEstimate) {
  BandwidthProber prober;
  const auto cluster = prober.poll(0.0, {GetParam().estimate, false, std::nullopt, false});
  ASSERT_TRUE(cluster);
  EXPECT_DOUBLE_EQ(cluster->targetBitrate, GetParam().target);
  EXPECT_EQ(cluster->packets, GetParam().packets);
  // One at a time.
  EXPECT_FALSE(prober.poll(0.1, {GetParam().estimate, false, std::nullopt, false}));
}

INSTANTIATE_TEST_SUITE_P(Table, FirstCluster, ::testing::ValuesIn(kSizes), testing_support::NamedCase{});

// Sends each cluster the prober asks for through a bottleneck and reports it 100 ms later; the estimate
// follows the raises.
struct ProbedLink {
  BandwidthProber prober;
  double capacity = 10e6;
  double estimate = 1e6;
  double now = 0;
  std::vector<double> targets;

  // One step: ask, and answer what was asked. False when nothing was asked.
  bool step(bool overuse = false) {
    const auto cluster = prober.poll(now, {estimate, false, std::nullopt, false});
    if (!cluster) return false;
    targets.push_back(cluster->targetBitrate);
    const auto packets = throughBottleneck(now, cluster->packets, capacity);
    now += 0.1;
    const auto result = prober.onFeedback(now, packets, overuse);
    if (result && result->raiseTo) estimate = std::max(estimate, *result->raiseTo);
    return true;
  }
};

TEST(Prober, AWidenedLinkIsFoundByDoublingClustersWithinAFewRoundTrips) {
  ProbedLink link;
  while (link.step() && link.targets.size() < 10) {
  }
  // 2, 4, 8 got through at their aim; 16 arrived at the link's 10: the estimate stops just below it.
  EXPECT_EQ(link.targets, (std::vector<double>{2e6, 4e6, 8e6, 16e6}));
  EXPECT_NEAR(link.estimate, 0.95 * 10e6, 0.02 * 10e6);
  EXPECT_LT(link.now, 0.5);
}

TEST(Prober, OveruseDuringAClusterOrTooManyLossesRaiseNothing) {
  {
    ProbedLink link;
    ASSERT_TRUE(link.step(true));
    EXPECT_EQ(link.estimate, 1e6);
    // No series follows a cluster that met over-use.
    EXPECT_FALSE(link.step());
  }
  {
    BandwidthProber prober;
    const auto cluster = prober.poll(0, {1e6, false, std::nullopt, false});
    ASSERT_TRUE(cluster);
    // Every third lost: fewer than 80 % arrived.
    const auto result = prober.onFeedback(0.1, throughBottleneck(0, cluster->packets, 10e6, 3), false);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->raiseTo);
    EXPECT_FALSE(prober.poll(0.2, {1e6, false, std::nullopt, false}));
  }
}

TEST(Prober, WaitsForTheWholeClusterAndMediaIsNotPartOfIt) {
  BandwidthProber prober;
  const auto cluster = prober.poll(0, {1e6, false, std::nullopt, false});
  ASSERT_TRUE(cluster);
  auto packets = throughBottleneck(0, cluster->packets, 10e6);
  Packets firstHalf(packets.begin(), packets.begin() + static_cast<long>(packets.size() / 2));
  Packets rest(packets.begin() + static_cast<long>(packets.size() / 2), packets.end());
  // Media packets in the same feedback count for nothing here.
  firstHalf.push_back({0.001, 0.03, 1200, false});
  EXPECT_FALSE(prober.onFeedback(0.05, firstHalf, false));
  const auto result = prober.onFeedback(0.1, rest, false);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->raiseTo);
  EXPECT_DOUBLE_EQ(*result->raiseTo, 2e6);
}

TEST(Prober, AClusterWithoutFeedbackIsGivenUpAfterASecond) {
  BandwidthProber prober;
  ASSERT_TRUE(prober.poll(0, {1e6, false, std::nullopt, false}));
  EXPECT_TRUE(prober.outstanding());
  EXPECT_FALSE(prober.poll(0.9, {1e6, false, std::nullopt, false}));
  EXPECT_TRUE(prober.outstanding());
  EXPECT_FALSE(prober.poll(1.05, {1e6, false, std::nullopt, false}));
  EXPECT_FALSE(prober.outstanding());
  // Late padding of the given-up cluster is not taken for another.
  EXPECT_FALSE(prober.onFeedback(1.1, throughBottleneck(0, 10, 10e6), false));
}

// After the start cluster (which fails on a link no wider than the estimate), the times of the next
// clusters on a stepped clock.
std::vector<double> probeTimes(std::optional<double> decreaseAt, bool applicationLimited, double until,
                               double overusingUntil = -1) {
  BandwidthProber prober;
  std::vector<double> times;
  for (double now = 0; now <= until + 1e-9; now += 0.05) {
    const double t = std::round(now * 100) / 100;
    const BandwidthProber::State state{1e6, t < overusingUntil,
                                       decreaseAt && t >= *decreaseAt ? decreaseAt : std::nullopt,
                                       applicationLimited};
    if (const auto cluster = prober.poll(t, state)) {
      times.push_back(t);
      // The link carries exactly the estimate: the cluster shows no room, nothing is raised.
      const auto result = prober.onFeedback(t + 0.12, throughBottleneck(t, cluster->packets, 1e6), false);
      EXPECT_TRUE(result);
      if (result) {
        EXPECT_FALSE(result->raiseTo && *result->raiseTo > 1e6);
      }
    }
  }
  return times;
}

TEST(Prober, AfterADecreaseProbesOnceTheDelayHasSettledAndWhileCalmEverySecond) {
  // Start at 0 (its result at 0.12); again a second after that result; the decrease at 2.0 holds
  // everything for a second, then is answered at once (3.0); then a second after each result.
  EXPECT_EQ(probeTimes(2.0, false, 8.0), (std::vector<double>{0.0, 1.15, 3.0, 4.15, 5.3, 6.45, 7.6}));
}

TEST(Prober, NothingGoesWhileOverusing) {
  // Over-use until 9.0: not even the start cluster goes before then.
  const auto times = probeTimes(std::nullopt, false, 12.0, 9.0);
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(times.front(), 9.0);
}

TEST(Prober, AnApplicationLimitedStreamIsProbedEveryFiveSeconds) {
  EXPECT_EQ(probeTimes(std::nullopt, true, 16.0), (std::vector<double>{0.0, 5.15, 10.3, 15.45}));
}

// The estimator on a sparse stream (one 1200-byte packet a frame) whose arrivals drift later by
// `driftPerPacket` seconds each, over 80 frames of feedback.
struct SparseCase {
  const char* name;
  double frameInterval;
  std::size_t packetsPerFrame;
  double driftPerPacket;
  bool cut;
};

const SparseCase kSparse[] = {
    // 0.3 Mbit/s against a 2.5 Mbit/s estimate, all of it carried: jitter, not a queue it built.
    {"ApplicationLimitedJitterKeepsTheEstimate", 0.033, 1, 0.003, false},
    // The same stream on a link that carries only part of it: a real queue, the estimate is cut.
    {"ApplicationLimitedOnALinkNarrowerThanItIsCut", 0.033, 1, 0.008, true},
    // Sending near the estimate, the same delay growth is over-use of the link: cut.
    {"AFullStreamIsCut", 0.033, 8, 0.0015, true},
};

class SparseStream : public ::testing::TestWithParam<SparseCase> {};

TEST_P(SparseStream, OveruseCutsOnlyWhatTheStreamCouldHaveQueued) {
  BandwidthEstimator estimator(BandwidthEstimator::Settings{2.5e6, 150e3, 25e6});
  double drift = 0;
  bool overused = false;
  double frameStart = 0;
  for (int frame = 0; frame < 80; ++frame) {
    frameStart = frame * GetParam().frameInterval;
    Packets packets;
    for (std::size_t i = 0; i < GetParam().packetsPerFrame; ++i) {
      const double sent = frameStart + 0.0002 * static_cast<double>(i);
      drift += GetParam().driftPerPacket;
      packets.push_back({sent, sent + kBandwidthProberOneWay + drift, 1200, false});
    }
    estimator.onTransportFeedback(frameStart + 0.1, packets);
    overused = overused || estimator.usage() == BandwidthEstimator::Usage::overusing;
  }
  ASSERT_TRUE(overused) << "the drift never read as over-use";
  if (GetParam().cut) {
    EXPECT_LT(estimator.estimate(), 2.5e6);
    EXPECT_TRUE(estimator.lastDecrease());
  } else {
    EXPECT_TRUE(estimator.applicationLimited());
    EXPECT_GE(estimator.estimate(), 2.5e6);
    EXPECT_FALSE(estimator.lastDecrease());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SparseStream, ::testing::ValuesIn(kSparse), testing_support::NamedCase{});

TEST(BandwidthEstimateProbe, AProbeResultRaisesTheEstimateAndNeverLowersIt) {
  BandwidthEstimator estimator(BandwidthEstimator::Settings{1e6, 150e3, 25e6});
  estimator.onProbeResult(1.0, 4e6);
  EXPECT_DOUBLE_EQ(estimator.estimate(), 4e6);
  estimator.onProbeResult(2.0, 2e6);
  EXPECT_DOUBLE_EQ(estimator.estimate(), 4e6);
  estimator.onProbeResult(3.0, 1e9);
  EXPECT_DOUBLE_EQ(estimator.estimate(), 25e6);
}

}  // namespace
}  // namespace varnex::rtc
