/*
 * Turns raw desktop pictures into H.264 RTP inside one GStreamer bin, and measures its own
 * encoder. The chain is appsrc, videoconvert, videoscale, size capsfilter, encoder, profile
 * capsfilter and rtph264pay. create probes the registry for an installed encoder and builds the
 * bin around it. pushFrame derives a presentation time from the capture age, thins pictures
 * through the FrameRateCeiling and copies the planes into appsrc. setOutputSize drives the
 * scaler's caps, and the bitrate setters combine a maximum with a congestion target. Pad probes on
 * streaming threads fill counters_, encodeStarts_ and recentOutputs_ under mutex_, while counters
 * and framesPerSecond read them from other threads.
 */
#include "rtc/gst_video_source.h"
#include "platform/system_clock.h"

#include "rtc/gst_support.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace varnex::rtc {
namespace {

// Rounds down to even and clamps to 16..8192. For example, 1081 gives 1080, 7 gives 16, and 9000
// gives 8192.
int evenSide(int side) { return std::clamp(side - side % 2, 16, 8192); }

// A buffer's running time on `pad`. The encoder's input and output are matched by it, not by PTS: x264enc
// moves every output PTS 1000 hours later (so that decoding times never go negative) and shifts its output
// segment by the same amount, which leaves the running time as it was.
GstClockTime runningTime(GstPad* pad, const GstBuffer* buffer) {
  // The segment event is sticky on the pad. Before the first segment there is none, and the probes
  // skip the buffer.
  const GstEventPtr event(gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0));
  if (event == nullptr) return GST_CLOCK_TIME_NONE;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event.get(), &segment);
  // A segment not measured in time cannot convert a PTS to running time, so it counts as unknown.
  return segment->format == GST_FORMAT_TIME
             ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer))
             : GST_CLOCK_TIME_NONE;
}

// Parses space-separated key=value pairs and sets each through its string form. For "a=1 b c=2", a
// and c are set and b, which has no '=', is skipped. A double space yields an empty pair, which is
// also skipped.
void setProperties(GstElement* element, std::string_view properties) {
  while (!properties.empty()) {
    const auto end = properties.find(' ');
    const auto pair = properties.substr(0, end);
    if (const auto equals = pair.find('='); equals != std::string_view::npos) {
      const std::string key(pair.substr(0, equals));
      const std::string value(pair.substr(equals + 1));
      gst_util_set_object_arg(G_OBJECT(element), key.c_str(), value.c_str());
    }
    if (end == std::string_view::npos) break;
    properties.remove_prefix(end + 1);
  }
}

}  // namespace

std::shared_ptr<GstVideoSource> GstVideoSource::create() {
  ensureGstreamer();
  // The predicate tells chooseEncoder whether an element's factory exists in the registry, without
  // building the element.
  const EncoderSpec* encoder = chooseEncoder([](std::string_view element) {
    const std::string name(element);
    return GstPtr<GstElementFactory>(gst_element_factory_find(name.c_str())) != nullptr;
  });
  if (encoder == nullptr) {
    qCWarning(rtcLog, "no H.264 encoder is installed");
    return nullptr;
  }
  // The offered codec is derived from the chosen encoder's spec, so its parameters match what that
  // encoder is set up for below.
  auto source = std::make_shared<GstVideoSource>(*encoder, offeredH264Codec(*encoder));
  if (source->bin_ == nullptr) return nullptr;
  return source;
}

GstVideoSource::GstVideoSource(const EncoderSpec& encoder, RtpCodec codec)
    : encoder_(encoder), codec_(std::move(codec)) {
  // makeElement needs a NUL-terminated name, hence the copy.
  const std::string encoderName(encoder.element);
  // Held here until the bin holds them; the members borrow from the bin from then on.
  const auto bin = adoptFloating(gst_bin_new(nullptr));
  const auto appsrc = adoptFloating(makeElement("appsrc"));
  const auto convert = adoptFloating(makeElement("videoconvert"));
  const auto scale = adoptFloating(makeElement("videoscale"));
  const auto scaleFilter = adoptFloating(makeElement("capsfilter"));
  const auto encoderElement = adoptFloating(makeElement(encoderName.c_str()));
  const auto profileFilter = adoptFloating(makeElement("capsfilter"));
  const auto payloader = adoptFloating(makeElement("rtph264pay"));
  // Any missing plugin leaves bin_ null, and create returns nullptr.
  if (!appsrc || !convert || !scale || !scaleFilter || !encoderElement || !profileFilter || !payloader) return;
  appsrc_ = appsrc.get();
  scaleFilter_ = scaleFilter.get();
  encoderElement_ = encoderElement.get();
  payloader_ = payloader.get();
  // A live source that never queues more than two pictures: when the encoder falls behind, the oldest
  // picture goes, so latency does not build up.
  g_object_set(appsrc_, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "max-buffers",
               guint64{2}, "block", FALSE, nullptr);
  // Together with max-buffers 2, a full queue drops its oldest picture. do-timestamp is off
  // because pushFrame writes the PTS itself.
  gst_util_set_object_arg(G_OBJECT(appsrc_), "leaky-type", "downstream");
  // The desktop comes as BGRx and the encoder takes I420. On one thread that conversion takes 3 to 5 ms
  // of a 1080p picture's latency (a 4K picture four times that); a few threads cut it to 1 to 3 ms and
  // halve its tail on a busy machine. Four, not one a core, so the workers never crowd the encoder's own.
  g_object_set(convert.get(), "n-threads", 4u, nullptr);
  setProperties(encoderElement_, encoder.fixedProperties);
  // The level option is applied unless the codec's profile-level-id is exactly "42c01f".
  if (!encoder.levelProperty.empty() && codec_.parameters["profile-level-id"] != "42c01f") {
    const std::string property(encoder.levelProperty);
    const std::string option(encoder.levelOption);
    g_object_set(encoderElement_, property.c_str(), option.c_str(), nullptr);
  }
  // Constrained baseline: what every viewer decodes (no B-frames, no CABAC).
  const GstCapsPtr profile(gst_caps_from_string(
      "video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au"));
  g_object_set(profileFilter.get(), "caps", profile.get(), nullptr);
  // Parameter sets before every key frame (a viewer joining late or recovering decodes at once); one
  // RTP packet per NAL unit as soon as it is ready.
  gst_util_set_object_arg(G_OBJECT(payloader_), "config-interval", "-1");
  gst_util_set_object_arg(G_OBJECT(payloader_), "aggregate-mode", "zero-latency");
  // The RTP payload type stamped on outgoing packets.
  g_object_set(payloader_, "pt", 96u, nullptr);

  gst_bin_add_many(GST_BIN(bin.get()), appsrc_, convert.get(), scale.get(), scaleFilter_, encoderElement_,
                   profileFilter.get(), payloader_, nullptr);
  if (!gst_element_link_many(appsrc_, convert.get(), scale.get(), scaleFilter_, encoderElement_,
                             profileFilter.get(), payloader_, nullptr)) {
    qCWarning(rtcLog, "the video source pipeline does not link");
    return;
  }
  const GstPtr<GstPad> payloaderSrc(gst_element_get_static_pad(payloader_, "src"));
  gst_element_add_pad(bin.get(), gst_ghost_pad_new("src", payloaderSrc.get()));
  // All three probes carry this raw pointer and write into this object's counters under mutex_.
  gst_pad_add_probe(payloaderSrc.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    payloaderOutput, this, nullptr);
  // The input and output probes on the encoder pair up through running time, which yields the
  // encode time of each picture.
  const GstPtr<GstPad> encoderSink(gst_element_get_static_pad(encoderElement_, "sink"));
  gst_pad_add_probe(encoderSink.get(), GST_PAD_PROBE_TYPE_BUFFER, encoderInput, this, nullptr);
  const GstPtr<GstPad> encoderSrc(gst_element_get_static_pad(encoderElement_, "src"));
  gst_pad_add_probe(encoderSrc.get(), GST_PAD_PROBE_TYPE_BUFFER, encoderOutput, this, nullptr);
  // Takes a second reference because the local `bin` owner releases its own reference when the
  // constructor ends.
  bin_.reset(GST_ELEMENT(gst_object_ref(bin.get())));
  // Sets the scaler's first output size from the current outputWidth_ and outputHeight_.
  applyScaleCaps();
}

GstVideoSource::~GstVideoSource() {
  // The connection has already stopped its pipeline; a bin never attached is stopped here.
  if (bin_ != nullptr && !attached_) gst_element_set_state(bin_.get(), GST_STATE_NULL);
}

bool GstVideoSource::attach(GstElement* pipeline, GstPad* sinkPad) {
  return attachSourceBin(bin_.get(), attached_, pipeline, sinkPad);
}

// Copies the size under the lock, then sets caps outside it, so a caps change never runs while
// mutex_ is held.
void GstVideoSource::applyScaleCaps() {
  int width = 0;
  int height = 0;
  {
    std::lock_guard lock(mutex_);
    width = outputWidth_;
    height = outputHeight_;
  }
  const GstCapsPtr caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                            G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                            "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
  g_object_set(scaleFilter_, "caps", caps.get(), nullptr);
}

bool GstVideoSource::pushFrame(const VideoFrameView& frame) {
  // Before attach there is no pipeline to feed, and a picture with no size or no first plane is
  // refused.
  if (bin_ == nullptr || !attached_ || frame.width <= 0 || frame.height <= 0 || frame.planes[0] == nullptr) {
    return false;
  }
  // Any format other than BGRx is taken as three-plane I420.
  const GstVideoFormat format =
      frame.format == PixelFormat::bgrx ? GST_VIDEO_FORMAT_BGRx : GST_VIDEO_FORMAT_I420;
  const int planeCount = frame.format == PixelFormat::bgrx ? 1 : 3;
  for (int plane = 0; plane < planeCount; ++plane) {
    if (frame.planes[static_cast<std::size_t>(plane)] == nullptr ||
        frame.strides[static_cast<std::size_t>(plane)] <= 0) {
      return false;
    }
  }

  const GstPtr<GstClock> clock(gst_element_get_clock(appsrc_));
  // appsrc has a clock only once the pipeline runs, so pictures pushed earlier are refused.
  if (clock == nullptr) return false;  // not playing yet
  const GstClockTime runningNow = gst_clock_get_time(clock.get()) - gst_element_get_base_time(appsrc_);
  // The frame's age since capture moves its presentation time back from now, within a second.
  const std::int64_t age = std::clamp<std::int64_t>(platform::systemClock()->uptimeNanoseconds() - frame.timestampNs, 0, 1'000'000'000);
  const GstClockTime pts =
      runningNow > static_cast<GstClockTime>(age) ? runningNow - static_cast<GstClockTime>(age) : 0;

  GstVideoInfo info;
  gst_video_info_set_format(&info, format, static_cast<guint>(frame.width), static_cast<guint>(frame.height));
  {
    std::lock_guard lock(mutex_);
    // PTS must strictly increase. The check comes before admit, so a refused stale picture does
    // not book a slot in the ceiling.
    if (lastPts_ && pts <= *lastPts_) return false;
    if (!ceiling_.admit(frame.timestampNs)) return false;
    lastPts_ = pts;
    GstCapsPtr caps(gst_video_info_to_caps(&info));
    // The caps carry the ceiling's rate rounded, so 29.97 becomes 30/1.
    gst_caps_set_simple(caps.get(), "framerate", GST_TYPE_FRACTION,
                        static_cast<int>(std::lround(ceiling_.maximum())), 1, nullptr);
    // Caps are replaced only when size, format or rate changed, so an unchanged stream is not
    // renegotiated on every picture.
    if (inputCaps_ == nullptr || !gst_caps_is_equal(caps.get(), inputCaps_.get())) {
      gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps.get());
      inputCaps_ = std::move(caps);
    }
  }

  // The owner frees the buffer if mapping fails.
  GstBufferPtr buffer(gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr));
  GstVideoFrame mapped;
  if (!gst_video_frame_map(&mapped, &info, buffer.get(), GST_MAP_WRITE)) return false;
  for (int plane = 0; plane < planeCount; ++plane) {
    const auto index = static_cast<std::size_t>(plane);
    auto* destination = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, plane));
    const int destinationStride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, plane);
    // For I420 the two chroma planes have half the luma rows. For example, 1080 rows of luma come
    // with 540 rows in each chroma plane.
    const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&mapped, plane);
    // Each row copies up to the smaller stride, which includes any row padding as well as the
    // pixels.
    const int rowBytes = std::min(destinationStride, frame.strides[index]);
    for (int row = 0; row < rows; ++row) {
      std::memcpy(destination + static_cast<std::ptrdiff_t>(row) * destinationStride,
                  frame.planes[index] + static_cast<std::ptrdiff_t>(row) * frame.strides[index],
                  static_cast<std::size_t>(rowBytes));
    }
  }
  gst_video_frame_unmap(&mapped);
  // DTS equals PTS because the raw input has no reordering.
  GST_BUFFER_PTS(buffer.get()) = pts;
  GST_BUFFER_DTS(buffer.get()) = pts;
  // The source takes the buffer over.
  return gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer.release()) == GST_FLOW_OK;
}

void GstVideoSource::setOutputSize(int width, int height) {
  {
    std::lock_guard lock(mutex_);
    // Compared after normalising, so asking for 1081 while 1080 is held changes nothing and
    // triggers no caps update.
    if (evenSide(width) == outputWidth_ && evenSide(height) == outputHeight_) return;
    outputWidth_ = evenSide(width);
    outputHeight_ = evenSide(height);
  }
  // applyScaleCaps takes mutex_ itself, so it is called only after the lock above is released.
  if (bin_ != nullptr) applyScaleCaps();
}

// Refuses a maximum the encoder's property range cannot hold. For example, with bitsPerUnit 1000,
// 2,500,000 bit/s becomes 2500 and must lie within the property's minimum and maximum.
bool GstVideoSource::setMaximumBitrate(std::uint32_t bitsPerSecond) {
  if (encoderElement_ == nullptr) return false;
  // The maximum itself must be a rate the encoder takes, even while a lower target applies.
  const std::string property(encoder_.bitrateProperty);
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoderElement_), property.c_str());
  if (spec == nullptr || !G_IS_PARAM_SPEC_UINT(spec)) return false;
  const auto value = std::max<guint>(1, bitsPerSecond / encoder_.bitsPerUnit);
  const GParamSpecUInt* range = G_PARAM_SPEC_UINT(spec);
  if (value < range->minimum || value > range->maximum) return false;
  maximumBitrate_ = bitsPerSecond;
  // What is written is the lower of the target and the new maximum. With no target yet, the
  // maximum itself is written.
  return writeEncoderBitrate(targetBitrate_ ? std::min(*targetBitrate_, bitsPerSecond) : bitsPerSecond);
}

void GstVideoSource::setTargetBitrate(std::uint32_t bitsPerSecond) {
  targetBitrate_ = bitsPerSecond;
  // The same combination runs in the other direction: a target above the maximum is cut down to
  // it.
  const std::uint32_t rate = maximumBitrate_ ? std::min(*maximumBitrate_, bitsPerSecond) : bitsPerSecond;
  // A target below what the encoder accepts is raised to its minimum by the write's clamp.
  if (!writeEncoderBitrate(rate)) qCWarning(rtcLog, "the encoder did not take the congestion target");
}

std::uint32_t GstVideoSource::encoderBitrate() const {
  if (encoderElement_ == nullptr) return 0;
  guint held = 0;
  const std::string property(encoder_.bitrateProperty);
  g_object_get(encoderElement_, property.c_str(), &held, nullptr);
  // Converts the property's unit back to bits per second, so the result is a multiple of
  // bitsPerUnit.
  return held * encoder_.bitsPerUnit;
}

bool GstVideoSource::writeEncoderBitrate(std::uint32_t bitsPerSecond) {
  if (encoderElement_ == nullptr) return false;
  const std::string property(encoder_.bitrateProperty);
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoderElement_), property.c_str());
  if (spec == nullptr || !G_IS_PARAM_SPEC_UINT(spec)) return false;
  // GLib ignores a value outside the property's range with a warning only: clamp first, then read back
  // what the encoder holds.
  const GParamSpecUInt* range = G_PARAM_SPEC_UINT(spec);
  const auto value = std::clamp<guint>(std::max<guint>(1, bitsPerSecond / encoder_.bitsPerUnit),
                                       range->minimum, range->maximum);
  guint held = 0;
  g_object_get(encoderElement_, property.c_str(), &held, nullptr);
  // Skipping an unchanged value avoids a property write on the encoder when the target repeats.
  if (held == value) return true;
  g_object_set(encoderElement_, property.c_str(), value, nullptr);
  g_object_get(encoderElement_, property.c_str(), &held, nullptr);
  // The read-back confirms the encoder kept the value. Success is judged by the result, not by the
  // call.
  return held == value;
}

void GstVideoSource::setMaximumFrameRate(double framesPerSecond) {
  std::lock_guard lock(mutex_);
  ceiling_.setMaximum(framesPerSecond);
}

void GstVideoSource::requestKeyFrame() {
  if (encoderElement_ == nullptr) return;
  const GstPtr<GstPad> src(gst_element_get_static_pad(encoderElement_, "src"));
  // Sent from the encoder's src pad, the upstream event travels into the encoder and asks for a
  // key frame with headers as soon as possible.
  gst_pad_send_event(src.get(), gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

EncoderCounters GstVideoSource::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

double GstVideoSource::framesPerSecond() const {
  std::lock_guard lock(mutex_);
  const std::int64_t now = platform::systemClock()->uptimeNanoseconds();
  // Counts outputs stamped within the last second up to now. Output that stopped a second or more
  // ago therefore reads 0.
  return static_cast<double>(std::count_if(recentOutputs_.begin(), recentOutputs_.end(),
                                           [now](std::int64_t at) { return now - at <= 1'000'000'000; }));
}

GstPadProbeReturn GstVideoSource::encoderInput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<GstVideoSource*>(data);
  const GstClockTime time = runningTime(pad, GST_PAD_PROBE_INFO_BUFFER(info));
  if (!GST_CLOCK_TIME_IS_VALID(time)) return GST_PAD_PROBE_OK;
  std::lock_guard lock(self->mutex_);
  self->encodeStarts_[time] = platform::systemClock()->uptimeNanoseconds();
  while (self->encodeStarts_.size() > 64) self->encodeStarts_.erase(self->encodeStarts_.begin());
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn GstVideoSource::encoderOutput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<GstVideoSource*>(data);
  const GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const std::int64_t now = platform::systemClock()->uptimeNanoseconds();
  const GstClockTime time = runningTime(pad, buffer);
  int width = 0;
  int height = 0;
  if (const GstCapsPtr caps(gst_pad_get_current_caps(pad)); caps != nullptr) {
    const GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
    gst_structure_get_int(structure, "width", &width);
    gst_structure_get_int(structure, "height", &height);
  }
  std::lock_guard lock(self->mutex_);
  ++self->counters_.framesEncoded;
  // A buffer without the delta-unit flag is counted as a key frame.
  if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) ++self->counters_.keyFramesEncoded;
  self->counters_.frameWidth = width;
  self->counters_.frameHeight = height;
  if (const auto start = self->encodeStarts_.find(time); start != self->encodeStarts_.end()) {
    self->counters_.totalEncodeSeconds += static_cast<double>(now - start->second) / 1e9;
    // Erases the matched start and every entry before it, which also discards starts of pictures
    // the encoder dropped.
    self->encodeStarts_.erase(self->encodeStarts_.begin(), std::next(start));
  }
  self->recentOutputs_.push_back(now);
  // Keeps only outputs from the last second, which framesPerSecond counts.
  while (!self->recentOutputs_.empty() && now - self->recentOutputs_.front() > 1'000'000'000) {
    self->recentOutputs_.pop_front();
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn GstVideoSource::payloaderOutput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<GstVideoSource*>(data);
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    // A buffer list is counted as one packet per buffer in it.
    packets = gst_buffer_list_length(list);
    bytes = gst_buffer_list_calculate_size(list);
  } else {
    packets = 1;
    bytes = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
  }
  std::lock_guard lock(self->mutex_);
  self->counters_.rtpBytesSent += bytes;
  self->counters_.rtpPacketsSent += packets;
  return GST_PAD_PROBE_OK;
}

}  // namespace varnex::rtc
