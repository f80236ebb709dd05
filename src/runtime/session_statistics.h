#pragma once

#include "platform/thermal_state.h"
#include "rtc/rtc_stats.h"
#include "rtc/rtp_transceiver.h"
#include "session/adaptive_stream_policy.h"
#include "session/ice_route_usage.h"
#include "session/json.h"
#include "session/stream_feedback.h"
#include "session/stream_profile.h"
#include "session/stream_resolution.h"
#include "session/usb_display_route.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>

namespace varnex::runtime {

// What one statistics pass reads of the session besides the report. `now` is uptime seconds, read after
// the session had the report; `wallNow` seconds since 1970.
struct StatisticsInputs {
  std::string sessionID;
  bool control = false;  // the offer allowed control
  bool usbDisplay = false;
  const session::USBDisplayRoute* usbRoute = nullptr;
  std::set<std::string> usbInterfaceAddresses;  // read only when usbDisplay is set
  bool offlineUSB = false;                      // the session runs over the cable's loopback bridge
  std::set<std::string> tunnelAddresses;
  bool extendedDisplay = false;                 // an extended display of a given size was asked for
  bool fittedDisplayActive = false;             // the fitted display is the one being shared
  std::optional<std::uint64_t> capturedFrames;  // absent without a counter
  bool controlChannelReady = false;
  std::optional<session::StreamFeedback> feedback;
  double feedbackTime = 0;
  double lastInteractiveInput = -std::numeric_limits<double>::infinity();
  std::int64_t maximumCaptureFrameRate = 60;
  std::optional<session::StreamResolution> captureResolution;
  platform::ThermalState thermal = platform::ThermalState::nominal;
  double now = 0;
  double wallNow = 0;
};

// What a pass decided; the session logs, paces and applies it.
struct StatisticsOutcome {
  session::StreamProfile profile;
  double bulkTransferDelay = 0;                // seconds
  std::optional<std::string> routeLogLine;     // "Desktop route: ..."
  std::optional<std::string> startupLogLine;   // "First desktop frame: ..."
  std::optional<session::Json> qualitySample;  // when quality recording is on and control is ready
  bool pairChanged = false;
};

// What applying a profile asked of the session.
struct ProfileApplication {
  bool changed = false;        // the stored profile changed: the streamed size is chosen again
  bool notifyOwner = false;    // frame rate, capture limit or reading resolution changed
  bool senderWritten = false;  // the sender's limits were written and took
};

// The session's statistics pass: route accounting of the selected candidate pair, restart of the
// adaptation on a new pair, encoder and capture rates, the viewer's feedback with its staleness rules,
// the adaptive policy, and the application of its profile to the video sender. One pass every 2 s on the
// main thread; a plain object the session owns, with no timers or I/O of its own.
//
// A sender write that fails is not taken as applied: the next pass writes again, even when the policy
// produced the same profile.
class SessionStatistics {
 public:
  static constexpr double kFreshFeedbackSeconds = 6.0;
  static constexpr double kBulkDelaySeconds = 0.060;
  static constexpr std::size_t kMaxQualitySamples = 30;

  explicit SessionStatistics(bool recordsQuality = false) : recordsQuality_(recordsQuality) {}

  [[nodiscard]] StatisticsOutcome process(const rtc::StatsReport& report, const StatisticsInputs& inputs);

  // Applies `profile`: writes the sender's limits when they differ from what was last written (or the
  // last write failed) through `writeSender`, which returns whether the write took.
  ProfileApplication apply(const session::StreamProfile& profile,
                           const std::function<bool(const rtc::SendParameters&)>& writeSender);

  [[nodiscard]] const session::IceRouteUsage& relayUsage() const { return relayUsage_; }
  [[nodiscard]] const std::optional<std::string>& measuredPairID() const { return measuredPairID_; }
  [[nodiscard]] double pairChangedAt() const { return pairChangedAt_; }
  [[nodiscard]] const std::optional<double>& usageStartedAt() const { return usageStartedAt_; }
  [[nodiscard]] bool sentVideoFrames() const { return sentVideoFrames_; }
  [[nodiscard]] const session::AdaptiveStreamPolicy& policy() const { return streamPolicy_; }
  [[nodiscard]] const std::optional<session::StreamProfile>& streamProfile() const { return streamProfile_; }
  [[nodiscard]] const std::deque<session::Json>& qualitySamples() const { return qualitySamples_; }

 private:
  struct EncodedSample {
    double frames = 0;
    double seconds = 0;
  };
  struct CaptureSample {
    std::uint64_t frames = 0;
    double time = 0;
  };

  bool recordsQuality_;
  session::IceRouteUsage relayUsage_;
  std::optional<std::string> measuredPairID_;
  double pairChangedAt_ = -std::numeric_limits<double>::infinity();
  std::optional<double> usageStartedAt_;
  std::optional<double> lastRouteLog_;
  std::optional<double> lastStartupVideoLog_;
  bool sentVideoFrames_ = false;
  std::optional<EncodedSample> encodedSample_;
  std::optional<CaptureSample> captureSample_;
  session::AdaptiveStreamPolicy streamPolicy_;
  std::optional<session::StreamProfile> streamProfile_;
  // Bitrate and frame rate the sender last took; absent before the first write or after a failed one.
  std::optional<std::pair<std::int64_t, std::int64_t>> senderLimits_;
  std::deque<session::Json> qualitySamples_;
};

}  // namespace varnex::runtime
