#pragma once

#include "account/account_error.h"
#include "session/protocol_failure.h"
#include "session/signed_signal.h"

#include <string_view>
#include <variant>

// Why a step of the account link failed. The request loop sorts these into its three outcomes (the
// connection ends and the loop goes on, a retry after a pause, or requests turn off).
namespace varnex::account {

// The desktop's session is locked: a viewer would see only the lock screen.
struct DesktopLocked {
  friend bool operator==(const DesktopLocked&, const DesktopLocked&) = default;
};
inline constexpr std::string_view kDesktopLockedText =
    "This computer is locked. Unlock it on the computer, then reconnect from your device.";

// The connection a step was started for is no longer the current one.
struct LinkCancelled {
  friend bool operator==(const LinkCancelled&, const LinkCancelled&) = default;
};

using LinkFailure = std::variant<AccountError, session::ProtocolFailure, DesktopLocked, LinkCancelled>;

// An envelope that did not open. Whatever check refused it (the cryptography's parsers included), the
// sender's message is unusable, which the loop treats like every other protocol fault of a viewer.
[[nodiscard]] inline LinkFailure openFailure(const session::SignalOpenError&) {
  return session::ProtocolFailure::invalidInvitation;
}

}  // namespace varnex::account
