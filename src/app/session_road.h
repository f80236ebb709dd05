#pragma once

#include "session/protocol_failure.h"

#include <expected>
#include <functional>
#include <string>

namespace varnex::app {

// The live session road: starting a session for the manual invitation, approving the viewer's answer
// up to the first shared frame, and stopping. Main thread only; results arrive later on the main thread.
class SessionRoad {
 public:
  virtual ~SessionRoad() = default;
  using OfferResult = std::expected<std::string, session::ProtocolFailure>;
  using ApprovalResult = std::expected<void, session::ProtocolFailure>;
  // Starts a session for the selected display and answers with its encoded offer.
  virtual void startManualSession(std::function<void(OfferResult)> done) = 0;
  // Applies the viewer's answer and begins sharing.
  virtual void completeApproval(std::string answer, std::function<void(ApprovalResult)> done) = 0;
  [[nodiscard]] virtual bool hasSession() const = 0;
  // Closes the live session, if any, with the given reason.
  virtual void stopSession(const std::string& reason) = 0;
};

}  // namespace varnex::app
