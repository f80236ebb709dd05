/*
 * Names each ProtocolFailure case as text for logs and test output.
 */
#include "session/protocol_failure.h"

namespace varnex::session {

std::string_view caseName(ProtocolFailure failure) {
  switch (failure) {
    case ProtocolFailure::invalidInvitation: return "invalidInvitation";
    case ProtocolFailure::expired: return "expired";
    case ProtocolFailure::wrongSession: return "wrongSession";
    case ProtocolFailure::staleSequence: return "staleSequence";
    case ProtocolFailure::unsupportedInput: return "unsupportedInput";
    case ProtocolFailure::unavailable: return "unavailable";
    case ProtocolFailure::networkSetupTimedOut: return "networkSetupTimedOut";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

}  // namespace varnex::session
