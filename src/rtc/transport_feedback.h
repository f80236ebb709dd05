#pragma once

#include "rtc/bandwidth_estimator.h"
#include "rtc/rtc_stats.h"

#include <gst/gst.h>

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

// The packets of one "RTPTWCCPackets" structure in send order, in seconds; nullopt when the structure
// is not one. Packets we cannot match to a send time are left out.
[[nodiscard]] std::optional<std::vector<BandwidthEstimator::PacketResult>> transportFeedbackPackets(
    const GstStructure* structure);

// Writes `bitsPerSecond` as "availableOutgoingBitrate" on the report's selected candidate pair (found
// through the transport's "selectedCandidatePairId"); false when the report names none.
bool setAvailableOutgoingBitrate(StatsReport& report, double bitsPerSecond);

}  // namespace varnex::rtc
