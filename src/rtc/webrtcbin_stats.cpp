/*
 * Converts webrtcbin's get-stats reply into StatsReport objects with W3C-style type strings and
 * camelCase value names. mergeOwnCounters then rewrites that report from the application's own
 * counters. It replaces the non-audio outbound-rtp entries, and it rebuilds the transport under
 * the single id "transport-bundle" together with a selected candidate pair and its two candidates.
 * Each of these pair and candidate ids is derived from candidateId, so the same candidates always
 * give the same ids. objectFor either updates an existing object by id or appends a new one, so
 * repeated merges do not duplicate entries.
 */
#include "rtc/webrtcbin_stats.h"

#include <gst/webrtc/webrtc.h>

#include <algorithm>

namespace varnex::rtc {
namespace {

// Enum values outside the listed cases are reported as "unknown".
std::string typeText(GstWebRTCStatsType type) {
  switch (type) {
    case GST_WEBRTC_STATS_CODEC:
      return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP:
      return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP:
      return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
      return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP:
      return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC:
      return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION:
      return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL:
      return "data-channel";
    case GST_WEBRTC_STATS_STREAM:
      return "stream";
    case GST_WEBRTC_STATS_TRANSPORT:
      return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR:
      return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
      return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
      return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE:
      return "certificate";
  }
  return "unknown";
}

// Strings and every numeric type become StatsValue; numbers all widen to double. Other types, such
// as booleans or nested structures, give nullopt and are dropped by the caller.
std::optional<StatsValue> valueOf(const GValue* value) {
  switch (G_VALUE_TYPE(value)) {
    case G_TYPE_STRING: {
      const gchar* text = g_value_get_string(value);
      return StatsValue{std::string(text != nullptr ? text : "")};
    }
    case G_TYPE_DOUBLE:
      return StatsValue{g_value_get_double(value)};
    case G_TYPE_FLOAT:
      return StatsValue{static_cast<double>(g_value_get_float(value))};
    case G_TYPE_INT:
      return StatsValue{static_cast<double>(g_value_get_int(value))};
    case G_TYPE_UINT:
      return StatsValue{static_cast<double>(g_value_get_uint(value))};
    case G_TYPE_INT64:
      return StatsValue{static_cast<double>(g_value_get_int64(value))};
    case G_TYPE_UINT64:
      return StatsValue{static_cast<double>(g_value_get_uint64(value))};
    default:
      return std::nullopt;
  }
}

// If an object with the id exists, its type is overwritten and it is reused; otherwise an empty
// object is appended.
StatsObject& objectFor(StatsReport& report, const std::string& id, const std::string& type) {
  for (auto& object : report.objects) {
    if (object.id == id) {
      object.type = type;
      return object;
    }
  }
  report.objects.push_back(StatsObject{id, type, {}});
  return report.objects.back();
}

}  // namespace

std::string camelCase(std::string_view dashed) {
  std::string out;
  bool upper = false;
  for (const char c : dashed) {
    // A separator only capitalises the next character if output already exists, so leading
    // separators vanish: "-foo" gives "foo" and "bytes-sent" gives "bytesSent". Only ASCII
    // lowercase letters are raised, and runs of separators act as one.
    if (c == '-' || c == '_') {
      upper = !out.empty();
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

StatsReport normaliseWebrtcbinStats(const GstStructure* reply) {
  StatsReport report;
  if (reply == nullptr) return report;
  // Only top-level fields that hold a structure with a readable "type" become objects, and each
  // one is appended without checking for duplicate ids.
  for (gint i = 0; i < gst_structure_n_fields(reply); ++i) {
    const gchar* name = gst_structure_nth_field_name(reply, static_cast<guint>(i));
    const GValue* value = gst_structure_get_value(reply, name);
    if (!GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    const GstStructure* stats = gst_value_get_structure(value);
    GstWebRTCStatsType type{};
    if (!gst_structure_get(stats, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    StatsObject object;
    const gchar* id = gst_structure_get_string(stats, "id");
    // Without an "id" field, the top-level field name is used as the id.
    object.id = id != nullptr ? id : name;
    object.type = typeText(type);
    for (gint j = 0; j < gst_structure_n_fields(stats); ++j) {
      const gchar* field = gst_structure_nth_field_name(stats, static_cast<guint>(j));
      if (std::string_view(field) == "type" || std::string_view(field) == "id") continue;
      if (auto converted = valueOf(gst_structure_get_value(stats, field))) {
        object.values[camelCase(field)] = std::move(*converted);
      }
    }
    report.objects.push_back(std::move(object));
  }
  return report;
}

std::string candidateId(bool local, const SelectedCandidate& candidate) {
  return std::string(local ? "candidate-local-" : "candidate-remote-") + candidate.type + "-" +
         candidate.address + "-" + std::to_string(candidate.port);
}

void mergeOwnCounters(StatsReport& report, const OwnCounters& counters) {
  if (counters.video) {
    // webrtcbin 1.22 reports the video's kind wrongly and its counters stick: ours replace them.
    std::erase_if(report.objects, [](const StatsObject& object) {
      // The kind falls back to mediaType and then to an empty string, so an outbound entry with
      // neither field is also removed.
      const auto kind = object.text("kind").value_or(object.text("mediaType").value_or(""));
      return object.type == "outbound-rtp" && kind != "audio";
    });
    auto& outbound = objectFor(report, "outbound-rtp-video", "outbound-rtp");
    const auto& video = *counters.video;
    outbound.values["kind"] = std::string("video");
    outbound.values["mediaType"] = std::string("video");
    outbound.values["transportId"] = std::string("transport-bundle");
    outbound.values["bytesSent"] = static_cast<double>(video.rtpBytesSent);
    outbound.values["packetsSent"] = static_cast<double>(video.rtpPacketsSent);
    outbound.values["framesEncoded"] = static_cast<double>(video.framesEncoded);
    outbound.values["keyFramesEncoded"] = static_cast<double>(video.keyFramesEncoded);
    outbound.values["totalEncodeTime"] = video.totalEncodeSeconds;
    outbound.values["framesPerSecond"] = counters.videoFramesPerSecond;
    outbound.values["qualityLimitationReason"] = std::string("none");
    if (video.frameWidth > 0) outbound.values["frameWidth"] = static_cast<double>(video.frameWidth);
    if (video.frameHeight > 0) outbound.values["frameHeight"] = static_cast<double>(video.frameHeight);
  }

  // The round-trip time the receiver's reports gave, when any.
  std::optional<double> roundTrip;
  // If several receiver reports carry a round-trip time, the last one in the report wins.
  for (const auto& object : report.objects) {
    if (object.type == "remote-inbound-rtp") {
      if (const auto rtt = object.number("roundTripTime")) roundTrip = *rtt;
    }
  }

  // Every transport, pair and candidate object from webrtcbin is removed, so only the ones rebuilt
  // below remain.
  std::erase_if(report.objects, [](const StatsObject& object) {
    return object.type == "transport" || object.type == "candidate-pair" ||
           object.type == "local-candidate" || object.type == "remote-candidate";
  });
  auto& transport = objectFor(report, "transport-bundle", "transport");
  transport.values["bytesSent"] = static_cast<double>(counters.transportBytesSent);
  transport.values["bytesReceived"] = static_cast<double>(counters.transportBytesReceived);
  // Without both selected candidates, the report keeps only the transport and its byte counts,
  // with no pair or candidates.
  if (!counters.local || !counters.remote) return;

  const std::string localId = candidateId(true, *counters.local);
  const std::string remoteId = candidateId(false, *counters.remote);
  // substr(10) drops the "candidate-" prefix. A local host candidate on port 40123 and a remote
  // srflx one on 5000 give "candidate-pair-local-host-<addr>-40123_remote-srflx-<addr>-5000".
  const std::string pairId = "candidate-pair-" + localId.substr(10) + "_" + remoteId.substr(10);
  transport.values["selectedCandidatePairId"] = pairId;
  auto& pair = objectFor(report, pairId, "candidate-pair");
  pair.values["transportId"] = std::string("transport-bundle");
  pair.values["localCandidateId"] = localId;
  pair.values["remoteCandidateId"] = remoteId;
  pair.values["state"] = std::string("succeeded");
  // Stored as the string "true", not a boolean.
  pair.values["nominated"] = std::string("true");
  pair.values["bytesSent"] = static_cast<double>(counters.transportBytesSent);
  pair.values["bytesReceived"] = static_cast<double>(counters.transportBytesReceived);
  // currentRoundTripTime is only set when a receiver report supplied one.
  if (roundTrip) pair.values["currentRoundTripTime"] = *roundTrip;
  for (const bool local : {true, false}) {
    const auto& candidate = local ? *counters.local : *counters.remote;
    auto& object =
        objectFor(report, local ? localId : remoteId, local ? "local-candidate" : "remote-candidate");
    object.values["transportId"] = std::string("transport-bundle");
    object.values["address"] = candidate.address;
    object.values["ip"] = candidate.address;
    object.values["port"] = static_cast<double>(candidate.port);
    object.values["candidateType"] = candidate.type;
    object.values["protocol"] = candidate.protocol;
  }
}

}  // namespace varnex::rtc
