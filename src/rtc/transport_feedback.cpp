/*
 * Turns GStreamer's "RTPTWCCPackets" feedback structure into BandwidthEstimator packet results,
 * builds padding-only RTP packets for probes, and writes a bitrate estimate into a statistics
 * report. The parser and the packet builder share kProbePaddingBytes and kPacketOverheadBytes. A
 * probe packet carries no payload, so its feedback reports size 0, and the parser turns that back
 * into a padding result with the probe's wire size. The functions keep no state.
 */
#include "rtc/transport_feedback.h"

namespace varnex::rtc {

std::optional<std::vector<BandwidthEstimator::PacketResult>> transportFeedbackPackets(
    const GstStructure* structure) {
  if (structure == nullptr || !gst_structure_has_name(structure, "RTPTWCCPackets")) return std::nullopt;
  const GValue* list = gst_structure_get_value(structure, "packets");
  if (list == nullptr) return std::nullopt;
  // The session stores a GValueArray; read it through the generic value so that a list works too.
  std::vector<const GValue*> items;
  // GValueArray is deprecated in GLib, so its type check and its reads sit inside the warning
  // suppression.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const bool valueArray = G_VALUE_HOLDS(list, g_value_array_get_type());
  if (valueArray) {
    const auto* array = static_cast<const GValueArray*>(g_value_get_boxed(list));
    for (guint i = 0; array != nullptr && i < array->n_values; ++i) items.push_back(&array->values[i]);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!valueArray && (GST_VALUE_HOLDS_LIST(list) || GST_VALUE_HOLDS_ARRAY(list))) {
    const bool isList = GST_VALUE_HOLDS_LIST(list);
    const guint size = isList ? gst_value_list_get_size(list) : gst_value_array_get_size(list);
    for (guint i = 0; i < size; ++i)
      items.push_back(isList ? gst_value_list_get_value(list, i) : gst_value_array_get_value(list, i));
  } else if (!valueArray) {
    // A value that is not a GValueArray, GstValueList or GstValueArray makes the whole structure
    // unreadable. An empty or null GValueArray yields an empty vector instead.
    return std::nullopt;
  }

  std::vector<BandwidthEstimator::PacketResult> packets;
  packets.reserve(items.size());
  for (const GValue* item : items) {
    // Entries that are not structures are skipped silently, so the result may be shorter than the
    // list.
    if (item == nullptr || !GST_VALUE_HOLDS_STRUCTURE(item)) continue;
    const GstStructure* packet = gst_value_get_structure(item);
    guint64 local = GST_CLOCK_TIME_NONE;
    guint64 remote = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gboolean lost = FALSE;
    // A packet without a valid local-ts cannot be placed in send time, so it is left out.
    if (!gst_structure_get_uint64(packet, "local-ts", &local) || !GST_CLOCK_TIME_IS_VALID(local)) continue;
    // Absent fields keep their defaults: no arrival time, no payload, not reported lost.
    if (!gst_structure_get_uint64(packet, "remote-ts", &remote)) remote = GST_CLOCK_TIME_NONE;
    if (!gst_structure_get_uint(packet, "size", &size)) size = 0;
    if (!gst_structure_get_boolean(packet, "lost", &lost)) lost = FALSE;
    BandwidthEstimator::PacketResult result;
    // Nanoseconds become seconds: a local-ts of 1500000000 gives a sendTime of 1.5.
    result.sendTime = static_cast<double>(local) / 1e9;
    // A lost packet, or one without a valid remote-ts, keeps PacketResult's default arrivalTime.
    if (!lost && GST_CLOCK_TIME_IS_VALID(remote)) result.arrivalTime = static_cast<double>(remote) / 1e9;
    result.padding = size == 0;
    // A 1200-byte payload counts as 1258 bytes, and a zero-size probe packet counts as 255 + 58 =
    // 313.
    result.bytes = (result.padding ? kProbePaddingBytes : size) + kPacketOverheadBytes;
    packets.push_back(result);
  }
  return packets;
}

std::vector<std::uint8_t> paddingPacket(std::uint32_t ssrc, std::uint8_t payloadType, std::uint16_t sequence,
                                        std::uint32_t timestamp, std::uint8_t extensionId) {
  std::vector<std::uint8_t> packet;
  // The packet holds 12 header bytes, 8 extension bytes and 255 padding bytes, 275 bytes in all.
  packet.reserve(12 + 8 + kProbePaddingBytes);
  auto put16 = [&](std::uint16_t value) {
    packet.push_back(static_cast<std::uint8_t>(value >> 8));
    packet.push_back(static_cast<std::uint8_t>(value));
  };
  auto put32 = [&](std::uint32_t value) {
    put16(static_cast<std::uint16_t>(value >> 16));
    put16(static_cast<std::uint16_t>(value));
  };
  packet.push_back(0x80 | 0x20 | 0x10);  // version 2, padding, extension, no CSRC
  // The top bit of this byte is the marker, so masking the payload type to seven bits keeps the
  // marker clear.
  packet.push_back(payloadType & 0x7f);  // no marker
  put16(sequence);
  put32(timestamp);
  put32(ssrc);
  // One-byte header extension block of one word: the element (id, length 2 - 1), two bytes, one pad.
  put16(0xBEDE);
  put16(1);
  // The element header holds the id in the high nibble and the length minus one in the low nibble,
  // so id 2 gives 0x21. The id is cut to four bits.
  packet.push_back(static_cast<std::uint8_t>((extensionId & 0x0f) << 4 | 0x01));
  // The two-byte sequence number stays zero for the RTP session to fill in, and the zero byte
  // after it pads the block to one word.
  put16(0);
  packet.push_back(0);
  // 254 zero bytes are followed by the count 255, because the last padding octet counts all the
  // padding including itself.
  packet.insert(packet.end(), kProbePaddingBytes - 1, 0);
  packet.push_back(static_cast<std::uint8_t>(kProbePaddingBytes));
  return packet;
}

bool setAvailableOutgoingBitrate(StatsReport& report, double bitsPerSecond) {
  for (const auto& object : report.objects) {
    // Only the first transport object that names a selected pair is used. If that pair is missing
    // from the report, the function returns false without trying other transports.
    if (object.type != "transport") continue;
    const auto pairID = object.text("selectedCandidatePairId");
    if (!pairID) continue;
    for (auto& candidate : report.objects) {
      if (candidate.id == *pairID) {
        // Inserts the value on the pair object in place, or overwrites an existing one.
        candidate.values["availableOutgoingBitrate"] = bitsPerSecond;
        return true;
      }
    }
    return false;
  }
  return false;
}

}  // namespace varnex::rtc
