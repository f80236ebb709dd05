#pragma once

#include "rtc/rtp_transceiver.h"

#include <functional>
#include <set>
#include <string>
#include <string_view>

// Which H.264 encoder element streams the desktop, with each fixed property's reason beside it, and the
// codec the connection offers for it.
namespace varnex::rtc {

struct EncoderSpec {
  std::string_view element;
  std::string_view bitrateProperty;
  unsigned bitsPerUnit;  // the bitrate property's unit in bits per second
  std::string_view fixedProperties;
  // Capabilities at level 5.2 (h264_profile.h); when the offered level is raised, `levelOption` makes the
  // encoder write that level into its parameter sets, so the stream matches what was negotiated.
  std::set<std::string, std::less<>> levels52;
  std::string_view levelProperty;
  std::string_view levelOption;
};

// In order of preference.
[[nodiscard]] const std::vector<EncoderSpec>& encoderSpecs();

// The first encoder for which `available(element)` holds; nullptr when none is.
[[nodiscard]] const EncoderSpec* chooseEncoder(
    const std::function<bool(std::string_view element)>& available);

// The library's default H.264 codec: constrained baseline (what the viewers accept) at level 3.1.
[[nodiscard]] RtpCodec defaultH264Codec();

// The codec offered for `encoder`: the default with the level rule applied.
[[nodiscard]] RtpCodec offeredH264Codec(const EncoderSpec& encoder);

[[nodiscard]] RtpCodec opusCodec();

}  // namespace varnex::rtc
