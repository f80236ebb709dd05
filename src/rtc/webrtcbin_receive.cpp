/*
 * Receives one connection's decoded media and hands it to per-transceiver sinks. ReceiveRegistry
 * keeps one shared ReceiveSinks per webrtcbin transceiver, created on first lookup.
 * buildReceiveChain turns a new webrtcbin src pad into a depayload, decode, convert and appsink
 * chain. Its appsink callbacks and pad probe run on library threads and reach the sinks through a
 * heap ChainContext. The ReceiveSinks mutex serialises those deliveries against main-thread sink
 * changes and detach, after which nothing more is delivered.
 */
#include "rtc/webrtcbin_receive.h"

#include "rtc/gst_support.h"
#include "rtc/playout_delay_extension.h"
#include "session/playout_delay_sdp.h"

#include <gst/app/gstappsink.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include <cstring>
#include <string>

namespace varnex::rtc {

void ReceiveSinks::setVideo(VideoFrameSink sink) {
  std::lock_guard lock(mutex_);
  video_ = std::move(sink);
}

void ReceiveSinks::setAudio(AudioSink sink) {
  std::lock_guard lock(mutex_);
  audio_ = std::move(sink);
}

// The sink runs with the mutex held, so it must not call back into this object's locking methods;
// std::mutex is not recursive and that would deadlock.
void ReceiveSinks::deliverVideo(const VideoFrameView& frame) {
  std::lock_guard lock(mutex_);
  if (!detached_ && video_) video_(frame);
}

void ReceiveSinks::deliverAudio(std::span<const std::int16_t> samples) {
  std::lock_guard lock(mutex_);
  if (!detached_ && audio_) audio_(samples);
}

void ReceiveSinks::notePlayoutDelay(PlayoutDelay delay) {
  std::lock_guard lock(mutex_);
  playoutDelay_ = delay;
}

std::optional<PlayoutDelay> ReceiveSinks::lastPlayoutDelay() const {
  std::lock_guard lock(mutex_);
  return playoutDelay_;
}

// Clearing the sinks drops anything they capture, and detached_ keeps later deliveries from
// reaching sinks that are set again afterwards.
void ReceiveSinks::detach() {
  std::lock_guard lock(mutex_);
  detached_ = true;
  video_ = nullptr;
  audio_ = nullptr;
}

// The first lookup of a transceiver creates its sinks, and later lookups return that same object.
// The main thread's sink setup and the decode chain therefore meet whichever of them asks first.
std::shared_ptr<ReceiveSinks> ReceiveRegistry::sinksFor(const void* transceiver) {
  std::lock_guard lock(mutex_);
  auto& slot = sinks_[transceiver];
  if (!slot) slot = std::make_shared<ReceiveSinks>();
  return slot;
}

// Entries stay in the map; only their delivery is switched off.
void ReceiveRegistry::detachAll() {
  std::lock_guard lock(mutex_);
  for (auto& [key, sinks] : sinks_) sinks->detach();
}

namespace {

// Owned by the appsink callbacks, which free it through freeContext. The pad probe borrows the
// same pointer.
struct ChainContext {
  std::shared_ptr<ReceiveSinks> sinks;
};

void freeContext(gpointer context) { delete static_cast<ChainContext*>(context); }

// Reads the playout-delay extension off incoming RTP packets (before the depayloader drops it).
GstPadProbeReturn readPlayoutDelay(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto* context = static_cast<const ChainContext*>(data);
  // An id of 0 means the extension was not negotiated, so packets pass untouched. The one-byte
  // header form is tried first, then the two-byte form, always taking the first instance.
  const auto id = static_cast<guint8>(context->sinks->playoutDelayId());
  if (id == 0) return GST_PAD_PROBE_OK;
  auto inspect = [context, id](GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
    gpointer bytes = nullptr;
    guint size = 0;
    const bool found = gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &bytes, &size) ||
                       gst_rtp_buffer_get_extension_twobytes_header(&rtp, nullptr, id, 0, &bytes, &size);
    if (found) {
      if (const auto delay = decodePlayoutDelay(
              std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size))) {
        context->sinks->notePlayoutDelay(*delay);
      }
    }
    gst_rtp_buffer_unmap(&rtp);
  };
  // A probe registered for buffers and lists may see either; each buffer in a list is inspected on
  // its own.
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) inspect(gst_buffer_list_get(list, i));
  } else {
    inspect(GST_PAD_PROBE_INFO_BUFFER(info));
  }
  // The probe only reads, so every packet is passed on whether or not a delay was found.
  return GST_PAD_PROBE_OK;
}

GstFlowReturn videoSample(GstAppSink* appsink, gpointer data) {
  const auto* context = static_cast<const ChainContext*>(data);
  const GstSamplePtr sample(gst_app_sink_pull_sample(appsink));
  if (sample == nullptr) return GST_FLOW_EOS;
  GstVideoInfo info;
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample.get()))) {
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample.get()), GST_MAP_READ)) {
      VideoFrameView view;
      view.width = GST_VIDEO_INFO_WIDTH(&info);
      view.height = GST_VIDEO_INFO_HEIGHT(&info);
      // The capsfilter in the chain forces I420, which is why the format is fixed and exactly
      // three planes are read.
      view.format = PixelFormat::i420;
      const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample.get()));
      // A buffer without a valid timestamp is reported as 0.
      view.timestampNs = GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<std::int64_t>(pts) : 0;
      for (guint plane = 0; plane < 3; ++plane) {
        view.planes[plane] = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
        view.strides[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
      }
      // This is the most recent delay seen on any packet, not one tied to this frame's packets.
      view.playoutDelay = context->sinks->lastPlayoutDelay();
      // The plane pointers are only valid until the unmap below, so a sink must copy anything it
      // keeps.
      context->sinks->deliverVideo(view);
      gst_video_frame_unmap(&frame);
    }
  }
  return GST_FLOW_OK;
}

GstFlowReturn audioSample(GstAppSink* appsink, gpointer data) {
  const auto* context = static_cast<const ChainContext*>(data);
  const GstSamplePtr sample(gst_app_sink_pull_sample(appsink));
  if (sample == nullptr) return GST_FLOW_EOS;
  GstMapInfo map;
  if (gst_buffer_map(gst_sample_get_buffer(sample.get()), &map, GST_MAP_READ)) {
    context->sinks->deliverAudio(std::span<const std::int16_t>(
        reinterpret_cast<const std::int16_t*>(map.data), map.size / sizeof(std::int16_t)));
    gst_buffer_unmap(gst_sample_get_buffer(sample.get()), &map);
  }
  return GST_FLOW_OK;
}

}  // namespace

void buildReceiveChain(GstElement* pipeline, GstPad* webrtcSrc, std::shared_ptr<ReceiveSinks> sinks) {
  GstCapsPtr caps(gst_pad_get_current_caps(webrtcSrc));
  // Before data flows a pad may have no current caps, so the caps it could produce are queried
  // instead.
  if (caps == nullptr) caps.reset(gst_pad_query_caps(webrtcSrc, nullptr));
  const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
  const gchar* encoding = gst_structure_get_string(structure, "encoding-name");
  const std::string name = encoding != nullptr ? encoding : "";
  auto* context = new ChainContext{std::move(sinks)};

  const bool video = name == "H264";
  const bool audio = name == "OPUS";
  // Anything but H264 or Opus still gets a fakesink, so the pad is linked and its data consumed.
  // The context is not handed on and is deleted here.
  if (!video && !audio) {
    qCWarning(rtcLog, "received media with an unknown encoding is discarded");
    GstElement* fakesink = makeElement("fakesink");
    gst_bin_add(GST_BIN(pipeline), fakesink);
    const GstPtr<GstPad> sink(gst_element_get_static_pad(fakesink, "sink"));
    gst_pad_link(webrtcSrc, sink.get());
    gst_element_sync_state_with_parent(fakesink);
    delete context;
    return;
  }

  std::vector<GstElement*> chain;
  if (video) {
    chain = {makeElement("rtph264depay"), makeElement("h264parse"),  makeElement("avdec_h264"),
             makeElement("videoconvert"), makeElement("capsfilter"), makeElement("appsink")};
  } else {
    chain = {makeElement("rtpopusdepay"),  makeElement("opusdec"),    makeElement("audioconvert"),
             makeElement("audioresample"), makeElement("capsfilter"), makeElement("appsink")};
  }
  for (GstElement* element : chain) {
    // If any element could not be made, every element from the chain is released and nothing is
    // added to the pipeline.
    if (element == nullptr) {
      for (GstElement* made : chain) {
        const auto discarded = adoptFloating(made);
      }
      delete context;
      return;
    }
  }
  const GstCapsPtr raw(
      gst_caps_from_string(video ? "video/x-raw,format=I420"
                                 : "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved"));
  // Index 4 is the capsfilter in both the video and the audio chain.
  g_object_set(chain[4], "caps", raw.get(), nullptr);
  GstElement* appsink = chain.back();
  // Frames go out as soon as they are decoded: the latency is the point.
  g_object_set(appsink, "sync", FALSE, "max-buffers", 4u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = video ? videoSample : audioSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, context, freeContext);
  if (video) {
    // Registered with no destroy function, because the appsink callbacks own the context.
    gst_pad_add_probe(
        webrtcSrc, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        readPlayoutDelay, context, nullptr);
  }

  for (GstElement* element : chain) gst_bin_add(GST_BIN(pipeline), element);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i], chain[i + 1]);
  for (GstElement* element : chain) gst_element_sync_state_with_parent(element);
  const GstPtr<GstPad> first(gst_element_get_static_pad(chain.front(), "sink"));
  // The webrtcbin pad is linked last, after every element is in the bin, linked and running, so no
  // data arrives at an unready chain.
  if (gst_pad_link(webrtcSrc, first.get()) != GST_PAD_LINK_OK) qCWarning(rtcLog, "received media does not link");
}

}  // namespace varnex::rtc
