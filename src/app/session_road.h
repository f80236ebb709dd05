#pragma once

#include "app/live_session.h"
#include "session/protocol_failure.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace varnex::app {

// The live-session road: making a session (its input injector and peer connection) and carrying the
// viewer's answer up to the first shared frame. Main thread only; results arrive later on the main thread.
class SessionRoad {
 public:
  virtual ~SessionRoad() = default;
  // A new session, not closed and without callbacks, with an input injector for the configured
  // display; null when this build cannot make sessions.
  [[nodiscard]] virtual std::shared_ptr<LiveSession> makeSession(
      const SessionConfiguration& configuration) = 0;

  using ApprovalResult = std::expected<void, session::ProtocolFailure>;
  // Applies the viewer's answer and begins sharing.
  virtual void completeApproval(std::string answer, std::function<void(ApprovalResult)> done) = 0;
};

}  // namespace varnex::app
