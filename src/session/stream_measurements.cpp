/*
 * Derives viewer-side numbers from counters and latency samples. StreamCounterSample::feedback
 * compares two cumulative snapshots and turns their differences into per-interval rates.
 * BulkTransferPacing::delay maps link conditions to one of three fixed waits. LatencyWindow keeps
 * a bounded queue of samples and sorts a copy of it each time a statistic is requested.
 */
#include "session/stream_measurements.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace varnex::session {

StreamCounterFeedback StreamCounterSample::feedback(
    const std::optional<StreamCounterSample>& previous) const {
  StreamCounterFeedback result;
  // A counter that went backwards marks the previous sample as unusable, so the all-zero result is
  // returned; the negated <= also treats a NaN counter that way.
  if (!previous || !(previous->received <= received) || !(previous->frames <= frames) ||
      !(previous->decodeSeconds <= decodeSeconds))
    return result;

  // Lost packets are not part of the guard above, so a decrease is clamped to 0. E.g. received 900
  // to 1000 and lost 10 to 15 give 5 / (100 + 5) ≈ 0.048.
  const double lostDelta = std::max(0.0, lost - previous->lost);
  const double receivedDelta = received - previous->received;
  if (receivedDelta + lostDelta > 0) result.lossFraction = lostDelta / (receivedDelta + lostDelta);

  const double framesDelta = frames - previous->frames;
  // Average decode time per frame in the interval: 0.5 s more decoding over 50 frames gives 10 ms.
  if (framesDelta > 0)
    result.decodeMilliseconds = (decodeSeconds - previous->decodeSeconds) * 1000 / framesDelta;

  const double emittedDelta = emittedFrames - previous->emittedFrames;
  if (emittedDelta > 0) {
    // A jitter total that went down (a restarted counter) gives 0, not a negative delay.
    result.jitterMilliseconds = std::max(0.0, jitterSeconds - previous->jitterSeconds) * 1000 / emittedDelta;
  }

  // A drop fraction is produced only when both totals are finite and did not decrease, and there
  // are at least kMinFramesForDropFraction dropped plus decoded frames. E.g. 3 dropped and 9
  // decoded give 3/12 = 0.25, while 2 dropped and 9 decoded give none.
  if (droppedFrames && previous->droppedFrames && std::isfinite(*droppedFrames) &&
      std::isfinite(*previous->droppedFrames) && *previous->droppedFrames <= *droppedFrames) {
    const double droppedDelta = *droppedFrames - *previous->droppedFrames;
    if (droppedDelta + framesDelta >= kMinFramesForDropFraction)
      result.frameDropFraction = droppedDelta / (droppedDelta + framesDelta);
  }
  return result;
}

std::chrono::milliseconds BulkTransferPacing::delay(bool busy, double rttSeconds, double lossFraction,
                                                    double jitterMilliseconds) {
  using std::chrono::milliseconds;
  // Poor link conditions take precedence over busy and give the longest wait.
  if (rttSeconds > 0.2 || lossFraction > 0.025 || jitterMilliseconds > 100) return milliseconds(60);
  if (busy) return milliseconds(30);
  return milliseconds(0);
}

void LatencyWindow::add(double seconds) {
  if (!(seconds == 0 || (std::isfinite(seconds) && seconds > 0 && seconds <= kMaxSampleSeconds))) return;
  milliseconds.push_back(seconds * 1000);
  while (milliseconds.size() > kCapacity) milliseconds.pop_front();
}

std::optional<double> LatencyWindow::median() const {
  if (milliseconds.empty()) return std::nullopt;
  std::vector<double> sorted(milliseconds.begin(), milliseconds.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  // For odd n both indices point at the middle value; for even n the two middle values are
  // averaged, e.g. with n = 4, indices 1 and 2.
  return (sorted[(n - 1) / 2] + sorted[n / 2]) / 2;
}

std::optional<double> LatencyWindow::p95() const {
  if (milliseconds.empty()) return std::nullopt;
  std::vector<double> sorted(milliseconds.begin(), milliseconds.end());
  std::sort(sorted.begin(), sorted.end());
  // Nearest-rank percentile: index ceil(0.95 n) - 1, clamped at 0. With 10 samples, ceil(9.5) - 1
  // = 9, the largest; with 1 sample, index 0.
  const auto rank = static_cast<std::ptrdiff_t>(std::ceil(0.95 * static_cast<double>(sorted.size()))) - 1;
  return sorted[static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, rank))];
}

}  // namespace varnex::session
