#include "rtc/bandwidth_estimator.h"

#include <algorithm>
#include <cmath>

namespace varnex::rtc {
namespace {

constexpr double kBurstSeconds = 0.005;   // packets sent this close together form one group
constexpr std::size_t kTrendWindow = 20;  // groups in the least-squares trend
constexpr double kSmoothing = 0.9;        // of the accumulated delay
constexpr double kTrendGain = 4.0;
constexpr double kMaxDeltasCounted = 60;
constexpr double kOveruseMilliseconds = 10;  // trend above the threshold this long is overuse
constexpr double kThresholdUp = 0.0087;      // adaptation while the trend is above the threshold
constexpr double kThresholdDown = 0.039;     // ... and below it
constexpr double kDecreaseFactor = 0.85;
constexpr double kAckedWindow = 0.5;  // seconds of arrivals behind the acknowledged rate
constexpr double kNearIncreasePerSecond = 1.08;
constexpr double kFarIncreasePerSecond = 2.0;
constexpr double kLossWindowSeconds = 1.0;  // feedback losses are judged over about a report's span
constexpr std::size_t kLossWindowPackets = 20;
constexpr double kNearHoldSeconds = 1.0;          // calm this long after a decrease, the link may have grown
constexpr double kApplicationLimitedShare = 0.5;  // sending below this share of the estimate
constexpr double kCarriedShare = 0.9;             // ... and the link carried at least this share of it

// Bits per second over a window of (time, bytes) samples in time order, at least 0.1 s long. The
// sample at one end only marks a time: its bytes are not part of the span.
enum class OpenEnd { first, last };

std::optional<double> windowBitrate(const std::deque<std::pair<double, std::size_t>>& window, OpenEnd open) {
  if (window.size() < 2) return std::nullopt;
  const double span = window.back().first - window.front().first;
  if (span < 0.1) return std::nullopt;
  double bytes = 0;
  for (const auto& [time, size] : window) bytes += static_cast<double>(size);
  bytes -= static_cast<double>(open == OpenEnd::first ? window.front().second : window.back().second);
  return bytes * 8 / span;
}

}  // namespace

BandwidthEstimator::BandwidthEstimator(Settings settings)
    : settings_(settings), delayRate_(settings.initialBitrate), lossRate_(settings.initialBitrate) {}

double BandwidthEstimator::clamp(double rate) const {
  return std::clamp(rate, settings_.minimumBitrate, settings_.maximumBitrate);
}

double BandwidthEstimator::estimate() const {
  if (!haveTransportFeedback_) return lossRate_;
  // Until losses are judged again, a clean last judgement leaves the delay half in charge.
  return lossLimited_ ? std::min(delayRate_, lossRate_) : delayRate_;
}

std::optional<double> BandwidthEstimator::acknowledgedBitrate() const {
  // The first arrival opens the window; its bytes arrived before it.
  return windowBitrate(acked_, OpenEnd::first);
}

std::optional<double> BandwidthEstimator::sentBitrate() const {
  // The last packet sent closes the window: its bytes left after it.
  return windowBitrate(sent_, OpenEnd::last);
}

bool BandwidthEstimator::applicationLimited() const {
  const auto sent = sentBitrate();
  const auto acked = acknowledgedBitrate();
  return sent && acked && *sent < kApplicationLimitedShare * delayRate_ && *acked >= kCarriedShare * *sent;
}

std::optional<double> BandwidthEstimator::lastDecrease() const {
  if (lastDecrease_ < -1e8) return std::nullopt;
  return lastDecrease_;
}

void BandwidthEstimator::onProbeResult(double now, double bitsPerSecond) {
  const double rate = clamp(bitsPerSecond);
  if (rate <= delayRate_) return;
  delayRate_ = rate;
  lossRate_ = std::max(lossRate_, rate);
  // A link that carried the cluster is far from where it last over-used.
  rateAtLastOveruse_.reset();
  lastRateUpdate_ = now;
}

void BandwidthEstimator::onReceiverReport(double, double fractionLost) {
  const double loss = std::clamp(fractionLost, 0.0, 1.0);
  if (loss > 0.10) {
    lossRate_ = clamp(lossRate_ * (1 - 0.5 * loss));
  } else if (loss < 0.02) {
    if (haveTransportFeedback_) {
      // A clean link: the loss half does not hold the delay half back (it moves up to it at once), nor
      // runs far ahead of it, so that a later loss starts from a sane rate.
      lossRate_ =
          clamp(std::max(delayRate_, std::min(lossRate_ * 1.05, std::max(delayRate_ * 1.5, lossRate_))));
    } else {
      lossRate_ = clamp(lossRate_ * 1.05);
    }
  }
  lossLimited_ = loss >= 0.02;
}

void BandwidthEstimator::onTransportFeedback(double now, std::span<const PacketResult> packets) {
  if (packets.empty()) return;
  haveTransportFeedback_ = true;
  std::size_t lost = 0;
  for (const auto& packet : packets) {
    if (!packet.arrivalTime) {
      ++lost;
      continue;
    }
    // A probe's padding is sent back to back and measured by the prober; the delay trend and the
    // media rates follow the stream alone.
    if (packet.padding) continue;
    addArrival(packet.sendTime, *packet.arrivalTime, packet.bytes);
    acked_.emplace_back(*packet.arrivalTime, packet.bytes);
  }
  for (const auto& packet : packets)
    if (!packet.padding) sent_.emplace_back(packet.sendTime, packet.bytes);
  while (!acked_.empty() && acked_.back().first - acked_.front().first > kAckedWindow) acked_.pop_front();
  while (!sent_.empty() && sent_.back().first - sent_.front().first > kAckedWindow) sent_.pop_front();
  // Losses count over a receiver report's span, not per feedback packet: a viewer that answers every
  // frame reports a handful of packets at a time, and one random loss among five is not 20 % loss.
  feedbackPackets_ += packets.size();
  feedbackLost_ += lost;
  if (!lossWindowStart_) lossWindowStart_ = now;
  if (now - *lossWindowStart_ >= kLossWindowSeconds && feedbackPackets_ >= kLossWindowPackets) {
    onReceiverReport(now, static_cast<double>(feedbackLost_) / static_cast<double>(feedbackPackets_));
    feedbackPackets_ = 0;
    feedbackLost_ = 0;
    lossWindowStart_ = now;
  }
  updateDelayRate(now);
  lastFeedbackTime_ = now;
}

void BandwidthEstimator::addArrival(double sendTime, double arrivalTime, std::size_t) {
  if (current_ && sendTime - current_->firstSend <= kBurstSeconds) {
    current_->lastSend = std::max(current_->lastSend, sendTime);
    current_->lastArrival = std::max(current_->lastArrival, arrivalTime);
    return;
  }
  if (current_) closeGroup(*current_);
  current_ = Group{sendTime, sendTime, arrivalTime};
}

void BandwidthEstimator::closeGroup(const Group& group) {
  if (!firstArrival_) firstArrival_ = group.lastArrival;
  if (previous_) {
    const double sendDelta = (group.lastSend - previous_->lastSend) * 1000;
    const double arrivalDelta = (group.lastArrival - previous_->lastArrival) * 1000;
    accumulatedDelay_ += arrivalDelta - sendDelta;
    smoothedDelay_ = kSmoothing * smoothedDelay_ + (1 - kSmoothing) * accumulatedDelay_;
    trend_.push_back({(group.lastArrival - *firstArrival_) * 1000, smoothedDelay_});
    if (trend_.size() > kTrendWindow) trend_.pop_front();
    ++deltas_;
    if (trend_.size() == kTrendWindow) {
      // Least-squares slope of smoothed delay over arrival time.
      double meanX = 0;
      double meanY = 0;
      for (const auto& point : trend_) {
        meanX += point.arrival;
        meanY += point.smoothedDelay;
      }
      meanX /= static_cast<double>(trend_.size());
      meanY /= static_cast<double>(trend_.size());
      double numerator = 0;
      double denominator = 0;
      for (const auto& point : trend_) {
        numerator += (point.arrival - meanX) * (point.smoothedDelay - meanY);
        denominator += (point.arrival - meanX) * (point.arrival - meanX);
      }
      const double slope = denominator > 0 ? numerator / denominator : 0;
      const double modified = std::min(static_cast<double>(deltas_), kMaxDeltasCounted) * slope * kTrendGain;
      detect(modified, std::max(arrivalDelta, 0.0));
    }
  }
  previous_ = group;
}

void BandwidthEstimator::detect(double trend, double arrivalDelta) {
  if (trend > threshold_) {
    overuseSince_ = overuseSince_ < 0 ? arrivalDelta / 2 : overuseSince_ + arrivalDelta;
    ++overuseCount_;
    if (overuseSince_ > kOveruseMilliseconds && overuseCount_ > 1 && trend >= previousTrend_) {
      overuseSince_ = 0;
      overuseCount_ = 0;
      usage_ = Usage::overusing;
    }
  } else if (trend < -threshold_) {
    overuseSince_ = -1;
    overuseCount_ = 0;
    usage_ = Usage::underusing;
  } else {
    overuseSince_ = -1;
    overuseCount_ = 0;
    usage_ = Usage::normal;
  }
  previousTrend_ = trend;
  // The threshold follows the trend slowly, so that a competing flow's standing queue does not starve
  // us, and ignores spikes far above it.
  const double magnitude = std::abs(trend);
  if (magnitude <= threshold_ + 15) {
    const double k = magnitude < threshold_ ? kThresholdDown : kThresholdUp;
    threshold_ += k * (magnitude - threshold_) * std::min(arrivalDelta, 100.0);
    threshold_ = std::clamp(threshold_, 6.0, 600.0);
  }
}

void BandwidthEstimator::updateDelayRate(double now) {
  const double elapsed = lastRateUpdate_ ? std::clamp(now - *lastRateUpdate_, 0.0, 1.0) : 0.0;
  lastRateUpdate_ = now;
  const auto acked = acknowledgedBitrate();
  switch (usage_) {
    case Usage::overusing:
      // At most one decrease per 200 ms: the queue needs that long to show the last one.
      // Application-limited with everything carried: jitter of a sparse stream, no cut below the level
      // the estimate had (the prober checks the link now and then).
      if (applicationLimited()) return;
      if (now - lastDecrease_ >= 0.2) {
        const double received = acked.value_or(delayRate_);
        delayRate_ = clamp(std::min(delayRate_, kDecreaseFactor * received));
        rateAtLastOveruse_ = received;
        lastDecrease_ = now;
      }
      return;
    case Usage::underusing:
      return;  // the queue drains at the present rate
    case Usage::normal:
      break;
  }
  // Near the rate of the last overuse the increase is cautious; far above it, or once a second has
  // passed without overuse (the link may have widened: there is no probing), it is fast again.
  if (rateAtLastOveruse_ &&
      (delayRate_ > 1.5 * *rateAtLastOveruse_ || now - lastDecrease_ > kNearHoldSeconds))
    rateAtLastOveruse_.reset();
  const bool near = rateAtLastOveruse_.has_value();
  const double perSecond = near ? kNearIncreasePerSecond : kFarIncreasePerSecond;
  double next = delayRate_ * std::pow(perSecond, elapsed);
  // Never far above what actually got through: a sender that cannot fill the estimate learns nothing.
  if (acked) next = std::min(next, std::max(delayRate_, 1.5 * *acked + 10'000));
  delayRate_ = clamp(next);
}

}  // namespace varnex::rtc
