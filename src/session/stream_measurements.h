#pragma once

#include "session/stream_feedback.h"
#include "session/streaming_preferences.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

// Viewer-side measurement records of the shared session library: they turn a viewer's receive counters
// into feedback numbers, decide when an iPad may ask for more detail, pace bulk transfers and keep a
// rolling latency window. The host ships them and never calls them.
namespace varnex::session {

// Lets an iPad ask for more detail after three healthy samples in a row; any sign of stress resets it.
struct IPadStreamPreference {
  static constexpr int kHealthySamplesForDetail = 3;

  int healthySamples = 0;
  bool prefersDetail = false;

  friend bool operator==(const IPadStreamPreference&, const IPadStreamPreference&) = default;

  void update(const StreamFeedback& feedback) {
    const std::optional<double> jitter = feedback.jitterMilliseconds;
    const double loss = feedback.loss;
    const double rtt = feedback.rtt;
    const double decode = feedback.decodeMilliseconds;
    if (feedback.constrained || loss > 0.025 || rtt > 0.14 || decode > 18 || (jitter && *jitter > 75)) {
      healthySamples = 0;
      prefersDetail = false;
      return;
    }
    if (prefersDetail) return;
    const bool healthy = loss <= 0.01 && rtt > 0 && rtt <= 0.06 && (!jitter || *jitter <= 30) && decode <= 12;
    healthySamples = healthy ? healthySamples + 1 : 0;
    if (healthySamples >= kHealthySamplesForDetail) prefersDetail = true;
  }

  // The viewer's own choice stands; only "automatic" turns into detail once the stream has earned it.
  [[nodiscard]] StreamingPreference effectivePreference(StreamingPreference preference) const {
    if (preference != StreamingPreference::automatic) return preference;
    return prefersDetail ? StreamingPreference::detail : StreamingPreference::automatic;
  }
};

// The feedback numbers derived from two receive-counter samples.
struct StreamCounterFeedback {
  double lossFraction = 0;
  double decodeMilliseconds = 0;
  double jitterMilliseconds = 0;
  std::optional<double> frameDropFraction = std::nullopt;

  friend bool operator==(const StreamCounterFeedback&, const StreamCounterFeedback&) = default;
};

// Cumulative receiver counters at one moment.
struct StreamCounterSample {
  // Fewer frames than this between two samples say nothing reliable about drops.
  static constexpr double kMinFramesForDropFraction = 12;

  double received = 0;       // packets received
  double lost = 0;           // packets lost
  double frames = 0;         // frames decoded
  double decodeSeconds = 0;  // total decode time
  double jitterSeconds = 0;  // total jitter-buffer delay
  double emittedFrames = 0;  // frames emitted from the jitter buffer
  std::optional<double> droppedFrames;

  friend bool operator==(const StreamCounterSample&, const StreamCounterSample&) = default;

  // This sample against the previous one; all zeros without a usable previous sample (none, or one
  // whose counters are ahead of this one's, as after a stream restart).
  [[nodiscard]] StreamCounterFeedback feedback(const std::optional<StreamCounterSample>& previous) const;
};

// How long a bulk transfer waits between chunks so that it does not crowd out the stream.
struct BulkTransferPacing {
  BulkTransferPacing() = delete;
  [[nodiscard]] static std::chrono::milliseconds delay(bool busy, double rttSeconds, double lossFraction,
                                                       double jitterMilliseconds);
};

// The last 120 latency samples, in milliseconds, oldest first.
struct LatencyWindow {
  static constexpr std::size_t kCapacity = 120;
  static constexpr double kMaxSampleSeconds = 10;

  std::deque<double> milliseconds;

  // Counts only 0 or a positive finite number of at most 10 seconds.
  void add(double seconds);
  [[nodiscard]] std::optional<double> median() const;
  [[nodiscard]] std::optional<double> p95() const;
};

}  // namespace varnex::session
