// The adaptive stream policy's cellular profile: a phone on a cellular network with everything on
// automatic. The resolution does the limiting here, so the encoder keeps a high bitrate ceiling.
#include "session/adaptive_stream_policy.h"

#include <algorithm>
#include <array>

namespace varnex::session {
namespace {

using Resolution = StreamingResolution;

constexpr double kUnknownCellularBitrate = 2'500'000;
constexpr std::int64_t kCellularBitrateCeiling = 40'000'000;

// Resolution by cellular level; zoomed in (zoom above 1.05) the viewer sees fewer desktop pixels
// enlarged, so the same level affords the next class up.
constexpr std::array kPlainTable{Resolution::hd, Resolution::hd, Resolution::fullHD, Resolution::native};
constexpr std::array kZoomedTable{Resolution::hd, Resolution::fullHD, Resolution::qhd, Resolution::native};

std::int64_t bitrateFrameCap(double bitrate) {
  if (bitrate < 250'000) return 5;
  if (bitrate < 500'000) return 8;
  if (bitrate < 900'000) return 12;
  if (bitrate < 1'250'000) return 18;
  if (bitrate < 2'000'000) return 24;
  return 120;
}

}  // namespace

StreamProfile AdaptiveStreamPolicy::cellularProfile(
    const std::optional<double>& availableBitrate, const StreamFeedback& feedback, bool cpuLimited,
    bool feedbackFresh, std::int64_t maximumCaptureFrameRate, double rttRise,
    const std::optional<StreamResolution>& captureResolution) {
  const double bitrate = availableBitrate.value_or(kUnknownCellularBitrate);
  const double loss = feedback.loss;
  const double decode = feedback.decodeMilliseconds;
  const double frameDrop = feedback.frameDropFraction.value_or(0);

  const bool stressed = cpuLimited || feedback.constrained || decode > 18 || frameDrop > 0.04;
  bool bad = loss > 0.025 || rttRise > 0.07 ||
             (feedback.packetJitterMilliseconds && *feedback.packetJitterMilliseconds > 35);
  bool highJitter = false;
  if (!bad) {
    highJitter = feedback.jitterMilliseconds && *feedback.jitterMilliseconds > 350;
    bad = !feedbackFresh || stressed;
  }
  std::int64_t target = 0;
  if (!bad && !highJitter && bitrate >= 2'000'000)
    target = bitrate >= 18'000'000 ? 3 : bitrate >= 7'000'000 ? 2 : 1;
  if (bad) highJitter = true;

  // The level drops at once and rises after 2 consecutive samples that allow more.
  std::int64_t current = cellularDetailLevel.value_or(target);
  if (target > current) {
    if (++cellularRecoverySamples >= 2) {
      current = target;
      cellularRecoverySamples = 0;
    }
  } else {
    current = target;
    cellularRecoverySamples = 0;
  }
  cellularDetailLevel = current;

  std::int64_t base = 0;
  if (loss > 0.1 || rttRise > 0.2)
    base = 15;
  else if (highJitter || decode > 35 || bitrate < 1'250'000)
    base = decode > 35 || bitrate < 1'250'000 ? 15 : 24;
  else if (current == 0)
    base = 24;
  else if (current == 1)
    base = bitrate >= 3'500'000 ? 45 : 30;
  else
    base = 60;
  base = std::min(base, bitrateFrameCap(bitrate));

  std::int64_t requested = std::min<std::int64_t>(maximumCaptureFrameRate, 60);
  if (feedback.maximumFrameRate)
    requested = std::min<std::int64_t>({*feedback.maximumFrameRate, maximumCaptureFrameRate, 120});
  const bool highRate = requested > 60 && !highJitter && bitrate >= 12'000'000 && loss <= 0.005 &&
                        feedback.rtt > 0 && rttRise < 0.025 &&
                        (!feedback.jitterMilliseconds || *feedback.jitterMilliseconds < 40) && decode > 0 &&
                        decode < 6 && feedback.highRefreshRequiresNativeSize != true;
  healthyMotionSamples = highRate ? std::min<std::int64_t>(3, healthyMotionSamples + 1) : 0;
  const bool highRateEarned = healthyMotionSamples >= 3;
  motionFPS = highRateEarned ? requested : std::min(requested, base);

  const auto levelIndex = static_cast<std::size_t>(current);
  const bool zoomed = feedback.zoom && *feedback.zoom > 1.05;
  StreamProfile profile;
  profile.bitrate = kCellularBitrateCeiling;
  profile.fps = motionFPS;
  profile.scale = 1.0;
  profile.resolution =
      highRateEarned ? Resolution::fullHD : (zoomed ? kZoomedTable[levelIndex] : kPlainTable[levelIndex]);
  // The zoomed-in class doubles as the reading resolution: a reader looks closer. Never the same class
  // as the resolution itself, where it would change nothing.
  if (!highRateEarned && kZoomedTable[levelIndex] != profile.resolution)
    profile.readingResolution = kZoomedTable[levelIndex];
  profile.monitorPixels = feedback.monitorPixels;
  if (captureResolution) {
    const auto withinMonitor = StreamProfile::fitWithinLimit(feedback.monitorPixels, captureResolution->width,
                                                             captureResolution->height);
    const auto fitted = fittedSize(highRateEarned ? Resolution::fullHD : kZoomedTable[levelIndex],
                                   withinMonitor.width, withinMonitor.height);
    profile.capturePixelLimit = StreamResolution::minimumShortSide(fitted.width, fitted.height);
  } else {
    profile.capturePixelLimit = feedback.monitorPixels;
  }
  return profile;
}

}  // namespace varnex::session
