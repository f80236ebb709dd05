#pragma once

#include "session/json.h"
#include "session/stream_resolution.h"
#include "session/streaming_preferences.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The viewer's periodic report on the stream, sent as JSON text on the performance channel. The session
// keeps the last one that passes `isValid` for its own session; anything else is dropped unanswered.
namespace varnex::session {

struct StreamFeedback {
  std::int64_t version = 1;
  std::string sessionID;
  StreamingPreference preference = StreamingPreference::automatic;
  double rtt = 0;                 // round-trip time, seconds
  double loss = 0;                // packet loss fraction, 0..1
  double decodeMilliseconds = 0;  // average decode time per frame
  bool constrained = false;       // the viewer reports that it is constrained
  std::optional<double> zoom{};   // the viewer's zoom factor, 1..4
  std::optional<StreamingResolution> resolution{};
  std::optional<double> jitterMilliseconds{};        // jitter-buffer delay per emitted frame
  std::optional<double> packetJitterMilliseconds{};  // network packet jitter
  std::optional<bool> conserveData{};
  std::optional<bool> hideCapturedCursor{};
  std::optional<std::int64_t> maximumFrameRate{};  // 30..120
  std::optional<bool> cellular{};
  std::optional<double> frameDropFraction{};  // 0..1
  std::optional<bool> highRefreshRequiresNativeSize{};
  std::optional<StreamResolution> monitorPixels{};  // the viewer's screen in pixels

  friend bool operator==(const StreamFeedback&, const StreamFeedback&) = default;

  // The session's stand-in until the viewer reports: preference auto, zero measurements, not
  // constrained, zoom 1, automatic resolution, jitter 0.
  [[nodiscard]] static StreamFeedback makeDefault(std::string sessionID);

  [[nodiscard]] Json toJson() const;
  // Structure only (keys, types, known raw values); the ranges are checked by `isValid`.
  [[nodiscard]] static std::optional<StreamFeedback> fromJson(const Json& value);
  [[nodiscard]] static std::optional<StreamFeedback> decode(std::string_view text);

  [[nodiscard]] bool isValid(std::string_view expectedSessionID) const;

  // Data saver is expressed as responsiveness at 720p with data conservation on.
  [[nodiscard]] StreamFeedback normalized() const;
};

}  // namespace varnex::session
