#pragma once

// Send-side congestion control on a webrtcbin connection. Internal to the webrtcbin implementation.
#include "rtc/bandwidth_estimator.h"
#include "rtc/bandwidth_prober.h"
#include "rtc/gst_video_source.h"

#include <gst/gst.h>

#include <memory>
#include <optional>
#include <span>

namespace varnex::rtc::webrtcbin {

// Feeds our bandwidth estimator from the transport-wide feedback the RTP session pushes upstream to the
// video payloader, and has the video encoder follow the estimate below the sender's maximum. Without
// feedback (a viewer that does not send it) it does nothing and the estimate stays absent. With feedback
// it probes the link (bandwidth_prober.h): a cluster of padding-only packets goes out just before the
// next picture's first packet, carrying the video's SSRC, payload type and that picture's timestamp; the
// media packets after it are renumbered so that the sequence stays unbroken (the payloader knows nothing of
// the padding). Main thread, except the pad probes, which only post or take what the main thread left for
// them.
class SendSideCongestion final : public std::enable_shared_from_this<SendSideCongestion> {
 public:
  SendSideCongestion();
  explicit SendSideCongestion(BandwidthEstimator::Settings settings,
                              BandwidthProber::Settings probing = BandwidthProber::Settings{});

  // Watches the source's payloader for feedback; the source's encoder then follows the estimate.
  void watch(const std::shared_ptr<GstVideoSource>& source);

  // One batch of feedback at `now` (seconds of uptime).
  void onFeedback(double now, std::span<const BandwidthEstimator::PacketResult> packets);

  // The estimate in bits per second, once feedback has arrived.
  [[nodiscard]] std::optional<double> estimate() const;
  [[nodiscard]] const BandwidthEstimator& estimator() const { return estimator_; }
  // Probe clusters sent and the results that raised the estimate, for figures and tests.
  [[nodiscard]] int clustersSent() const { return clustersSent_; }
  [[nodiscard]] int clustersRaised() const { return clustersRaised_; }

 private:
  struct Padding;
  static GstPadProbeReturn onUpstreamEvent(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  static GstPadProbeReturn onMediaOut(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  BandwidthEstimator estimator_;
  BandwidthProber prober_;
  std::shared_ptr<Padding> padding_;
  int clustersSent_ = 0;
  int clustersRaised_ = 0;
  std::weak_ptr<GstVideoSource> source_;
  bool haveFeedback_ = false;
  double appliedTarget_ = 0;
};

}  // namespace varnex::rtc::webrtcbin
