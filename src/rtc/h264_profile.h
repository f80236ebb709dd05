#pragma once

#include "rtc/rtp_transceiver.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// H.264 profile-level-id handling (RFC 6184): which profile an SDP id names, and the rule that raises
// the advertised level to 5.2 for the profiles our encoder can produce at that level, so a large desktop
// at a high frame rate stays within the negotiated level.
namespace varnex::rtc {

enum class H264Profile { constrainedBaseline, baseline, main, constrainedHigh, high };

struct H264ProfileLevelId {
  H264Profile profile = H264Profile::constrainedBaseline;
  std::uint8_t profileIdc = 0;
  std::uint8_t profileIop = 0;  // the constraint-flag byte
  std::uint8_t levelIdc = 0;
};

// Six hexadecimal digits naming a profile we know; nullopt otherwise.
[[nodiscard]] std::optional<H264ProfileLevelId> parseH264ProfileLevelId(std::string_view text);

// Names of encoder capabilities at level 5.2, as the encoder reports them (see h264EncoderLevels).
inline constexpr std::string_view kH264Baseline52 = "H264_Baseline_5_2";
inline constexpr std::string_view kH264High52 = "H264_High_5_2";
inline constexpr std::uint8_t kH264Level52 = 52;  // level_idc 0x34

// Returns `codec` unchanged unless it is H.264 with a profile-level-id whose profile maps to a capability
// in `encoderLevels` (constrained baseline and baseline to kH264Baseline52, constrained high and high to
// kH264High52, main to nothing); then the id keeps its profile and constraint bytes and gets level 5.2.
// An id that does not parse is left as it is.
[[nodiscard]] RtpCodec raiseH264Level(const RtpCodec& codec,
                                      const std::set<std::string, std::less<>>& encoderLevels);

}  // namespace varnex::rtc
