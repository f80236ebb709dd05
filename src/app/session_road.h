#pragma once

#include "app/live_session.h"
#include "session/mac_control.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnex::app {

// What the live sessions need of the desktop: making a session (its input injector and peer
// connection), the microphone player, and the desktop's answers to the session's questions about
// applications and the panel. Main thread only.
class SessionRoad {
 public:
  virtual ~SessionRoad() = default;
  // A new session, not closed and without callbacks, with an input injector for the configured
  // display; null when this build cannot make sessions.
  [[nodiscard]] virtual std::shared_ptr<LiveSession> makeSession(
      const SessionConfiguration& configuration) = 0;
  // A player of the viewer's microphone on the output device `deviceUID` (none: the default), or on a
  // device applications record from; null when none can start.
  [[nodiscard]] virtual std::unique_ptr<MicrophoneOutput> makeMicrophoneOutput(
      const std::optional<std::string>& deviceUID, bool forApplications) = 0;
  // The display that shows the desktop's dock or panel, for a session sharing `displayID`.
  [[nodiscard]] virtual std::uint32_t displayShowsDock(std::uint32_t displayID) = 0;
  // The running applications on the displays of `identifiers` (display ID to display identifier).
  [[nodiscard]] virtual std::vector<session::RunningMacApplication> runningApplications(
      const std::map<std::uint32_t, std::string>& identifiers) = 0;
};

}  // namespace varnex::app
