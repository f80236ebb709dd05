#pragma once

#include "platform/thermal_state.h"
#include "rtc/bandwidth_estimator.h"
#include "runtime/session_parts.h"
#include "runtime/session_records.h"
#include "runtime/session_statistics.h"
#include "session/clock.h"

#include <QLoggingCategory>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>

namespace varnex::runtime {

// A session's statistics loop and its network-usage record, behind the session's activities hook: every
// 2 s of uptime while the session is approved and open, it asks the peer connection for its report, runs
// the statistics pass, applies the profile to the video sender and the streamed size, tells the owner,
// sets the bulk pacing, logs the route and first-frame lines, and rewrites the quality file when that
// recording is on. At close it writes the usage record. One per session; main thread only. The loop
// holds the session weakly and never across a wait.
class StatisticsActivities final : public SessionActivities,
                                   public std::enable_shared_from_this<StatisticsActivities> {
 public:
  struct Dependencies {
    session::Clock* timers = nullptr;   // the session's; must outlive the loop
    std::function<double()> wallClock;  // seconds since 1970
    std::function<platform::ThermalState()> thermalState = [] { return platform::readThermalState(); };
    std::function<std::set<std::string>()> usbInterfaceAddresses;     // optional
    std::function<std::optional<double>()> availableOutgoingBitrate;  // optional: our estimate
    // Optional: our estimate's loss half, fed each pass from the viewer's latest receiver report on the
    // video; its estimate stands for the pair's available bitrate when no provider above is given.
    std::shared_ptr<rtc::BandwidthEstimator> estimator;
    std::function<std::optional<std::filesystem::path>()> dataHome = [] { return xdgDataHome(); };
    std::function<std::optional<std::filesystem::path>()> cacheHome = [] { return xdgCacheHome(); };
    bool recordsQuality = false;  // "--check-stream-quality" among the program's arguments
  };

  static constexpr double kIntervalSeconds = 2.0;

  explicit StatisticsActivities(Dependencies dependencies)
      : dependencies_(std::move(dependencies)), statistics_(dependencies_.recordsQuality) {}

  void startPerformanceTask(PeerSession& session, std::stop_token stop) override;
  void recordNetworkUsage(PeerSession& session) override;

  // One pass over one report; false when the loop must end (closed, no offer, no video sender).
  bool processStatistics(PeerSession& session, const rtc::StatsReport& report);

  [[nodiscard]] const SessionStatistics& statistics() const { return statistics_; }

 private:
  Dependencies dependencies_;
  SessionStatistics statistics_;
};

}  // namespace varnex::runtime
