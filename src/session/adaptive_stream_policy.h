#pragma once

#include "session/stream_feedback.h"
#include "session/stream_profile.h"
#include "session/stream_resolution.h"
#include "session/streaming_preferences.h"

#include <cstdint>
#include <optional>

// Turns what the host measures about one live stream, with the viewer's latest feedback, into the next
// stream profile. It works on three axes at once: a quality level 0..3 (the capture downscale), a motion
// frame rate, and in desktop mode (the viewer shows the desktop at its own size) a resolution level
// 0..3 (hd, fullHD, qhd, native). Levels drop at once and rise only after several healthy samples, so
// one good reading never undoes a congested one. Two links have their own rules: a phone on cellular
// (the cellular profile) and the USB cable with the automatic preference (cable pressure).
//
// A plain value: no timers, threads or I/O. The session calls `update` once per statistics pass and
// starts again from a default value whenever the selected candidate pair changes.
namespace varnex::session {

struct AdaptiveStreamPolicy {
  std::int64_t level = 2;  // quality level 0..3, index into the scale tables
  std::int64_t healthySamples = 0;
  std::int64_t motionFPS = 60;            // the frame rate currently allowed
  std::int64_t healthyMotionSamples = 0;  // in the cellular profile: samples that allowed more than 60 fps
  std::optional<double> baselineRTT;      // smallest positive round-trip time seen, seconds
  std::optional<double> baselinePlayout;  // smallest positive viewer jitter seen, milliseconds
  std::int64_t quietSamples = 0;          // consecutive still, quiet samples, at most 3
  std::int64_t cablePressure = 0;         // 0, 1 or 2 on a cable with the automatic preference
  std::int64_t cableRecoverySamples = 0;
  std::int64_t wirelessDetailSamples = 0;   // consecutive excellent direct Wi-Fi samples, at most 3
  std::int64_t desktopResolutionLevel = 1;  // index into [hd, fullHD, qhd, native]
  std::int64_t desktopRecoverySamples = 0;
  std::int64_t desktopBandwidthLimitedSamples = 0;
  std::optional<std::int64_t> cellularDetailLevel;  // cellular profile level 0..3
  std::int64_t cellularRecoverySamples = 0;

  friend bool operator==(const AdaptiveStreamPolicy&, const AdaptiveStreamPolicy&) = default;

  // One statistics pass.
  struct Inputs {
    std::optional<double> availableBitrate{};  // the selected pair's outgoing estimate, bits per second
    StreamFeedback feedback{};                 // the last feedback, or the session's default
    bool cpuLimited = false;                   // the encoder is limited by the CPU
    bool interactive = false;                  // interactive input at most 2.5 s ago
    std::optional<double> sentFrameRate{};
    double encodeMilliseconds = 0;  // average encode time per frame, 0 when unknown
    std::int64_t maximumCaptureFrameRate = 60;
    bool cable = false;  // the session runs over the USB cable
    std::optional<StreamResolution> captureResolution{};
    bool feedbackFresh = false;  // feedback after the current pair was selected, at most 6 s old
    std::optional<double> capturedFrameRate{};
    bool fittedDirect = false;         // an extended or fitted display on a direct route
    bool extendedDisplay = false;      // the viewer asked for an extended display of a given size
    bool fittedDisplayActive = false;  // the shared display is the one fitted to the viewer
    bool control = false;              // control allowed, and not a cable session
    bool natTraversal = false;         // a reflexive candidate in the selected pair
    bool relayed = false;              // the route is the relay
    bool bandwidthLimited = false;     // the encoder is limited by bandwidth
  };

  StreamProfile update(const Inputs& inputs);

  // The decision for a phone on a cellular network with everything on automatic. Called only by
  // `update`; `rttRise` is the round-trip time above the baseline, seconds.
  [[nodiscard]] StreamProfile cellularProfile(const std::optional<double>& availableBitrate,
                                              const StreamFeedback& feedback, bool cpuLimited,
                                              bool feedbackFresh, std::int64_t maximumCaptureFrameRate,
                                              double rttRise,
                                              const std::optional<StreamResolution>& captureResolution);
  // Desktop-mode resolution level. Called only by `update`.
  void updateDesktopResolution(double bitrate, bool bitrateUnknown, bool keepSmall, bool fresh,
                               bool pushDown);
  // Cable pressure 0..2: rises at once, falls one step after 3 clean measured samples. Called only by
  // `update`.
  void updateCablePressure(std::int64_t pressure, bool recovering);
};

}  // namespace varnex::session
