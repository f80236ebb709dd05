#pragma once

#include "rtc/media_source.h"
#include "rtc/gst_support.h"
#include "rtc/rtp_transceiver.h"

#include <gst/gst.h>

#include <atomic>
#include <memory>

namespace varnex::rtc {

// Audio for the peer on GStreamer: appsrc (48 kHz stereo S16) ! audioconvert ! opusenc (10 ms frames) !
// rtpopuspay, in one bin whose src pad feeds a webrtcbin sink pad.
class GstAudioSource final : public AudioSource {
 public:
  [[nodiscard]] static std::shared_ptr<GstAudioSource> create();
  ~GstAudioSource() override;

  bool pushPcm(std::span<const std::int16_t> interleaved) override;

  [[nodiscard]] const RtpCodec& codec() const { return codec_; }
  [[nodiscard]] GstElement* payloader() const { return payloader_; }
  [[nodiscard]] bool attach(GstElement* pipeline, GstPad* sinkPad);
  [[nodiscard]] bool attached() const { return attached_; }

  GstAudioSource();

 private:
  RtpCodec codec_;
  GstPtr<GstElement> bin_;
  GstElement* appsrc_ = nullptr;     // in bin_
  GstElement* payloader_ = nullptr;  // in bin_
  std::atomic<bool> attached_{false};
};

}  // namespace varnex::rtc
