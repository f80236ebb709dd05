#pragma once

#include <string>
#include <string_view>

// The playout-delay RTP header extension in session descriptions: the sender asks the receiver for a
// short jitter buffer (10 to 80 ms), which halves the viewer's latency on a quiet path.
namespace varnex::session {

inline constexpr std::string_view kPlayoutDelayURI =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The description without its playout-delay extension lines: every line that begins with "a=extmap:" and
// contains kPlayoutDelayURI goes; every other line stays in order. CR LF line ends are kept when the text
// has any, else LF; a final line end survives.
[[nodiscard]] std::string removePlayoutDelay(std::string_view sdp);

}  // namespace varnex::session
