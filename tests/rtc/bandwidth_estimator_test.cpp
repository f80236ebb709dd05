// The bandwidth estimate on scripted feedback: a simulated bottleneck link with a queue, a sender that
// paces at the estimate, and transport-wide feedback every 50 ms; and receiver reports alone.
#include "rtc/bandwidth_estimator.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace varnex::rtc {
namespace {

constexpr std::size_t kPacketBytes = 1'200;
constexpr double kStep = 0.001;          // simulation step, seconds
constexpr double kFeedbackEvery = 0.05;  // the viewer's feedback interval
constexpr double kOneWay = 0.025;        // propagation each way
constexpr double kQueueLimit = 0.3;      // a packet that would wait longer is dropped

// A bottleneck of `capacity` bits per second in front of a fixed propagation delay.
class Link {
 public:
  double capacity = 4e6;
  int dropEvery = 0;  // random-like loss: every n-th packet is lost on the way (0: none)

  // When the packet sent at `now` arrives, or none when the queue is full.
  std::optional<double> send(double now, std::size_t bytes) {
    if (dropEvery > 0 && ++sent_ % dropEvery == 0) return std::nullopt;
    const double start = std::max(now, busyUntil_);
    if (start - now > kQueueLimit) return std::nullopt;
    busyUntil_ = start + static_cast<double>(bytes) * 8 / capacity;
    return busyUntil_ + kOneWay;
  }
  [[nodiscard]] double queueDelay(double now) const { return std::max(0.0, busyUntil_ - now); }

 private:
  double busyUntil_ = 0;
  int sent_ = 0;
};

// Runs sender, link and feedback for `seconds`, the sender pacing at the estimate.
class Call {
 public:
  BandwidthEstimator estimator;
  Link link;
  double now = 0;
  double maxQueueDelay = 0;
  double feedbackEvery = kFeedbackEvery;

  void run(double seconds) {
    const double end = now + seconds;
    while (now < end) {
      now += kStep;
      credit_ += estimator.estimate() * kStep / 8;
      while (credit_ >= static_cast<double>(kPacketBytes)) {
        credit_ -= static_cast<double>(kPacketBytes);
        pending_.push_back({now, link.send(now, kPacketBytes), kPacketBytes});
      }
      maxQueueDelay = std::max(maxQueueDelay, link.queueDelay(now));
      if (now - lastFeedback_ >= feedbackEvery) {
        lastFeedback_ = now;
        // Reported: what arrived (and what was lost) a return trip ago.
        std::vector<BandwidthEstimator::PacketResult> report;
        while (!pending_.empty() && pending_.front().sendTime + 2 * kOneWay + kQueueLimit < now - kOneWay) {
          report.push_back(pending_.front());
          pending_.pop_front();
        }
        while (!pending_.empty() && pending_.front().arrivalTime &&
               *pending_.front().arrivalTime <= now - kOneWay) {
          report.push_back(pending_.front());
          pending_.pop_front();
        }
        estimator.onTransportFeedback(now, report);
      }
    }
  }
  // The time (from now) until the estimate meets `condition`, at most `limit`; `limit` + 1 when never.
  template <typename Condition>
  double timeUntil(Condition condition, double limit) {
    const double start = now;
    while (now - start < limit) {
      run(0.05);
      if (condition(estimator.estimate())) return now - start;
    }
    return limit + 1;
  }

 private:
  double credit_ = 0;
  double lastFeedback_ = 0;
  std::deque<BandwidthEstimator::PacketResult> pending_;
};

TEST(BandwidthEstimate, SettlesJustBelowTheLinkWithABoundedQueue) {
  Call call;
  call.link.capacity = 4e6;
  call.run(20);
  EXPECT_GT(call.estimator.estimate(), 2.6e6);
  EXPECT_LT(call.estimator.estimate(), 4.4e6);
  // Over the last 10 s the queue stays short: the delay half backs off before loss.
  call.maxQueueDelay = 0;
  call.run(10);
  EXPECT_LT(call.maxQueueDelay, 0.25);
}

TEST(BandwidthEstimate, FollowsANarrowingLinkWithinTwoSeconds) {
  Call call;
  call.link.capacity = 4e6;
  call.run(20);
  call.link.capacity = 1e6;
  const double took = call.timeUntil([](double estimate) { return estimate <= 1.1e6; }, 2.0);
  EXPECT_LE(took, 2.0) << "estimate still " << call.estimator.estimate();
  call.run(10);
  EXPECT_GT(call.estimator.estimate(), 0.6e6);
  EXPECT_LT(call.estimator.estimate(), 1.1e6);
}

TEST(BandwidthEstimate, GrowsWhenTheLinkWidens) {
  Call call;
  call.link.capacity = 1e6;
  call.run(20);
  ASSERT_LT(call.estimator.estimate(), 1.1e6);
  call.link.capacity = 10e6;
  const double took = call.timeUntil([](double estimate) { return estimate >= 6e6; }, 10.0);
  EXPECT_LE(took, 10.0) << "estimate still " << call.estimator.estimate();
  call.run(20);
  EXPECT_GT(call.estimator.estimate(), 6.5e6);
  EXPECT_LT(call.estimator.estimate(), 11e6);
}

TEST(BandwidthEstimate, OnePercentLossInFeedbackOfAFewPacketsEachDoesNotDragItDown) {
  // A viewer that answers every frame reports a few packets at a time: one loss among four is not 25 %
  // loss, and a link losing 1 % keeps its estimate near its rate.
  Call call;
  call.link.capacity = 4e6;
  call.link.dropEvery = 100;
  call.feedbackEvery = 0.01;
  for (int second = 0; second < 20; ++second) {
    call.run(1);
    // Below 2 % judged over a second, the loss half never holds the estimate below the delay half.
    EXPECT_DOUBLE_EQ(call.estimator.estimate(), call.estimator.delayBasedBitrate()) << second;
  }
  EXPECT_GT(call.estimator.estimate(), 2.6e6);
  EXPECT_LT(call.estimator.estimate(), 4.4e6);
}

struct LossCase {
  const char* name;
  double fractionLost;
  double factor;  // of the estimate, per report
};

const LossCase kLosses[] = {
    {"HeavyLossHalvesByHalfTheLoss", 0.30, 0.85},
    {"LossJustAboveTenPercentFalls", 0.12, 0.94},
    {"ModerateLossHolds", 0.05, 1.0},
    {"TenPercentExactlyHolds", 0.10, 1.0},
    {"LowLossGrowsFivePercent", 0.01, 1.05},
    {"NoLossGrowsFivePercent", 0.0, 1.05},
};

class LossOnly : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossOnly, ReceiverReportsAloneDriveTheEstimate) {
  BandwidthEstimator estimator(BandwidthEstimator::Settings{2e6, 150e3, 25e6});
  estimator.onReceiverReport(1.0, GetParam().fractionLost);
  EXPECT_NEAR(estimator.estimate(), 2e6 * GetParam().factor, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Table, LossOnly, ::testing::ValuesIn(kLosses), testing_support::NamedCase{});

TEST(BandwidthEstimate, StaysWithinItsBounds) {
  BandwidthEstimator estimator(BandwidthEstimator::Settings{1e6, 500e3, 1.2e6});
  for (int i = 0; i < 50; ++i) estimator.onReceiverReport(i, 1.0);
  EXPECT_EQ(estimator.estimate(), 500e3);
  for (int i = 0; i < 50; ++i) estimator.onReceiverReport(i, 0.0);
  EXPECT_EQ(estimator.estimate(), 1.2e6);
}

TEST(BandwidthEstimate, DelayHalfLimitsOnceFeedbackArrives) {
  // Loss reports alone let the estimate grow; a link that queues caps it through the delay half.
  Call call;
  call.link.capacity = 2e6;
  for (int i = 0; i < 30; ++i) call.estimator.onReceiverReport(0, 0.0);
  call.run(15);
  EXPECT_LT(call.estimator.estimate(), 2.2e6);
  EXPECT_LE(call.estimator.estimate(), call.estimator.lossBasedBitrate());
}

}  // namespace
}  // namespace varnex::rtc
