#pragma once

#include "rtc/frame_rate_ceiling.h"
#include "rtc/gst_support.h"
#include "rtc/h264_encoder.h"
#include "rtc/media_source.h"

#include <gst/gst.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace varnex::rtc {

// The desktop's video on GStreamer: appsrc ! videoconvert ! videoscale ! I420 at the output size !
// H.264 encoder ! constrained baseline byte-stream ! rtph264pay, all in one bin whose src pad feeds a
// webrtcbin sink pad. Made by the factory; a connection attaches it when a transceiver sends it.
class GstVideoSource final : public VideoSource {
 public:
  // nullptr when no H.264 encoder is installed.
  [[nodiscard]] static std::shared_ptr<GstVideoSource> create();
  ~GstVideoSource() override;

  bool pushFrame(const VideoFrameView& frame) override;
  void setOutputSize(int width, int height) override;
  [[nodiscard]] bool setMaximumBitrate(std::uint32_t bitsPerSecond) override;
  void setMaximumFrameRate(double framesPerSecond) override;
  void requestKeyFrame() override;
  [[nodiscard]] EncoderCounters counters() const override;

  // For the connection (main thread).
  [[nodiscard]] const RtpCodec& codec() const { return codec_; }
  [[nodiscard]] GstElement* bin() const { return bin_.get(); }
  [[nodiscard]] GstElement* payloader() const { return payloader_; }
  // Adds the bin to `pipeline` and links it to `sinkPad`; once only.
  [[nodiscard]] bool attach(GstElement* pipeline, GstPad* sinkPad);
  [[nodiscard]] bool attached() const { return attached_; }
  [[nodiscard]] double framesPerSecond() const;
  // The congestion controller's target (main thread): the encoder runs at the smaller of it and the
  // maximum, so the sender's limit stays a ceiling while the estimate moves below it.
  void setTargetBitrate(std::uint32_t bitsPerSecond);
  // What the encoder holds now, bits per second; 0 without an encoder.
  [[nodiscard]] std::uint32_t encoderBitrate() const;

  GstVideoSource(const EncoderSpec& encoder, RtpCodec codec);

 private:
  static GstPadProbeReturn encoderInput(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn encoderOutput(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn payloaderOutput(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  void applyScaleCaps();
  [[nodiscard]] bool writeEncoderBitrate(std::uint32_t bitsPerSecond);

  const EncoderSpec& encoder_;
  RtpCodec codec_;
  GstPtr<GstElement> bin_;  // the pipeline holds it too once attached
  GstElement* appsrc_ = nullptr;  // the elements below are in bin_
  GstElement* scaleFilter_ = nullptr;
  GstElement* encoderElement_ = nullptr;
  GstElement* payloader_ = nullptr;
  std::atomic<bool> attached_{false};
  std::optional<std::uint32_t> maximumBitrate_;  // main thread
  std::optional<std::uint32_t> targetBitrate_;

  mutable std::mutex mutex_;
  int outputWidth_ = 1280;
  int outputHeight_ = 720;
  FrameRateCeiling ceiling_;
  std::optional<GstClockTime> lastPts_;
  GstCapsPtr inputCaps_;
  EncoderCounters counters_;
  std::map<GstClockTime, std::int64_t> encodeStarts_;  // running time -> monotonic ns at the encoder input
  std::deque<std::int64_t> recentOutputs_;             // monotonic ns of the last second's encoded frames
};

}  // namespace varnex::rtc
