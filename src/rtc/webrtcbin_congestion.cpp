#include "rtc/webrtcbin_congestion.h"

#include "platform/linux/main_thread.h"
#include "platform/system_clock.h"
#include "rtc/gst_support.h"
#include "rtc/transport_feedback.h"

#include <gst/rtp/rtp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace varnex::rtc::webrtcbin {
namespace {

// The encoder is retuned when the estimate moved by more than this fraction: x264 reconfigures on every
// write, and feedback comes with every frame.
constexpr double kRetuneFraction = 0.05;

// The id the payloader's caps give the transport-wide sequence extension (as the RTP session reads it:
// "extmap-<id>" holding its URI, alone or as the second of direction, URI, attributes); 0 when they
// give none (the answer left it out): then no feedback would count the padding, and none is sent.
std::uint8_t transportWideId(GstPad* pad) {
  const GstCapsPtr caps(gst_pad_get_current_caps(pad));
  if (caps == nullptr || gst_caps_get_size(caps.get()) == 0) return 0;
  const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
  for (int id = 1; id <= 14; ++id) {
    const std::string field = "extmap-" + std::to_string(id);
    const GValue* value = gst_structure_get_value(structure, field.c_str());
    if (value == nullptr) continue;
    if (GST_VALUE_HOLDS_ARRAY(value) && gst_value_array_get_size(value) >= 2)
      value = gst_value_array_get_value(value, 1);
    if (G_VALUE_HOLDS_STRING(value) && g_value_get_string(value) != nullptr &&
        kTransportWideCcURI == g_value_get_string(value))
      return static_cast<std::uint8_t>(id);
  }
  return 0;
}

}  // namespace

// What the main thread leaves for the payloader's streaming thread, and the renumbering state.
struct SendSideCongestion::Padding {
  std::mutex mutex;
  std::size_t requested = 0;    // packets of the next cluster
  std::uint16_t shift = 0;      // sequence numbers the padding took so far
  bool atPictureStart = false;  // the last packet out ended a picture (marker)
};

SendSideCongestion::SendSideCongestion() : SendSideCongestion(BandwidthEstimator::Settings{}) {}

SendSideCongestion::SendSideCongestion(BandwidthEstimator::Settings settings,
                                       BandwidthProber::Settings probing)
    : estimator_(settings), padding_(std::make_shared<Padding>()) {
  probing.maximumBitrate = std::min(probing.maximumBitrate, settings.maximumBitrate);
  prober_ = BandwidthProber(probing);
}

void SendSideCongestion::watch(const std::shared_ptr<GstVideoSource>& source) {
  if (!source || source->payloader() == nullptr) return;
  source_ = source;
  const GstPtr<GstPad> pad(gst_element_get_static_pad(source->payloader(), "src"));
  if (pad == nullptr) return;
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent,
                    new std::weak_ptr<SendSideCongestion>(weak_from_this()),
                    [](gpointer data) { delete static_cast<std::weak_ptr<SendSideCongestion>*>(data); });
  gst_pad_add_probe(pad.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    onMediaOut, new std::shared_ptr<Padding>(padding_),
                    [](gpointer data) { delete static_cast<std::shared_ptr<Padding>*>(data); });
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

// The payloader's streaming thread, for every packet (or list of them) it sends.
GstPadProbeReturn SendSideCongestion::onMediaOut(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  Padding& padding = **static_cast<std::shared_ptr<Padding>*>(data);
  const bool isList = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0;
  GstBuffer* first =
      isList ? gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0) : GST_PAD_PROBE_INFO_BUFFER(info);
  if (first == nullptr) return GST_PAD_PROBE_OK;

  std::size_t cluster = 0;
  std::uint16_t shift = 0;
  {
    std::lock_guard lock(padding.mutex);
    // Only between pictures: a picture's fragments must stay consecutive for the depayloader.
    if (padding.atPictureStart) std::swap(cluster, padding.requested);
    shift = padding.shift;
  }
  std::uint8_t extensionId = 0;
  if (cluster > 0) {
    extensionId = transportWideId(pad);
    if (extensionId == 0) cluster = 0;
  }

  if (cluster > 0) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(first, GST_MAP_READ, &rtp)) {
      const guint32 ssrc = gst_rtp_buffer_get_ssrc(&rtp);
      const guint8 payloadType = gst_rtp_buffer_get_payload_type(&rtp);
      const guint16 sequence = gst_rtp_buffer_get_seq(&rtp);
      const guint32 timestamp = gst_rtp_buffer_get_timestamp(&rtp);
      gst_rtp_buffer_unmap(&rtp);
      GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(cluster));
      for (std::size_t i = 0; i < cluster; ++i) {
        const auto bytes = paddingPacket(ssrc, payloadType, static_cast<std::uint16_t>(sequence + shift + i),
                                         timestamp, extensionId);
        GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
        GST_BUFFER_PTS(buffer) = GST_BUFFER_PTS(first);
        GST_BUFFER_DTS(buffer) = GST_BUFFER_DTS(first);
        gst_buffer_list_add(list, buffer);
      }
      // Straight to the peer, past this pad's probes: the padding is not the source's media.
      const GstPtr<GstPad> peer(gst_pad_get_peer(pad));
      if (peer != nullptr) {
        const GstFlowReturn flow = gst_pad_chain_list(peer.get(), list);
        if (flow == GST_FLOW_OK) shift = static_cast<std::uint16_t>(shift + cluster);
      } else {
        gst_buffer_list_unref(list);
      }
    }
  }

  // Renumber the media after the padding, and note whether it ends a picture.
  bool marker = false;
  auto renumber = [&](GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, shift != 0 ? GST_MAP_READWRITE : GST_MAP_READ, &rtp)) return;
    if (shift != 0) gst_rtp_buffer_set_seq(&rtp, static_cast<guint16>(gst_rtp_buffer_get_seq(&rtp) + shift));
    marker = gst_rtp_buffer_get_marker(&rtp) != 0;
    gst_rtp_buffer_unmap(&rtp);
  };
  if (isList) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    if (shift != 0) {
      list = gst_buffer_list_make_writable(list);
      GST_PAD_PROBE_INFO_DATA(info) = list;
    }
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
      renumber(shift != 0 ? gst_buffer_list_get_writable(list, i) : gst_buffer_list_get(list, i));
  } else {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (shift != 0) {
      buffer = gst_buffer_make_writable(buffer);
      GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    renumber(buffer);
  }
  std::lock_guard lock(padding.mutex);
  padding.shift = shift;
  padding.atPictureStart = marker;
  return GST_PAD_PROBE_OK;
}

void SendSideCongestion::onFeedback(double now, std::span<const BandwidthEstimator::PacketResult> packets) {
  if (packets.empty()) return;
  // The over-use the cluster met is judged before this feedback: the media right behind a cluster,
  // reported with it, waits behind its burst, and that queue is the cluster's own, not the link's.
  const bool overusing = estimator_.usage() == BandwidthEstimator::Usage::overusing;
  const auto decreasedBefore = estimator_.lastDecrease();
  estimator_.onTransportFeedback(now, packets);
  if (estimator_.lastDecrease() != decreasedBefore)
    qCDebug(rtcLog, "over-use: estimate cut to %.2f Mbit/s", estimator_.estimate() / 1e6);
  haveFeedback_ = true;
  if (const auto result = prober_.onFeedback(now, packets, overusing)) {
    qCDebug(rtcLog, "probe cluster %d at %.2f Mbit/s: acknowledged %.2f Mbit/s, estimate %.2f Mbit/s%s",
            result->id, result->targetBitrate / 1e6, result->acknowledgedBitrate.value_or(0) / 1e6,
            estimator_.estimate() / 1e6, result->raiseTo ? "" : " (not counted)");
    if (result->raiseTo && *result->raiseTo > estimator_.estimate()) {
      estimator_.onProbeResult(now, *result->raiseTo);
      ++clustersRaised_;
    }
  }
  const BandwidthProber::State state{estimator_.estimate(),
                                     estimator_.usage() == BandwidthEstimator::Usage::overusing,
                                     estimator_.lastDecrease(), estimator_.applicationLimited()};
  const auto cluster = prober_.poll(now, state);
  if (cluster) {
    ++clustersSent_;
    qCDebug(rtcLog, "probe cluster %d: %zu packets at %.2f Mbit/s", cluster->id, cluster->packets,
            cluster->targetBitrate / 1e6);
  }
  {
    // A cluster given up before any picture took it (a still desktop) is not sent late.
    std::lock_guard lock(padding_->mutex);
    padding_->requested = cluster ? cluster->packets : (prober_.outstanding() ? padding_->requested : 0);
  }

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
