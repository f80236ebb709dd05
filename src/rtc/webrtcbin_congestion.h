#pragma once

// Send-side congestion control on a webrtcbin connection. Internal to the webrtcbin implementation.
#include "rtc/bandwidth_estimator.h"
#include "rtc/gst_video_source.h"

#include <gst/gst.h>

#include <memory>
#include <optional>
#include <span>

namespace varnex::rtc::webrtcbin {

// Feeds our bandwidth estimator from the transport-wide feedback the RTP session pushes upstream to the
// video payloader, and has the video encoder follow the estimate below the sender's maximum. Without
// feedback (a viewer that does not send it) it does nothing and the estimate stays absent. Main thread,
// except the pad probe, which only posts.
class SendSideCongestion final : public std::enable_shared_from_this<SendSideCongestion> {
 public:
  SendSideCongestion() = default;
  explicit SendSideCongestion(BandwidthEstimator::Settings settings) : estimator_(settings) {}

  // Watches the source's payloader for feedback; the source's encoder then follows the estimate.
  void watch(const std::shared_ptr<GstVideoSource>& source);

  // One batch of feedback at `now` (seconds of uptime).
  void onFeedback(double now, std::span<const BandwidthEstimator::PacketResult> packets);

  // The estimate in bits per second, once feedback has arrived.
  [[nodiscard]] std::optional<double> estimate() const;
  [[nodiscard]] const BandwidthEstimator& estimator() const { return estimator_; }

 private:
  static GstPadProbeReturn onUpstreamEvent(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  BandwidthEstimator estimator_;
  std::weak_ptr<GstVideoSource> source_;
  bool haveFeedback_ = false;
  double appliedTarget_ = 0;
};

}  // namespace varnex::rtc::webrtcbin
