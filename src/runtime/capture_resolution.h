#pragma once

#include "session/display_geometry.h"
#include "session/stream_profile.h"
#include "session/stream_resolution.h"

#include <optional>

// The session's decisions about what the capture shows: the streamed video size, whether the captured
// frames show the cursor, and who holds the pointer when the viewer draws its own cursor. Plain values
// and functions; the session keeps the state and acts on the results on the main thread.
namespace varnex::runtime {

// What the streamed video size depends on.
struct VideoResolutionInputs {
  std::optional<session::DisplayGeometry> activeGeometry;      // the shared display, once known
  std::optional<session::StreamResolution> captureResolution;  // the capture's size, set by the owner
  std::optional<session::StreamResolution> appliedVideoResolution;
  double secondsSinceInteractiveInput = 0;
  // Open, approved, not interrupted, control channel open and no display switch under way: the reading
  // frame may be restored.
  bool sessionLive = false;
};

struct VideoResolutionDecision {
  // The new streamed size to store and report through `onVideoResolution`; none when it is unchanged or
  // there is no geometry yet.
  std::optional<session::StreamResolution> resolution;
  // The profile has a reading resolution that is not in force yet: check again once the viewer has been
  // idle for the reading delay (a wait started only when none runs).
  bool scheduleReadingWait = false;
  // The frame grew because the reading resolution took over: show the viewer the sharper frame now.
  bool restoreReadingFrame = false;
  friend bool operator==(const VideoResolutionDecision&, const VideoResolutionDecision&) = default;
};

[[nodiscard]] VideoResolutionDecision decideVideoResolution(const session::StreamProfile& profile,
                                                            const VideoResolutionInputs& inputs);

// What decides whether the captured frames show the desktop's cursor.
struct CursorVisibilityInputs {
  bool hasOffer = false;
  bool offerGrantsControl = false;
  bool macPointerActive = false;                // the desktop's own mouse took the pointer over
  std::optional<bool> orderedCursorPreference;  // the viewer's order to hide the captured cursor
  std::optional<bool> feedbackHidesCursor;      // stream feedback's preference
  std::optional<bool> initialCursorPreference;  // from the answer
};

// True when the captured frames must show the cursor.
[[nodiscard]] bool capturedCursorVisible(const CursorVisibilityInputs& inputs);

// The automatic pointer handoff between the viewer (which draws its own cursor) and a person at the
// desktop's own mouse. Main thread only. The pointer monitor that feeds `macPointerEvent` already
// leaves out synthetic events, the injector's own among them.
class PointerHandoff {
 public:
  enum class Report {
    none,
    // The desktop's mouse took over: report the cursor as visible and send the display list again.
    macPointerTookOver,
    // The viewer took the pointer back: report `capturedCursorVisible` and send the display list again.
    viewerTookBack,
  };

  // Whether the pointer monitors should run: handoff on, the viewer hides the captured cursor, and the
  // session approved and open.
  [[nodiscard]] static bool monitorsWanted(bool automaticHandoff, std::optional<bool> orderedCursorPreference,
                                           bool approvedAndOpen);

  // The monitors were removed: the viewer holds the pointer again. Nothing is reported; that is the
  // caller's business.
  void monitorsRemoved() { macPointerActive_ = false; }

  // A move or press of the desktop's own mouse at `eventUptime`. `viewerHoldsLease`: the session is open,
  // approved, not interrupted, its control channel open, and the viewer holds a live input lease.
  [[nodiscard]] Report macPointerEvent(double eventUptime, bool viewerHoldsLease);

  // The viewer's pointer or button input at `uptime` was applied.
  [[nodiscard]] Report noteViewerPointer(double uptime, bool automaticHandoff,
                                         std::optional<bool> orderedCursorPreference);

  [[nodiscard]] bool macPointerActive() const { return macPointerActive_; }
  [[nodiscard]] double lastViewerPointerTime() const { return lastViewerPointerTime_; }

 private:
  bool macPointerActive_ = false;
  double lastViewerPointerTime_ = 0;
};

}  // namespace varnex::runtime
