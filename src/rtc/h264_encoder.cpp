#include "rtc/h264_encoder.h"

#include "rtc/h264_profile.h"

namespace varnex::rtc {

const std::vector<EncoderSpec>& encoderSpecs() {
  static const std::vector<EncoderSpec> specs{
      // Lowest latency in software: no lookahead, no B-frames, sliced threads; ultrafast keeps a 1080p60
      // desktop within one core. Four slice threads rather than x264's 1.5 a core: a picture waits for
      // its slowest slice, and on a busy desktop one of twelve is often descheduled; four cut the
      // encoder's p99 at 1080p60 from about 16 ms to 10 ms on a loaded 8-core machine, at the same CPU.
      // A rate buffer of 100 ms instead of x264's 600: with 600, a picture after a large change (a page
      // scrolled to its top) came out at over 500 KB at 12 Mb/s, a third of a second of the link in one
      // burst, which on loopback alone overflowed the viewer's socket buffer and broke pictures; 100 ms
      // bounds any picture to about 100 ms of the link's time.
      // x264 writes whatever level it is told.
      EncoderSpec{"x264enc",
                  "bitrate",
                  1000,
                  "tune=zerolatency speed-preset=ultrafast threads=4 vbv-buf-capacity=100",
                  {std::string(kH264Baseline52), std::string(kH264High52)},
                  "option-string",
                  "level=5.2"},
      // Fallback where x264 is missing; it picks its own level, so the offered one stays the default.
      EncoderSpec{
          "openh264enc", "bitrate", 1, "complexity=low rate-control=bitrate usage-type=screen", {}, "", ""},
  };
  return specs;
}

const EncoderSpec* chooseEncoder(const std::function<bool(std::string_view element)>& available) {
  for (const auto& spec : encoderSpecs()) {
    if (available(spec.element)) return &spec;
  }
  return nullptr;
}

RtpCodec defaultH264Codec() {
  return RtpCodec{
      "H264",
      90000,
      0,
      {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42c01f"}}};
}

RtpCodec offeredH264Codec(const EncoderSpec& encoder) {
  return raiseH264Level(defaultH264Codec(), encoder.levels52);
}

RtpCodec opusCodec() { return RtpCodec{"OPUS", 48000, 2, {{"minptime", "10"}, {"useinbandfec", "1"}}}; }

}  // namespace varnex::rtc
