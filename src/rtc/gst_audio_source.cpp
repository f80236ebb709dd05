#include "rtc/gst_audio_source.h"

#include "rtc/gst_support.h"
#include "rtc/h264_encoder.h"

#include <gst/app/gstappsrc.h>

#include <cstring>

namespace varnex::rtc {

std::shared_ptr<GstAudioSource> GstAudioSource::create() {
  ensureGstreamer();
  auto source = std::make_shared<GstAudioSource>();
  if (source->bin_ == nullptr) return nullptr;
  return source;
}

GstAudioSource::GstAudioSource() : codec_(opusCodec()) {
  GstElement* bin = gst_bin_new(nullptr);
  appsrc_ = makeElement("appsrc");
  GstElement* convert = makeElement("audioconvert");
  GstElement* encoder = makeElement("opusenc");
  payloader_ = makeElement("rtpopuspay");
  if (!appsrc_ || !convert || !encoder || !payloader_) {
    for (GstElement* element : {appsrc_, convert, encoder, payloader_}) {
      if (element != nullptr) gst_object_unref(gst_object_ref_sink(element));
    }
    gst_object_unref(gst_object_ref_sink(bin));
    return;
  }
  GstCaps* caps = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved");
  // Live, stamped on arrival; at most 100 ms queued so a stalled encoder cannot build up delay.
  g_object_set(appsrc_, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE,
               "max-bytes", guint64{19200}, "block", FALSE, nullptr);
  gst_caps_unref(caps);
  gst_util_set_object_arg(G_OBJECT(appsrc_), "leaky-type", "downstream");
  // 10 ms frames match the audio device's steps; in-band FEC rides out single losses.
  gst_util_set_object_arg(G_OBJECT(encoder), "frame-size", "10");
  gst_util_set_object_arg(G_OBJECT(encoder), "inband-fec", "true");
  g_object_set(encoder, "bitrate", 96000, nullptr);
  g_object_set(payloader_, "pt", 111u, nullptr);
  gst_bin_add_many(GST_BIN(bin), appsrc_, convert, encoder, payloader_, nullptr);
  if (!gst_element_link_many(appsrc_, convert, encoder, payloader_, nullptr)) {
    qCWarning(rtcLog, "the audio source pipeline does not link");
    gst_object_unref(gst_object_ref_sink(bin));
    return;
  }
  GstPad* src = gst_element_get_static_pad(payloader_, "src");
  gst_element_add_pad(bin, gst_ghost_pad_new("src", src));
  gst_object_unref(src);
  bin_ = GST_ELEMENT(gst_object_ref_sink(bin));
}

GstAudioSource::~GstAudioSource() {
  if (bin_ != nullptr) {
    if (!attached_) gst_element_set_state(bin_, GST_STATE_NULL);
    gst_object_unref(bin_);
  }
}

bool GstAudioSource::attach(GstElement* pipeline, GstPad* sinkPad) {
  if (bin_ == nullptr || attached_.exchange(true)) return false;
  gst_bin_add(GST_BIN(pipeline), bin_);
  GstPad* src = gst_element_get_static_pad(bin_, "src");
  const bool linked = gst_pad_link(src, sinkPad) == GST_PAD_LINK_OK;
  gst_object_unref(src);
  gst_element_sync_state_with_parent(bin_);
  return linked;
}

bool GstAudioSource::pushPcm(std::span<const std::int16_t> interleaved) {
  if (bin_ == nullptr || !attached_ || interleaved.empty() || interleaved.size() % 2 != 0) return false;
  const gsize bytes = interleaved.size_bytes();
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  gst_buffer_fill(buffer, 0, interleaved.data(), bytes);
  return gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer) == GST_FLOW_OK;
}

}  // namespace varnex::rtc
