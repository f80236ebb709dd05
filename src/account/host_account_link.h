#pragma once

#include "account/account_error.h"
#include "session/trust_records.h"

#include <expected>
#include <functional>
#include <string>

namespace varnex::account {

// The host's side of account connection requests: the request loop, reviews, approvals and trust.
// Main thread only. Created once at launch and never replaced.
class HostAccountLink {
 public:
  virtual ~HostAccountLink() = default;
  [[nodiscard]] virtual bool enabled() const = 0;
  // Turns connection requests on or off; the result comes back through onEnabled.
  virtual void setEnabled(bool enabled) = 0;
  // Ends the current connection, whatever its request.
  virtual void finish() = 0;
  // Reviews or declines the pending request at `index` of the requests the link last reported.
  virtual void review(int index) = 0;
  virtual void decline(int index) = 0;
  // Revokes a stored grant of the signed-in account for this host, ending the current connection when
  // it is that device's; fails (and turns requests off where the grant or the list is at fault) when it
  // cannot. A link that keeps no grants refuses.
  [[nodiscard]] virtual std::expected<void, AccountError> revokeTrust(const session::TrustedDeviceGrant&) {
    return std::unexpected(AccountError::of(AccountErrorKind::rejected));
  }

  std::function<void(bool enabled)> onEnabled;            // requests are now on or off
  std::function<void(const std::string& text)> onStatus;  // a line for the main status label
};

}  // namespace varnex::account
