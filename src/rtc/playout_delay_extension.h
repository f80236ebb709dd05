#pragma once

#include "rtc/media_source.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

// The playout-delay RTP header extension ("http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"):
// three bytes, a 12-bit minimum and a 12-bit maximum in units of 10 ms. webrtcbin has none, so it is ours:
// a GstRTPHeaderExtension subclass the payloader writes on every packet, registered with GStreamer so
// payloaders and depayloaders find it by its URI.
namespace varnex::rtc {

// What the host asks of every viewer: 10 to 80 ms.
inline constexpr PlayoutDelay kHostPlayoutDelay{10, 80};

// Values are clamped to 0..40950 ms and rounded down to 10 ms; a maximum below the minimum is raised to
// the minimum.
[[nodiscard]] std::array<std::uint8_t, 3> encodePlayoutDelay(PlayoutDelay delay);
// Exactly three bytes; nullopt otherwise.
[[nodiscard]] std::optional<PlayoutDelay> decodePlayoutDelay(std::span<const std::uint8_t> data);

// Registers the element type once (ensureGstreamer calls it).
void registerPlayoutDelayExtension();

}  // namespace varnex::rtc
