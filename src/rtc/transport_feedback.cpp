#include "rtc/transport_feedback.h"

namespace varnex::rtc {

std::optional<std::vector<BandwidthEstimator::PacketResult>> transportFeedbackPackets(
    const GstStructure* structure) {
  if (structure == nullptr || !gst_structure_has_name(structure, "RTPTWCCPackets")) return std::nullopt;
  const GValue* list = gst_structure_get_value(structure, "packets");
  if (list == nullptr) return std::nullopt;
  // The session stores a GValueArray; read it through the generic value so that a list works too.
  std::vector<const GValue*> items;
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
    return std::nullopt;
  }

  std::vector<BandwidthEstimator::PacketResult> packets;
  packets.reserve(items.size());
  for (const GValue* item : items) {
    if (item == nullptr || !GST_VALUE_HOLDS_STRUCTURE(item)) continue;
    const GstStructure* packet = gst_value_get_structure(item);
    guint64 local = GST_CLOCK_TIME_NONE;
    guint64 remote = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gboolean lost = FALSE;
    if (!gst_structure_get_uint64(packet, "local-ts", &local) || !GST_CLOCK_TIME_IS_VALID(local)) continue;
    // Absent fields keep their defaults: no arrival time, no payload, not reported lost.
    if (!gst_structure_get_uint64(packet, "remote-ts", &remote)) remote = GST_CLOCK_TIME_NONE;
    if (!gst_structure_get_uint(packet, "size", &size)) size = 0;
    if (!gst_structure_get_boolean(packet, "lost", &lost)) lost = FALSE;
    BandwidthEstimator::PacketResult result;
    result.sendTime = static_cast<double>(local) / 1e9;
    if (!lost && GST_CLOCK_TIME_IS_VALID(remote)) result.arrivalTime = static_cast<double>(remote) / 1e9;
    result.bytes = size + kPacketOverheadBytes;
    packets.push_back(result);
  }
  return packets;
}

bool setAvailableOutgoingBitrate(StatsReport& report, double bitsPerSecond) {
  for (const auto& object : report.objects) {
    if (object.type != "transport") continue;
    const auto pairID = object.text("selectedCandidatePairId");
    if (!pairID) continue;
    for (auto& candidate : report.objects) {
      if (candidate.id == *pairID) {
        candidate.values["availableOutgoingBitrate"] = bitsPerSecond;
        return true;
      }
    }
    return false;
  }
  return false;
}

}  // namespace varnex::rtc
