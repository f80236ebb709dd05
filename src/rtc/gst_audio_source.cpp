/*
 * Encodes interleaved 16-bit PCM to Opus RTP inside a self-contained GStreamer bin. create
 * initialises GStreamer and builds the bin, returning null when an element is missing or the chain
 * does not link. attach hands the bin to a connection's pipeline exactly once, after which pushPcm
 * can feed appsrc. The destructor stops the bin itself only when it was never attached; once
 * attached, the owning pipeline controls its state.
 */
#include "rtc/gst_audio_source.h"

#include "rtc/gst_support.h"
#include "rtc/h264_encoder.h"

#include <gst/app/gstappsrc.h>

#include <cstring>

namespace varnex::rtc {

std::shared_ptr<GstAudioSource> GstAudioSource::create() {
  ensureGstreamer();
  auto source = std::make_shared<GstAudioSource>();
  // bin_ stays null when the constructor returned early, so a partly built source is never handed
  // out.
  if (source->bin_ == nullptr) return nullptr;
  return source;
}

GstAudioSource::GstAudioSource() : codec_(opusCodec()) {
  // Held here until the bin holds them; the members borrow from the bin from then on.
  const auto bin = adoptFloating(gst_bin_new(nullptr));
  const auto appsrc = adoptFloating(makeElement("appsrc"));
  const auto convert = adoptFloating(makeElement("audioconvert"));
  const auto encoder = adoptFloating(makeElement("opusenc"));
  const auto payloader = adoptFloating(makeElement("rtpopuspay"));
  // Returning here leaves bin_ null. The local owners release whichever elements were made.
  if (!appsrc || !convert || !encoder || !payloader) return;
  appsrc_ = appsrc.get();
  payloader_ = payloader.get();
  // At 48000 Hz, 2 channels and 2 bytes a sample, one second is 192000 bytes, so the max-bytes of
  // 19200 below is 100 ms.
  const GstCapsPtr caps(
      gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved"));
  // Live, stamped on arrival; at most 100 ms queued so a stalled encoder cannot build up delay.
  g_object_set(appsrc_, "caps", caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE,
               "max-bytes", guint64{19200}, "block", FALSE, nullptr);
  // With downstream leaking, a full queue drops its oldest audio rather than refusing the newest.
  // That keeps latency bounded at the cost of a gap.
  gst_util_set_object_arg(G_OBJECT(appsrc_), "leaky-type", "downstream");
  // 10 ms frames match the audio device's steps; in-band FEC rides out single losses.
  gst_util_set_object_arg(G_OBJECT(encoder.get()), "frame-size", "10");
  gst_util_set_object_arg(G_OBJECT(encoder.get()), "inband-fec", "true");
  g_object_set(encoder.get(), "bitrate", 96000, nullptr);
  // The RTP payload type stamped on outgoing packets.
  g_object_set(payloader_, "pt", 111u, nullptr);
  gst_bin_add_many(GST_BIN(bin.get()), appsrc_, convert.get(), encoder.get(), payloader_, nullptr);
  // On failure bin_ remains null and create returns nullptr.
  if (!gst_element_link_many(appsrc_, convert.get(), encoder.get(), payloader_, nullptr)) {
    qCWarning(rtcLog, "the audio source pipeline does not link");
    return;
  }
  const GstPtr<GstPad> src(gst_element_get_static_pad(payloader_, "src"));
  // The ghost pad exposes the payloader's output as the bin's own "src" pad, which attachSourceBin
  // looks up by that name.
  gst_element_add_pad(bin.get(), gst_ghost_pad_new("src", src.get()));
  // Takes a second reference because the local `bin` owner releases its own reference when the
  // constructor ends.
  bin_.reset(GST_ELEMENT(gst_object_ref(bin.get())));
}

GstAudioSource::~GstAudioSource() {
  if (bin_ && !attached_) gst_element_set_state(bin_.get(), GST_STATE_NULL);
}

bool GstAudioSource::attach(GstElement* pipeline, GstPad* sinkPad) {
  return attachSourceBin(bin_.get(), attached_, pipeline, sinkPad);
}

bool GstAudioSource::pushPcm(std::span<const std::int16_t> interleaved) {
  // An odd count cannot be whole stereo frames (3 samples is one and a half frames), so it is
  // refused. Pushing before attach is refused too, since appsrc has no running pipeline yet.
  if (bin_ == nullptr || !attached_ || interleaved.empty() || interleaved.size() % 2 != 0) return false;
  const gsize bytes = interleaved.size_bytes();
  // The samples are copied, so the caller's span may be reused as soon as this returns.
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  gst_buffer_fill(buffer, 0, interleaved.data(), bytes);
  // gst_app_src_push_buffer takes ownership of the buffer whatever the result, so nothing is
  // released here.
  return gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer) == GST_FLOW_OK;
}

}  // namespace varnex::rtc
