#pragma once

#include <string>
#include <string_view>

namespace varnex::session::DesktopAudioSDP {

// Declares the first audio section's Opus 48 kHz stereo payload as stereo (RFC 7587), so that desktop
// audio is not folded to mono. `receiving` true sets "stereo=1" (we prefer to receive stereo); false sets
// "sprop-stereo=1" (we are likely to send stereo), which the host applies to its own description when it
// shares desktop audio. Any earlier value of that one parameter is dropped; the other is kept.
//
// The rewrite never fails: a description without an audio section or without an Opus stereo mapping in
// it comes back byte for byte. Line separators are kept as found ("\r\n" if present anywhere, else "\n").
[[nodiscard]] std::string enableStereoOpus(std::string_view sdp, bool receiving);

}  // namespace varnex::session::DesktopAudioSDP
