#include "rtc/bandwidth_prober.h"

#include "rtc/transport_feedback.h"

#include <algorithm>
#include <cmath>

namespace varnex::rtc {
namespace {

// A saturated cluster (it arrived slower than it aimed) shows the link's rate; the estimate stays a
// little below it, so that the encoder does not fill the link to the last bit.
constexpr double kSaturatedShare = 0.95;

}  // namespace

BandwidthProber::BandwidthProber(Settings settings) : settings_(settings) {
  if (settings_.packetBytes == 0) settings_.packetBytes = kProbePacketWireBytes;
}

BandwidthProber::Cluster BandwidthProber::makeCluster(double now, double target) {
  target = std::min(target, settings_.maximumBitrate);
  const double bytes = target * settings_.clusterSeconds / 8;
  const auto packets =
      static_cast<std::size_t>(std::ceil(bytes / static_cast<double>(settings_.packetBytes)));
  Cluster cluster{nextID_++, target, std::clamp(packets, settings_.minimumPackets, settings_.maximumPackets)};
  outstanding_ = Outstanding{cluster, now, false, {}};
  return cluster;
}

std::optional<BandwidthProber::Cluster> BandwidthProber::poll(double now, const State& state) {
  if (outstanding_) {
    // Its feedback never came (nothing was sent, or all of it was lost): given up without a result.
    if (now - outstanding_->sentAt > settings_.resultTimeout) {
      outstanding_.reset();
      chainTarget_.reset();
      lastProbeEnd_ = now;
    }
    return std::nullopt;
  }
  if (state.overusing) {
    chainTarget_.reset();
    return std::nullopt;
  }
  if (state.estimate >= settings_.maximumBitrate) return std::nullopt;
  if (!started_) {
    started_ = true;
    return makeCluster(now, 2 * state.estimate);
  }
  if (chainTarget_) {
    const double target = *chainTarget_;
    chainTarget_.reset();
    return makeCluster(now, target);
  }
  // The link was narrow: once the delay has been calm for a while, try above the lowered estimate.
  if (state.lastDecrease) {
    if (now - *state.lastDecrease < settings_.settleSeconds) return std::nullopt;
    if (!decreaseSeen_ || *state.lastDecrease > *decreaseSeen_) {
      decreaseSeen_ = state.lastDecrease;
      return makeCluster(now, 2 * state.estimate);
    }
  }
  // Calm since: try again, soon unless the stream is application-limited.
  const double interval = state.applicationLimited ? settings_.slowRetrySeconds : settings_.retrySeconds;
  if (now - lastProbeEnd_ < interval) return std::nullopt;
  return makeCluster(now, 2 * state.estimate);
}

std::optional<BandwidthProber::Result> BandwidthProber::onFeedback(
    double now, std::span<const BandwidthEstimator::PacketResult> packets, bool overuse) {
  if (!outstanding_) return std::nullopt;
  if (overuse) outstanding_->overuse = true;
  for (const auto& packet : packets)
    if (packet.padding) outstanding_->packets.push_back(packet);
  if (outstanding_->packets.size() < outstanding_->cluster.packets &&
      now - outstanding_->sentAt <= settings_.resultTimeout)
    return std::nullopt;
  return finish(now);
}

void BandwidthProber::cancel() {
  outstanding_.reset();
  chainTarget_.reset();
}

BandwidthProber::Result BandwidthProber::finish(double now) {
  Outstanding done = std::move(*outstanding_);
  outstanding_.reset();
  lastProbeEnd_ = now;
  chainTarget_.reset();
  Result result{done.cluster.id, done.cluster.targetBitrate, std::nullopt, std::nullopt};
  const auto received = static_cast<std::size_t>(
      std::count_if(done.packets.begin(), done.packets.end(), [](const auto& p) { return p.arrivalTime; }));
  if (static_cast<double>(received) < settings_.receivedFraction * static_cast<double>(done.cluster.packets))
    return result;
  result.acknowledgedBitrate = clusterBitrate(done.packets);
  if (!result.acknowledgedBitrate || done.overuse) return result;
  const double acknowledged = *result.acknowledgedBitrate;
  const double target = done.cluster.targetBitrate;
  result.raiseTo = acknowledged >= target ? target : kSaturatedShare * acknowledged;
  if (acknowledged >= settings_.successFraction * target && target < settings_.maximumBitrate)
    chainTarget_ = 2 * std::min(acknowledged, target);
  return result;
}

std::optional<double> BandwidthProber::clusterBitrate(
    std::span<const BandwidthEstimator::PacketResult> packets) {
  std::vector<BandwidthEstimator::PacketResult> arrived;
  for (const auto& packet : packets)
    if (packet.arrivalTime) arrived.push_back(packet);
  if (arrived.size() < 2) return std::nullopt;
  std::sort(arrived.begin(), arrived.end(),
            [](const auto& a, const auto& b) { return *a.arrivalTime < *b.arrivalTime; });
  double bytes = 0;
  for (const auto& packet : arrived) bytes += static_cast<double>(packet.bytes);
  const double arrivalSpan = *arrived.back().arrivalTime - *arrived.front().arrivalTime;
  if (arrivalSpan <= 0) return std::nullopt;
  // The first arrival opens the span: its bytes came before it.
  const double received = (bytes - static_cast<double>(arrived.front().bytes)) * 8 / arrivalSpan;
  const auto [first, last] = std::minmax_element(
      arrived.begin(), arrived.end(), [](const auto& a, const auto& b) { return a.sendTime < b.sendTime; });
  const double sendSpan = last->sendTime - first->sendTime;
  if (sendSpan <= 0) return received;
  // The last packet sent closes the send span: its bytes left after it.
  const double sent = (bytes - static_cast<double>(last->bytes)) * 8 / sendSpan;
  return std::min(received, sent);
}

}  // namespace varnex::rtc
