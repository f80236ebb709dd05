/*
 * Holds pure decision helpers for the streaming side. They choose which video size to ask for,
 * given the stream profile and how long input has been idle, decide whether the captured cursor
 * shows, and track when the local pointer and the viewer pass control back and forth. Callers
 * supply every input and act on the returned decisions. PointerHandoff keeps only two things: the
 * takeover flag and the time of the viewer's last pointer input.
 */
#include "runtime/capture_resolution.h"

namespace varnex::runtime {

using session::StreamResolution;

VideoResolutionDecision decideVideoResolution(const session::StreamProfile& profile,
                                              const VideoResolutionInputs& inputs) {
  VideoResolutionDecision decision;
  // With no active geometry, the default decision comes back, with no resolution change and no
  // reading wait.
  if (!inputs.activeGeometry) return decision;
  const double idle = inputs.secondsSinceInteractiveInput;
  const bool reading = profile.readingResolution.has_value();
  const bool idleEnough = idle >= session::kReadingDelaySeconds;
  const session::StreamingResolution chosen =
      reading && idleEnough ? *profile.readingResolution : profile.resolution;
  // A reading resolution exists, but idle time is still below the reading delay, so the caller is
  // asked to schedule a wait.
  decision.scheduleReadingWait = reading && !idleEnough;

  const StreamResolution base =
      inputs.captureResolution
          ? *inputs.captureResolution
          : StreamResolution::evenSize(static_cast<double>(inputs.activeGeometry->width),
                                       static_cast<double>(inputs.activeGeometry->height));
  const StreamResolution fresh = profile.captureSize(base.width, base.height, idle);
  const auto& old = inputs.appliedVideoResolution;
  if (old == fresh) return decision;
  decision.resolution = fresh;
  // A reading frame is restored only when the reading resolution is in use, the session is live
  // and the stream grows on either side. For example, an applied 1280x720 replaced by a fresh
  // 1920x1080 qualifies.
  decision.restoreReadingFrame = old.has_value() && reading && chosen == *profile.readingResolution &&
                                 (fresh.width > old->width || fresh.height > old->height) &&
                                 inputs.sessionLive;
  return decision;
}

bool capturedCursorVisible(const CursorVisibilityInputs& inputs) {
  // Without a control-granting offer, or while the local pointer is active, the cursor always
  // shows. Otherwise the first preference present decides, in the order ordered, then feedback,
  // then initial, and a true value hides the cursor.
  if (!inputs.hasOffer || !inputs.offerGrantsControl || inputs.macPointerActive) return true;
  if (inputs.orderedCursorPreference) return !*inputs.orderedCursorPreference;
  if (inputs.feedbackHidesCursor) return !*inputs.feedbackHidesCursor;
  if (inputs.initialCursorPreference) return !*inputs.initialCursorPreference;
  return true;
}

bool PointerHandoff::monitorsWanted(bool automaticHandoff, std::optional<bool> orderedCursorPreference,
                                    bool approvedAndOpen) {
  return automaticHandoff && orderedCursorPreference == true && approvedAndOpen;
}

PointerHandoff::Report PointerHandoff::macPointerEvent(double eventUptime, bool viewerHoldsLease) {
  if (macPointerActive_ || !viewerHoldsLease) return Report::none;
  // An event read before the viewer's last pointer input is the tail of a movement the viewer overrode.
  if (eventUptime < lastViewerPointerTime_) return Report::none;
  macPointerActive_ = true;
  return Report::macPointerTookOver;
}

PointerHandoff::Report PointerHandoff::noteViewerPointer(double uptime, bool automaticHandoff,
                                                         std::optional<bool> orderedCursorPreference) {
  if (!automaticHandoff || orderedCursorPreference != true) return Report::none;
  lastViewerPointerTime_ = uptime;
  if (!macPointerActive_) return Report::none;
  macPointerActive_ = false;
  return Report::viewerTookBack;
}

}  // namespace varnex::runtime
