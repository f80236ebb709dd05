/*
 * Chooses each sample's stream profile (frame rate, resolution, bitrate, scale and capture limit)
 * from a bandwidth estimate and the viewer's feedback. update must run once per feedback sample.
 * Its members carry the round-trip and jitter baselines and several hysteresis counters, so most
 * limits drop at once but rise only after a run of healthy samples. A controlled cellular session
 * in fully automatic mode is handed to cellularProfile. Otherwise the sample passes through
 * congestion, cable pressure, quality level and frame rate, then a desktop-mode or ordinary
 * profile.
 */
#include "session/adaptive_stream_policy.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace varnex::session {
namespace {

using Resolution = StreamingResolution;
using Preference = StreamingPreference;

// Estimates above 100 Mbit/s are clipped to this before any comparison.
constexpr double kBitrateEstimateLimit = 100'000'000;
constexpr double kHighCeiling = 40'000'000;
constexpr double kStandardCeiling = 12'000'000;
constexpr double kDataSaverCap = 2'500'000;

// Desktop resolution levels 0 to 3; desktopIndex maps a requested resolution onto them.
constexpr std::array kDesktopTable{Resolution::hd, Resolution::fullHD, Resolution::qhd, Resolution::native};

std::int64_t desktopIndex(Resolution resolution) {
  switch (resolution) {
    case Resolution::hd:
      return 0;
    case Resolution::fullHD:
      return 1;
    case Resolution::qhd:
      return 2;
    case Resolution::native:
    // Automatic asks for no limit, so it takes the top index, like native.
    case Resolution::automatic:
      return 3;
  }
  return 3;
}

double scaleFor(Preference preference, std::int64_t level, std::int64_t quietSamples) {
  switch (preference) {
    case Preference::automatic: {
      constexpr std::array table{2.0, 1.5, 1.0, 1.0};
      // A still desktop can afford more pixels at the same level.
      if (level == 1 && quietSamples >= 3) return 1.25;
      // level indexes a four-entry table, so it has to stay within 0 to 3; update raises it only
      // toward a target no higher than 3.
      return table[static_cast<std::size_t>(level)];
    }
    case Preference::responsiveness:
    case Preference::dataSaver: {
      constexpr std::array table{2.0, 1.5, 1.25, 1.0};
      return table[static_cast<std::size_t>(level)];
    }
    case Preference::detail: {
      constexpr std::array table{1.5, 1.0, 1.0, 1.0};
      return table[static_cast<std::size_t>(level)];
    }
    case Preference::maximum:
      return 1.0;
  }
  return 1.0;
}

// On a slow remote route a reader needs few frames; the frame budget follows the bitrate.
std::int64_t readingRouteFrameCap(double bitrate) {
  // An estimate of 600 kbit/s allows 12 frames per second; from 2 Mbit/s on, the cap is 120.
  if (bitrate < 250'000) return 5;
  if (bitrate < 500'000) return 8;
  if (bitrate < 900'000) return 12;
  if (bitrate < 1'250'000) return 18;
  if (bitrate < 2'000'000) return 24;
  return 120;
}

}  // namespace

StreamProfile AdaptiveStreamPolicy::update(const Inputs& in) {
  const StreamFeedback& feedback = in.feedback;
  const Preference preference = feedback.preference;

  // The estimate counts only when it is a real positive number.
  std::optional<double> available;
  // A missing, non-finite, zero or negative estimate counts as unknown, and the bandwidth level
  // then keeps the current level.
  if (in.availableBitrate && std::isfinite(*in.availableBitrate) && *in.availableBitrate > 0)
    available = std::min(*in.availableBitrate, kBitrateEstimateLimit);
  const bool known = available.has_value();
  const double bitrate = available.value_or(0);

  // Preference, resolution and the bitrate cap.
  const bool dataSaver = preference == Preference::dataSaver || feedback.conserveData == true;
  // Data saver forces hd and a 2.5 Mbit/s cap, whatever resolution was asked for.
  const Resolution requested =
      dataSaver ? Resolution::hd : feedback.resolution.value_or(Resolution::automatic);
  // The 40 Mbit/s ceiling applies to the maximum preference, or to automatic on a cable without
  // data saver; every other case gets 12 Mbit/s.
  const double ceiling =
      preference == Preference::maximum || (!dataSaver && in.cable && preference == Preference::automatic)
          ? kHighCeiling
          : kStandardCeiling;
  const double cap =
      dataSaver ? kDataSaverCap : std::min(ceiling, static_cast<double>(maximumBitrate(requested)));
  const bool cableAuto = in.cable && preference == Preference::automatic && !dataSaver;

  // The bandwidth level: the highest rung of the ladder that the estimate carries with headroom.
  const std::array<double, 4> rungs = preference == Preference::maximum
                                          ? std::array{1'000'000.0, 4'000'000.0, 10'000'000.0, 25'000'000.0}
                                          : std::array{1'000'000.0, 2'500'000.0, 6'000'000.0, 12'000'000.0};
  // Each rung is scaled by cap / ceiling and must fit within 85% of the estimate. With cap equal
  // to ceiling and 8 Mbit/s, 6.8 Mbit/s clears 6 Mbit/s but not 12, which gives level 2. Under
  // data saver the rungs shrink to about a fifth.
  std::int64_t bandwidthLevel = level;
  if (known) {
    bandwidthLevel = 0;
    for (std::size_t i = 0; i < rungs.size(); ++i)
      if (std::trunc(rungs[i] * cap / ceiling) <= 0.85 * bitrate)
        bandwidthLevel = static_cast<std::int64_t>(i);
  }

  // Baselines: rises above the best round trip and the best playout jitter seen on this pair.
  const double rtt = feedback.rtt;
  // Each baseline keeps the lowest positive value seen, and a rise is the current value above it.
  // A zero round trip leaves the baseline alone and yields no rise.
  if (rtt > 0) baselineRTT = std::min(baselineRTT.value_or(rtt), rtt);
  const double rttRise = std::max(0.0, rtt - baselineRTT.value_or(rtt));
  const double jitter = feedback.jitterMilliseconds.value_or(0);
  if (jitter > 0) baselinePlayout = std::min(baselinePlayout.value_or(jitter), jitter);
  const double jitterRise = std::max(0.0, jitter - baselinePlayout.value_or(jitter));

  const double decode = feedback.decodeMilliseconds;
  double processing = decode;
  // When the host is CPU-limited, its encode time counts as processing if it exceeds the decode
  // time.
  if (in.cpuLimited && std::isfinite(in.encodeMilliseconds))
    processing = std::max(processing, std::max(0.0, in.encodeMilliseconds));

  const bool moving = in.interactive || (in.capturedFrameRate && *in.capturedFrameRate >= 12);
  const auto shownFrameRate = in.capturedFrameRate ? in.capturedFrameRate : in.sentFrameRate;
  // Still needs no interaction and a known frame rate under 12; the captured rate is preferred to
  // the sent rate.
  const bool still = !in.interactive && shownFrameRate && *shownFrameRate >= 0 && *shownFrameRate < 12;
  const bool fullyAutomatic = preference == Preference::automatic && requested == Resolution::automatic &&
                              (!feedback.zoom || *feedback.zoom <= 1.05);
  const double frameDrop = feedback.frameDropFraction.value_or(0);
  const double loss = feedback.loss;
  const bool measured = in.feedbackFresh && rtt > 0;
  const bool constrained = feedback.constrained;
  const bool onCellular = feedback.cellular == true;

  // Display mode and the monitor pixels that go into the profile.
  const bool desktopMode =
      !dataSaver && !in.cable &&
      ((preference == Preference::maximum && (in.control || feedback.cellular == false)) ||
       (in.control && !onCellular && requested == Resolution::automatic &&
        (preference == Preference::automatic || preference == Preference::detail)));
  // Monitor pixels are passed on only in desktop mode or with an extended or fitted display.
  const std::optional<StreamResolution> monitor =
      desktopMode || in.extendedDisplay || in.fittedDisplayActive ? feedback.monitorPixels : std::nullopt;

  if (onCellular && in.control && !dataSaver && !in.cable && preference == Preference::automatic &&
      requested == Resolution::automatic)
    return cellularProfile(available, feedback, in.cpuLimited, in.feedbackFresh, in.maximumCaptureFrameRate,
                           rttRise, in.captureResolution);
  // Leaving the cellular path clears its detail level and recovery count, so a later return starts
  // afresh.
  cellularDetailLevel.reset();
  cellularRecoverySamples = 0;

  // Congestion. On a quiet, measured link (or a clean cable) the viewer's jitter buffer is not a
  // congestion signal: it only reflects the playout delay the viewer chose.
  const bool quietPathApplies =
      feedback.cellular.has_value() && in.feedbackFresh && !in.cable && in.control && rtt > 0;
  // The quiet test needs the cellular flag, fresh feedback, control, no cable and a measured round
  // trip. Its thresholds are looser on cellular, for example a 150 ms round trip instead of 60 ms.
  const bool quiet =
      quietPathApplies && rtt <= (onCellular ? 0.15 : 0.06) && rttRise < (onCellular ? 0.05 : 0.025) &&
      loss <= 0.008 && (!feedback.frameDropFraction || *feedback.frameDropFraction <= 0.025) &&
      feedback.packetJitterMilliseconds && *feedback.packetJitterMilliseconds <= (onCellular ? 25.0 : 12.0) &&
      decode < 14 && !in.cpuLimited && !constrained;
  double effectiveJitter = jitter;
  bool congested = false;
  // On a quiet link or a calm automatic cable, playout jitter is zeroed for the later checks.
  // Congestion then rests only on loss over 1% or a round-trip rise over 50 ms.
  if (quiet || (cableAuto && loss <= 0.008 && rttRise <= 0.018)) {
    effectiveJitter = 0;
    congested = loss > 0.01 || rttRise > 0.05;
  } else {
    // Elsewhere, jitter above 60 ms that has also risen more than 25 ms over its baseline counts
    // as congestion too.
    congested = loss > 0.01 || rttRise > 0.05 || (jitter > 60 && jitterRise > 25);
  }

  // Cable pressure.
  std::int64_t target = bandwidthLevel;
  if (cableAuto) {
    std::int64_t pressure = 0;
    // Hard limits give pressure 2, milder strain 1, a clean link 0; a round-trip rise over 55 ms
    // gives 2 in every branch.
    if (constrained || in.cpuLimited || processing > 25 || frameDrop > 0.12 || loss > 0.025)
      pressure = 2;
    else if (processing > 13 || frameDrop > 0.035 || loss > 0.008)
      pressure = rttRise > 0.055 ? 2 : 1;
    else
      pressure = rttRise > 0.055 ? 2 : rttRise > 0.018 ? 1 : 0;
    updateCablePressure(pressure, measured);
    // A measured cable without pressure lifts the target to at least level 2, even when the
    // estimate is lower. Pressure 1 caps the target at 1, and pressure 2 forces 0.
    if (measured && cablePressure == 0) target = std::max<std::int64_t>(target, 2);
    if (cablePressure == 1) target = std::min<std::int64_t>(target, 1);
    if (cablePressure == 2) target = 0;
  } else {
    // Off the cable path, the pressure state is cleared, so it starts from 0 when that path
    // applies again.
    cablePressure = 0;
    cableRecoverySamples = 0;
  }

  // Quality level.
  if (loss > 0.08 || rttRise > 0.2 || effectiveJitter > 180)
    target = std::min(target, std::max<std::int64_t>(0, level - 1));
  else if (loss > 0.025 || rttRise > 0.1 || effectiveJitter > 100)
    target = std::min<std::int64_t>(target, 1);
  else if (fullyAutomatic && moving && (frameDrop > 0.035 || congested))
    target = std::min<std::int64_t>(target, 1);
  // The step before this sends the target one below the current level on severe loss, rise or
  // jitter, so each such sample drops one more level; milder trouble caps it at 1. Constraint, a
  // CPU limit or processing over 25 ms also cap it at 1.
  if (constrained || processing > 25 || in.cpuLimited) target = std::min<std::int64_t>(target, 1);
  // The level falls straight to a lower target but rises one step only after three consecutive
  // samples above it; a sample at the target resets the count.
  if (target < level) {
    level = target;
    healthySamples = 0;
  } else if (target > level) {
    if (++healthySamples >= 3) {
      ++level;
      healthySamples = 0;
    }
  } else {
    healthySamples = 0;
  }

  // A remote reader (relay or a long round trip) in desktop mode gets a frame budget from the bitrate.
  const bool remoteReadingRoute =
      desktopMode && in.feedbackFresh && in.control && !in.extendedDisplay && !onCellular &&
      (in.relayed || (baselineRTT && *baselineRTT >= (in.natTraversal ? 0.035 : 0.06)));

  // Frame rate.
  const std::int64_t requestedFPS = std::clamp<std::int64_t>(feedback.maximumFrameRate.value_or(60), 30, 120);
  // The requested rate is clamped to 30–120, then limited by the capture rate but never below 30:
  // asking 120 with capture at 90 gives 90.
  const std::int64_t fps0 = std::min(requestedFPS, std::max<std::int64_t>(30, in.maximumCaptureFrameRate));
  std::int64_t working = std::min<std::int64_t>(dataSaver ? 30 : 60, fps0);
  // Rates above 60 need a request over 60, a resolution no larger than full HD, and no data saver,
  // constraint or CPU limit.
  bool highRateAllowed = fps0 > 60 &&
                         (requested == Resolution::automatic || requested == Resolution::hd ||
                          requested == Resolution::fullHD) &&
                         !dataSaver && !constrained && !in.cpuLimited;
  // When the viewer needs native size for a high refresh rate, the capture must fit full HD after
  // fitting to the monitor, on a measured cable.
  if (highRateAllowed && feedback.highRefreshRequiresNativeSize == true) {
    bool captureFits = false;
    if (in.captureResolution) {
      const auto fitted =
          StreamProfile::fitWithinLimit(monitor, in.captureResolution->width, in.captureResolution->height);
      captureFits = StreamResolution::fitsFullHD(fitted.width, fitted.height);
    }
    highRateAllowed = captureFits && in.cable && measured;
  }
  // Even when allowed, the high rate is used only on a clean, fast link: at least 12 Mbit/s, loss
  // up to 0.5%, low jitter and rise, and processing under 6 ms.
  if (highRateAllowed && rtt > 0 && loss <= 0.005 && known && bitrate >= 12'000'000 && rttRise < 0.025 &&
      jitter < 40 && decode > 0 && processing < 6 && !(cableAuto && cablePressure != 0))
    working = fps0;
  // The caps that follow only lower the working rate, each on its own: 45 for processing over 16
  // ms, 30 under strain or cable pressure 2, the reading-route cap, and 15 for severe trouble.
  if (processing > 16) working = std::min<std::int64_t>(working, 45);
  if (constrained || in.cpuLimited || processing > 25 || loss > 0.025 || rttRise > 0.1 ||
      effectiveJitter > 100)
    working = std::min<std::int64_t>(working, 30);
  // A remote reading route needs desktop mode, fresh feedback, control, no extended display and no
  // cellular. It also needs a relay or a baseline round trip of at least 60 ms, or 35 ms with NAT
  // traversal.
  if (remoteReadingRoute && known) working = std::min(working, readingRouteFrameCap(bitrate));
  if (cableAuto && cablePressure == 2) working = std::min<std::int64_t>(working, 30);
  if (processing > 45 || loss > 0.12 || rttRise > 0.4 || effectiveJitter > 250)
    working = std::min<std::int64_t>(working, 15);

  // motionFPS is first clamped to fps0. It falls at once to the working rate but rises only after
  // three healthy samples, by 15 below 60 and by 30 from 60: 30 reaches 60 through 45, and 60
  // reaches 120 through 90.
  motionFPS = std::min(motionFPS, fps0);
  if (working < motionFPS) {
    motionFPS = working;
    healthyMotionSamples = 0;
  } else if (working > motionFPS) {
    if (++healthyMotionSamples >= 3) {
      motionFPS = std::min(working, motionFPS + (motionFPS >= 60 ? 30 : 15));
      healthyMotionSamples = 0;
    }
  } else {
    healthyMotionSamples = 0;
  }

  // Quiet samples: a still, healthy desktop.
  if (still && fullyAutomatic && !congested && !constrained && !in.cpuLimited && processing <= 16)
    quietSamples = std::min<std::int64_t>(3, quietSamples + 1);
  else
    quietSamples = 0;

  // Desktop resolution level.
  if (desktopMode) {
    // A slow estimate keeps the desktop small only while moving, or on a reading route that sends
    // 12 or more frames.
    const bool keepSmall = constrained || in.cpuLimited || congested || frameDrop > 0.04 || processing > 16 ||
                           (in.feedbackFresh && known && bitrate < 2'000'000 &&
                            (moving || (remoteReadingRoute && in.sentFrameRate && *in.sentFrameRate >= 12)));
    // A still viewer never pushes the level down: reading needs the pixels more than the frames.
    updateDesktopResolution(bitrate, !known, keepSmall, in.feedbackFresh, moving && in.bandwidthLimited);
  } else {
    // Outside desktop mode, the desktop level returns to 1 and its counters are cleared.
    desktopResolutionLevel = 1;
    desktopRecoverySamples = 0;
    desktopBandwidthLimitedSamples = 0;
  }

  // Wireless detail: an excellent direct Wi-Fi link earns a higher bitrate after 3 samples.
  const bool wirelessDetail = loss <= 0.005 && in.fittedDirect && !in.cable && fullyAutomatic &&
                              in.feedbackFresh && feedback.cellular == false && known &&
                              bitrate >= 24'000'000 && rtt > 0 && rtt <= 0.05 && !constrained &&
                              !in.cpuLimited && decode > 0 && processing < 12 && frameDrop <= 0.015 &&
                              jitter < 40 && rttRise < 0.02;
  // The wireless-detail count saturates at 3 and resets on any failing sample. At 3, the ordinary
  // profile's bitrate becomes 70% of the estimate, up to 24 Mbit/s.
  wirelessDetailSamples = wirelessDetail ? std::min<std::int64_t>(3, wirelessDetailSamples + 1) : 0;

  StreamProfile profile;
  profile.fps = motionFPS;
  profile.monitorPixels = monitor;
  if (desktopMode) {
    const std::int64_t requestedIndex = desktopIndex(requested);
    // The index is the smallest of the requested index, the earned level, and 1 when the frame
    // rate is above 60.
    const std::int64_t index = std::min(
        {requestedIndex, desktopResolutionLevel, motionFPS > 60 ? std::int64_t{1} : std::int64_t{3}});
    profile.resolution = kDesktopTable[static_cast<std::size_t>(index)];
    // A reading route held at hd keeps hd for motion but reads at full HD when the link passes
    // these checks.
    if (remoteReadingRoute && profile.resolution == Resolution::hd && requested != Resolution::hd && known &&
        bitrate >= 750'000 && frameDrop <= 0.04 && loss <= 0.025 && rttRise <= 0.07 && jitter <= 180 &&
        !constrained && !in.cpuLimited && processing <= 16)
      profile.readingResolution = Resolution::fullHD;
    // The bitrate covers the shown or reading resolution and the step above the earned level,
    // never beyond the requested index.
    const auto stepAbove = std::min(requestedIndex, desktopResolutionLevel + 1);
    profile.bitrate = std::max(maximumBitrate(profile.readingResolution.value_or(profile.resolution)),
                               maximumBitrate(kDesktopTable[static_cast<std::size_t>(stepAbove)]));
    profile.scale = 1.0;
    if (in.captureResolution) {
      const auto fitted = fittedSize(profile.readingResolution.value_or(profile.resolution),
                                     in.captureResolution->width, in.captureResolution->height);
      profile.capturePixelLimit = StreamResolution::minimumShortSide(fitted.width, fitted.height);
    } else {
      profile.capturePixelLimit = monitor;
    }
    return profile;
  }

  profile.resolution = requested;
  // Automatic becomes full HD above 60 frames, or for a fully automatic cellular viewer that is
  // moving.
  if (requested == Resolution::automatic &&
      (motionFPS > 60 || (fullyAutomatic && !in.cable && onCellular && moving)))
    profile.resolution = Resolution::fullHD;
  double chosen = cap;
  if (wirelessDetailSamples >= 3) chosen = std::min(24'000'000.0, 0.7 * bitrate);
  // Cable ceilings are 12 Mbit/s at pressure 1 and 6 Mbit/s at pressure 2. Once the link is
  // measured without a jitter spike, the high ceiling applies; otherwise 12 Mbit/s.
  if (cableAuto) {
    double cableCeiling = kStandardCeiling;
    if (cablePressure == 1)
      cableCeiling = 12'000'000;
    else if (cablePressure == 2)
      cableCeiling = 6'000'000;
    else if (measured && !(jitter > 100 && jitterRise > 25))
      cableCeiling = ceiling;
    chosen = std::min(cap, cableCeiling);
  }
  profile.bitrate = static_cast<std::int64_t>(chosen);
  const bool zoomed = feedback.zoom && *feedback.zoom > 1.05;
  // A fixed resolution or a zoom above 1.05 keeps scale 1. Otherwise the scale follows preference,
  // level and the quiet count, which counts still, healthy samples up to 3.
  profile.scale =
      profile.resolution != Resolution::automatic || zoomed ? 1.0 : scaleFor(preference, level, quietSamples);
  profile.capturePixelLimit = monitor;
  return profile;
}

void AdaptiveStreamPolicy::updateCablePressure(std::int64_t pressure, bool recovering) {
  // Pressure rises or holds at once. It falls one step only after three consecutive measured
  // samples at 0, so going from 2 to 0 takes six; a lower nonzero pressure or an unmeasured sample
  // resets the count.
  if (pressure >= cablePressure) {
    cablePressure = pressure;
    cableRecoverySamples = 0;
  } else if (pressure == 0 && recovering) {
    if (++cableRecoverySamples >= 3) {
      --cablePressure;
      cableRecoverySamples = 0;
    }
  } else {
    cableRecoverySamples = 0;
  }
}

void AdaptiveStreamPolicy::updateDesktopResolution(double bitrate, bool bitrateUnknown, bool keepSmall,
                                                   bool fresh, bool pushDown) {
  if (keepSmall) {
    // With a known estimate of at least 4 Mbit/s the level is capped at 1, otherwise at 0, and
    // both counters are cleared.
    desktopResolutionLevel =
        std::min<std::int64_t>(desktopResolutionLevel, !bitrateUnknown && bitrate >= 4'000'000 ? 1 : 0);
    desktopRecoverySamples = 0;
    desktopBandwidthLimitedSamples = 0;
    return;
  }
  // Without a fresh, known estimate the level holds and both counts restart.
  if (bitrateUnknown || !fresh) {
    desktopRecoverySamples = 0;
    desktopBandwidthLimitedSamples = 0;
    return;
  }
  // 27 Mbit/s or more allows level 3, 11 Mbit/s allows 2 and 3.5 Mbit/s allows 1, so 12 Mbit/s
  // allows 2.
  const std::int64_t allowed = bitrate >= 27'000'000   ? 3
                               : bitrate >= 11'000'000 ? 2
                               : bitrate >= 3'500'000  ? 1
                                                       : 0;
  // Pushing down takes two consecutive samples, then drops straight to the allowed level.
  if (pushDown && desktopResolutionLevel > allowed) {
    desktopRecoverySamples = 0;
    if (++desktopBandwidthLimitedSamples >= 2) {
      desktopResolutionLevel = allowed;
      desktopBandwidthLimitedSamples = 0;
    }
    return;
  }
  desktopBandwidthLimitedSamples = 0;
  // Rising goes one level per three consecutive samples spent below the allowed level.
  if (desktopResolutionLevel < allowed) {
    if (++desktopRecoverySamples >= 3) {
      ++desktopResolutionLevel;
      desktopRecoverySamples = 0;
    }
  } else {
    desktopRecoverySamples = 0;
  }
}

}  // namespace varnex::session
