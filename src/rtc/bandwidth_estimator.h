#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

namespace varnex::rtc {

// Our outgoing bandwidth estimate (webrtcbin has none): the approach of Google Congestion Control
// (draft-ietf-rmcat-gcc-02), in two halves whose smaller result counts.
//
// - Delay-based, from transport-wide congestion-control feedback when the viewer sends it: packets are
//   grouped by send time (5 ms bursts); the growth of one-way delay between groups is accumulated,
//   smoothed, and its trend over the last 20 groups estimated by least squares. A trend above an
//   adaptive threshold is overuse (a queue is building), below its negative underuse (a queue is
//   draining). An AIMD controller then decreases to 85 % of the rate the receiver actually got on
//   overuse, holds on underuse, and otherwise increases: doubling per second while far from the rate
//   where the last overuse happened, 8 % per second near it for a second after a decrease (then a calm
//   link is tried higher again; probe clusters, bandwidth_prober.h, find a widened link faster). While
//   the stream is application-limited and the link carried all it sent, over-use does not cut the
//   estimate: a few packets' jitter is not a queue, and the next busy picture needs the rate.
// - Loss-based, from RTCP receiver reports (and the losses feedback shows, judged over a second at a
//   time): above 10 % loss the rate falls by half the loss fraction, below 2 % it may grow by 5 % a
//   report, in between it holds.
//   Without transport-wide feedback this half alone gives the estimate.
//
// Times are seconds on the sender's clock, except arrival times, which are the receiver's clock (only
// their differences are used). A plain value; the media path feeds it on the main thread.
class BandwidthEstimator {
 public:
  struct Settings {
    double initialBitrate = 2'500'000;  // bits per second
    double minimumBitrate = 150'000;
    double maximumBitrate = 25'000'000;
  };

  // One packet of transport-wide feedback: when we sent it, when it arrived (absent: lost) and its size.
  struct PacketResult {
    double sendTime = 0;
    std::optional<double> arrivalTime;
    std::size_t bytes = 0;
    bool padding = false;  // a probe's padding packet, not media
  };

  enum class Usage { normal, overusing, underusing };

  BandwidthEstimator() : BandwidthEstimator(Settings{}) {}
  explicit BandwidthEstimator(Settings settings);

  // Feedback for the packets in send order, received at `now`.
  void onTransportFeedback(double now, std::span<const PacketResult> packets);
  // A receiver report: its fraction lost (0..1) since the previous report.
  void onReceiverReport(double now, double fractionLost);

  // The estimate in bits per second.
  [[nodiscard]] double estimate() const;
  [[nodiscard]] double delayBasedBitrate() const { return delayRate_; }
  [[nodiscard]] double lossBasedBitrate() const { return lossRate_; }
  [[nodiscard]] Usage usage() const { return usage_; }
  // The rate the receiver got over the last half second of feedback, bits per second (media only).
  [[nodiscard]] std::optional<double> acknowledgedBitrate() const;
  // The media rate we sent over the last half second that feedback covers, bits per second.
  [[nodiscard]] std::optional<double> sentBitrate() const;
  // The stream sends well below the estimate (a still desktop): over-use it sees is not a queue it
  // built, as long as the link carried what was sent.
  [[nodiscard]] bool applicationLimited() const;
  // When the delay half last cut the estimate for over-use.
  [[nodiscard]] std::optional<double> lastDecrease() const;

  // A probe cluster got through at `bitsPerSecond` with no over-use seen: the estimate rises to it
  // (never falls).
  void onProbeResult(double now, double bitsPerSecond);

 private:
  struct Group {
    double firstSend = 0;
    double lastSend = 0;
    double lastArrival = 0;
  };
  struct TrendPoint {
    double arrival = 0;
    double smoothedDelay = 0;
  };

  void addArrival(double sendTime, double arrivalTime, std::size_t bytes);
  void closeGroup(const Group& group);
  void detect(double trend, double arrivalDelta);
  void updateDelayRate(double now);
  [[nodiscard]] double clamp(double rate) const;

  Settings settings_;
  double delayRate_;
  double lossRate_;
  bool haveTransportFeedback_ = false;
  bool lossLimited_ = false;  // the last loss judgement saw 2 % or more

  // Delay-based state.
  std::optional<Group> current_;
  std::optional<Group> previous_;
  std::optional<double> firstArrival_;
  double accumulatedDelay_ = 0;
  double smoothedDelay_ = 0;
  std::deque<TrendPoint> trend_;
  std::size_t deltas_ = 0;
  double threshold_ = 12.5;  // milliseconds, adapted
  double lastThresholdUpdate_ = -1;
  double overuseSince_ = -1;
  double overuseCount_ = 0;
  double previousTrend_ = 0;
  Usage usage_ = Usage::normal;
  std::optional<double> lastRateUpdate_;
  std::optional<double> rateAtLastOveruse_;
  double lastDecrease_ = -1e9;

  // Received-rate window: (arrival on our clock, bytes).
  std::deque<std::pair<double, std::size_t>> acked_;
  // Sent-rate window: (send time, bytes) of media packets feedback covered.
  std::deque<std::pair<double, std::size_t>> sent_;
  double lastFeedbackTime_ = 0;

  // Losses seen in feedback since the last loss judgement.
  std::size_t feedbackPackets_ = 0;
  std::size_t feedbackLost_ = 0;
  std::optional<double> lossWindowStart_;
};

}  // namespace varnex::rtc
