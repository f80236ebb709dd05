#include "rtc/webrtcbin_congestion.h"

#include "platform/linux/main_thread.h"
#include "platform/system_clock.h"
#include "rtc/transport_feedback.h"

#include <gst/rtp/rtp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace varnex::rtc::webrtcbin {
namespace {

// The encoder is retuned when the estimate moved by more than this fraction: x264 reconfigures on every
// write, and feedback comes with every frame.
constexpr double kRetuneFraction = 0.05;

// The id the payloader writes the transport-wide sequence extension under; 0 when it writes none (the
// answer left it out): then no feedback would count the padding, and none is sent.
std::uint8_t transportWideId(GstElement* payloader) {
  if (payloader == nullptr) return 0;
  GValue extensions = G_VALUE_INIT;
  g_value_init(&extensions, GST_TYPE_ARRAY);
  g_object_get_property(G_OBJECT(payloader), "extensions", &extensions);
  std::uint8_t id = 0;
  for (guint i = 0; i < gst_value_array_get_size(&extensions) && id == 0; ++i) {
    const GValue* item = gst_value_array_get_value(&extensions, i);
    auto* extension =
        G_VALUE_HOLDS_OBJECT(item) ? GST_RTP_HEADER_EXTENSION(g_value_get_object(item)) : nullptr;
    const char* uri = extension != nullptr ? gst_rtp_header_extension_get_uri(extension) : nullptr;
    if (uri != nullptr && kTransportWideCcURI == uri)
      id = static_cast<std::uint8_t>(gst_rtp_header_extension_get_id(extension));
  }
  g_value_unset(&extensions);
  return id;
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
    const GstPtr<GstElement> payloader(gst_pad_get_parent_element(pad));
    extensionId = transportWideId(payloader.get());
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
        if (gst_pad_chain_list(peer.get(), list) == GST_FLOW_OK)
          shift = static_cast<std::uint16_t>(shift + cluster);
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
  estimator_.onTransportFeedback(now, packets);
  haveFeedback_ = true;
  if (const auto result =
          prober_.onFeedback(now, packets, estimator_.usage() == BandwidthEstimator::Usage::overusing)) {
    if (result->raiseTo && *result->raiseTo > estimator_.estimate()) {
      estimator_.onProbeResult(now, *result->raiseTo);
      ++clustersRaised_;
    }
  }
  const BandwidthProber::State state{estimator_.estimate(),
                                     estimator_.usage() == BandwidthEstimator::Usage::overusing,
                                     estimator_.lastDecrease(), estimator_.applicationLimited()};
  const auto cluster = prober_.poll(now, state);
  if (cluster) ++clustersSent_;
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
