#pragma once

#include "rtc/bandwidth_estimator.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varnex::rtc {

// Bandwidth probing by packet trains ("probe clusters", as GCC senders do): the delay-based estimate can
// only grow a little above what the encoder actually sends, and an encoder undershoots, so a widened link
// would be found slowly. Instead, now and then a short cluster of padding-only RTP packets (RFC 3550
// padding; receivers drop them after counting them in their transport-wide feedback) goes out back to
// back, worth a rate above the estimate. The bottleneck spaces the cluster at the link's rate; the
// feedback's arrival times give the rate the link carried, and when no over-use was seen meanwhile the
// estimate is raised to it (never above the rate the cluster aimed at). A cluster that got through at
// nearly its aim is followed at once by one at twice the rate, so a link ten times wider is found within
// a few round trips.
//
// When: at the start of the stream; once the delay has settled after a decrease (the link was narrow);
// every second or so while the delay stays calm (nothing else tells that a link has widened: an encoder
// at the estimate sees no queue either way), and every few seconds while the stream is
// application-limited (a still desktop sends far below the estimate, so nothing else tests the link).
// Only one cluster is outstanding at a time. A plain value fed on the main thread; times in seconds.
class BandwidthProber {
 public:
  struct Settings {
    double clusterSeconds = 0.015;  // a cluster carries this long's worth of its rate
    std::size_t minimumPackets = 8;
    std::size_t maximumPackets = 100;
    std::size_t packetBytes = 0;    // one padding packet on the wire; 0: kProbePacketWireBytes
    double resultTimeout = 1.0;     // a cluster without its feedback by then is given up
    double settleSeconds = 1.0;     // after a decrease, the delay must have been calm this long
    double retrySeconds = 1.0;      // a calm link is tried again this long after the last cluster
    double slowRetrySeconds = 5.0;  // ... an application-limited stream this long after
    double successFraction = 0.8;   // acknowledged at least this of the aim: probe twice as high
    double receivedFraction = 0.8;  // a cluster counts when this share of its packets arrived
    double maximumBitrate = 25'000'000;
  };

  // A cluster to send now: `packets` padding packets back to back.
  struct Cluster {
    int id = 0;
    double targetBitrate = 0;
    std::size_t packets = 0;
  };

  // What the estimator says at the moment of asking.
  struct State {
    double estimate = 0;
    bool overusing = false;
    std::optional<double> lastDecrease;  // when the estimate was last cut for over-use
    bool applicationLimited = false;
  };

  // A finished cluster: the rate its feedback shows, and the rate to raise the estimate to (absent when
  // the cluster does not count: too many packets lost, over-use seen, or nothing to measure).
  struct Result {
    int id = 0;
    double targetBitrate = 0;
    std::optional<double> acknowledgedBitrate;
    std::optional<double> raiseTo;
  };

  BandwidthProber() : BandwidthProber(Settings{}) {}
  explicit BandwidthProber(Settings settings);

  // The cluster to send at `now`, if one is due. The caller sends it (or cancels it) before asking again.
  [[nodiscard]] std::optional<Cluster> poll(double now, const State& state);

  // Feedback at `now`: the padding packets among `packets` belong to the outstanding cluster. Returns the
  // cluster's result once all its packets are reported (or its time is up). `overuse`: the estimator saw
  // over-use while this feedback was processed.
  std::optional<Result> onFeedback(double now, std::span<const BandwidthEstimator::PacketResult> packets,
                                   bool overuse);

  // Gives up the outstanding cluster (nothing was sent).
  void cancel();

  [[nodiscard]] bool outstanding() const { return outstanding_.has_value(); }
  [[nodiscard]] std::size_t packetBytes() const { return settings_.packetBytes; }

  // The rate a cluster's packets show: bytes after the first over the span of their arrivals, and no
  // more than bytes before the last over the span of their sending (a back-to-back cluster is sent far
  // faster than any link, so the arrivals decide). Absent when fewer than two arrived or they arrived at
  // once. Lost packets are left out.
  [[nodiscard]] static std::optional<double> clusterBitrate(
      std::span<const BandwidthEstimator::PacketResult> packets);

 private:
  struct Outstanding {
    Cluster cluster;
    double sentAt = 0;
    bool overuse = false;
    std::vector<BandwidthEstimator::PacketResult> packets;
  };

  Cluster makeCluster(double now, double target);
  Result finish(double now);

  Settings settings_;
  int nextID_ = 1;
  bool started_ = false;
  std::optional<Outstanding> outstanding_;
  std::optional<double> chainTarget_;   // the next cluster of an exponential series
  double lastProbeEnd_ = -1e9;          // when the last cluster finished
  std::optional<double> decreaseSeen_;  // the decrease the settle rule last answered
};

}  // namespace varnex::rtc
