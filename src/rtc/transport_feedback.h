#pragma once

#include "rtc/bandwidth_estimator.h"
#include "rtc/rtc_stats.h"

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Transport-wide congestion-control feedback as GStreamer's RTP session gives it to the sender: every
// feedback packet the viewer sends is parsed by the session, matched to the packets we sent under the
// transport-wide sequence header extension, and pushed upstream from the session's RTP sink as a custom
// event "RTPTWCCPackets" holding one "RTPTWCCPacket" structure per packet (seqnum, local-ts = our send
// time, remote-ts = the viewer's arrival time, both nanoseconds; size = RTP payload bytes; lost).
namespace varnex::rtc {

inline constexpr std::string_view kTransportWideCcURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr int kTransportWideCcExtensionId = 2;

// Bytes a packet takes on the wire beyond its RTP payload: RTP header (12), the extension block (8),
// the SRTP tag (10), UDP and IPv4 (28). The estimate counts what the link carries.
inline constexpr std::size_t kPacketOverheadBytes = 58;

// A probe's padding-only RTP packet: no payload, the most padding RFC 3550 allows (its last octet counts
// the padding, itself included), the transport-wide sequence extension. The session reports a payload
// of 0 bytes for it, which is how feedback tells it from media. On the wire with the overhead above.
inline constexpr std::size_t kProbePaddingBytes = 255;
inline constexpr std::size_t kProbePacketWireBytes = kProbePaddingBytes + kPacketOverheadBytes;

// The bytes of one padding-only packet (RTP version 2, padding bit, no marker, one-byte header
// extension holding `extensionId` with a zero transport-wide sequence number the RTP session fills in).
[[nodiscard]] std::vector<std::uint8_t> paddingPacket(std::uint32_t ssrc, std::uint8_t payloadType,
                                                      std::uint16_t sequence, std::uint32_t timestamp,
                                                      std::uint8_t extensionId);

// The packets of one "RTPTWCCPackets" structure in send order, in seconds; nullopt when the structure
// is not one. Packets we cannot match to a send time are left out. A packet without payload is a
// probe's padding (media always has some).
[[nodiscard]] std::optional<std::vector<BandwidthEstimator::PacketResult>> transportFeedbackPackets(
    const GstStructure* structure);

// Writes `bitsPerSecond` as "availableOutgoingBitrate" on the report's selected candidate pair (found
// through the transport's "selectedCandidatePairId"); false when the report names none.
bool setAvailableOutgoingBitrate(StatsReport& report, double bitsPerSecond);

}  // namespace varnex::rtc
