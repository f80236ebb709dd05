#pragma once

#include "rtc/media_source.h"
#include "rtc/rtc_stats.h"

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>

// Turns webrtcbin's get-stats reply into our report and replaces what 1.22 gets wrong with our own
// counters: the outbound video, the selected pair (named from its candidates' ids) and its bytes.
namespace varnex::rtc {

// webrtcbin's objects, type and value names made W3C ("bytes-sent" -> "bytesSent").
[[nodiscard]] StatsReport normaliseWebrtcbinStats(const GstStructure* reply);

// "candidate-srflx-tC4xY" -> "candidateSrflxTC4xY"-style conversion, exposed for the tests.
[[nodiscard]] std::string camelCase(std::string_view dashed);

struct SelectedCandidate {
  std::string address;
  std::uint16_t port = 0;
  std::string type;  // host, srflx, prflx, relay
  std::string protocol;
};

struct OwnCounters {
  std::optional<EncoderCounters> video;  // present when a video source sends
  double videoFramesPerSecond = 0;
  std::optional<SelectedCandidate> local;
  std::optional<SelectedCandidate> remote;
  std::uint64_t transportBytesSent = 0;
  std::uint64_t transportBytesReceived = 0;
};

// A stable id for a candidate, from its own fields: "candidate-local-host-127.0.0.1-40123".
[[nodiscard]] std::string candidateId(bool local, const SelectedCandidate& candidate);

// Replaces or adds the outbound video, the transport's selected pair, the pair and its two candidates.
void mergeOwnCounters(StatsReport& report, const OwnCounters& counters);

}  // namespace varnex::rtc
