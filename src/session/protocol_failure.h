#pragma once

#include <string_view>

namespace varnex::session {

// The one error of the session protocol. The cases carry no user text on purpose: a component that
// reports one to the user maps it to its own fixed sentence, so a peer never learns more than that.
enum class ProtocolFailure {
  invalidInvitation,     // a pairing description or another record failed a structural check
  expired,               // an offer past its expiry, or an input lease that ran out or was revoked
  wrongSession,          // another session's record, or an answer that does not match its offer
  staleSequence,         // a sequence number not above the last accepted one, or 2^53 or more
  unsupportedInput,      // an input kind or field the host does not accept
  unavailable,           // not allowed or not possible now
  networkSetupTimedOut,  // the network side of a session could not be set up in time
};

// The case's name, for logs and test output only (never shown to a user or sent to a peer).
[[nodiscard]] std::string_view caseName(ProtocolFailure failure);

}  // namespace varnex::session
