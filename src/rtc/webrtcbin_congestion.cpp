#include "rtc/webrtcbin_congestion.h"

#include "platform/linux/main_thread.h"
#include "platform/system_clock.h"
#include "rtc/transport_feedback.h"

#include <cmath>
#include <vector>

namespace varnex::rtc::webrtcbin {
namespace {

// The encoder is retuned when the estimate moved by more than this fraction: x264 reconfigures on every
// write, and feedback comes with every frame.
constexpr double kRetuneFraction = 0.05;

}  // namespace

void SendSideCongestion::watch(const std::shared_ptr<GstVideoSource>& source) {
  if (!source || source->payloader() == nullptr) return;
  source_ = source;
  const GstPtr<GstPad> pad(gst_element_get_static_pad(source->payloader(), "src"));
  if (pad == nullptr) return;
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent,
                    new std::weak_ptr<SendSideCongestion>(weak_from_this()),
                    [](gpointer data) { delete static_cast<std::weak_ptr<SendSideCongestion>*>(data); });
}

// A streaming thread of the session's RTCP: parse here, estimate on the main thread.
GstPadProbeReturn SendSideCongestion::onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  auto packets = transportFeedbackPackets(gst_event_get_structure(event));
  if (!packets || packets->empty()) return GST_PAD_PROBE_OK;
  platform::postToMainThread(*static_cast<std::weak_ptr<SendSideCongestion>*>(data),
                             [packets = std::move(*packets)](SendSideCongestion& self) {
                               self.onFeedback(platform::systemClock()->uptime(), packets);
                             });
  return GST_PAD_PROBE_OK;
}

void SendSideCongestion::onFeedback(double now, std::span<const BandwidthEstimator::PacketResult> packets) {
  if (packets.empty()) return;
  estimator_.onTransportFeedback(now, packets);
  haveFeedback_ = true;
  const double target = estimator_.estimate();
  if (appliedTarget_ > 0 && std::abs(target - appliedTarget_) <= kRetuneFraction * appliedTarget_) return;
  if (auto source = source_.lock()) {
    source->setTargetBitrate(static_cast<std::uint32_t>(target));
    appliedTarget_ = target;
  }
}

std::optional<double> SendSideCongestion::estimate() const {
  if (!haveFeedback_) return std::nullopt;
  return estimator_.estimate();
}

}  // namespace varnex::rtc::webrtcbin
