#pragma once

#include "runtime/host_file_sender.h"
#include "session/adaptive_desktop_size.h"
#include "session/ice_records.h"
#include "session/input_message.h"
#include "session/mac_control.h"
#include "session/stream_profile.h"
#include "session/stream_resolution.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnex::runtime {

// What a live session reports to its owner, and the few questions it asks the owner. Every method has a
// do-nothing default, so an owner overrides only what it needs. All calls arrive on the main thread.
//
// The session holds its observer weakly (`std::weak_ptr`): once the owner drops the observer the reports
// simply stop, so an observer never has to outlive the session or detach itself. The answers of the
// questions are then the defaults below.
class PeerSessionObserver {
 public:
  // A sentence for the user: invitation ready, connected, interrupted, the reason of the close...
  virtual void onStatus(const std::string& /*text*/) {}
  // Once, after the closing status; the session stays closed.
  virtual void onClose() {}
  // Every input action the session accepted from the viewer, after the desktop received it.
  virtual void onInput(const session::InputAction& /*action*/) {}
  // A local candidate for the viewer, once the candidate routing releases it.
  virtual void onCandidate(const session::SignalCandidate& /*candidate*/) {}
  // The viewer asks to switch to the display with this identifier.
  virtual void onDisplayRequest(const std::string& /*displayID*/) {}
  // The viewer asks for a virtual display of this size. Called only while `takesAdaptiveDisplayRequests`.
  virtual void onAdaptiveDisplayRequest(const session::AdaptiveDesktopSize& /*size*/) {}
  // The viewer's shared folder (its local mount and its name), or none when it stopped sharing.
  virtual void onWorkspace(const std::optional<std::filesystem::path>& /*url*/,
                           const std::optional<std::string>& /*name*/) {}
  // The viewer shared a folder whose name could mislead or break a path; nothing is served.
  virtual void onWorkspaceRefused() {}
  // A change of the transfer towards the viewer.
  virtual void onFileTransfer(const HostFileTransferState& /*state*/) {}
  // A new streamed video size. When the observer is installed while a size is applied, it hears that
  // size at once.
  virtual void onVideoResolution(const session::StreamResolution& /*resolution*/) {}
  // Whether the captured frames must now show the cursor.
  virtual void onCapturedCursorPreference(bool /*visible*/) {}
  // The reading size ended: the capture sends its kept frame again.
  virtual void onRestoreReadingFrame() {}
  // The statistics loop chose a new stream profile.
  virtual void onStreamProfile(const session::StreamProfile& /*profile*/) {}
  // An element of the media pipeline failed; `message` names it and says why (for the log, not a
  // sentence for the user). The session goes on: what it still carries is up to the owner.
  virtual void onPipelineError(const std::string& /*message*/) {}

  // Questions. The defaults answer as a desktop with nothing to offer would.
  [[nodiscard]] virtual std::vector<session::RunningMacApplication> workspaceApplications() { return {}; }
  [[nodiscard]] virtual std::optional<std::string> workspaceDockDisplay() { return std::nullopt; }
  // Whether the owner makes virtual displays fitted to the viewer at all in this session; without it the
  // viewer is told none can be made, and its requests are refused.
  [[nodiscard]] virtual bool takesAdaptiveDisplayRequests() { return false; }
  // Whether an extended display could be made now; none when this session offers no extended display,
  // so that the display list leaves the key out.
  [[nodiscard]] virtual std::optional<bool> extendedDisplayAvailable() { return std::nullopt; }
  [[nodiscard]] virtual std::uint64_t capturedFrameCount() { return 0; }

 protected:
  virtual ~PeerSessionObserver() = default;
};

}  // namespace varnex::runtime
