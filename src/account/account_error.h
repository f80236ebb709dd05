#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The error of every account operation, with the text the account screen shows for it.
namespace varnex::account {

enum class AccountErrorKind {
  rateLimited,         // the service asked us to wait `seconds`
  unconfigured,        // this build has no account service
  rejected,            // the service or a check refused the request
  storage,             // the secret store failed
  serviceUnavailable,  // the service failed (5xx)
  hostOnline,          // a host that is online cannot be removed
  emailSendingLimit,   // the service's e-mail limit is reached
  damagedTrustList,    // a stored trusted-device list cannot be read; `item` names it
  damagedIdentity,     // a stored signing identity cannot be read; `item` names it
  network,             // the transfer failed; `detail` is the network library's own description
  malformedReply,      // the service's reply is not the record it should be
  cancelled,           // the operation was cancelled (sign-out during a token refresh)
};

struct AccountError {
  AccountErrorKind kind = AccountErrorKind::rejected;
  std::int64_t seconds = 0;       // rateLimited only
  std::string item;               // damagedTrustList and damagedIdentity: the stored item's name
  std::string detail;             // network only: what the network library said
  bool transientNetwork = false;  // network only: a time-out, an unknown or unreachable host, a lost link

  static AccountError of(AccountErrorKind kind) {
    AccountError error;
    error.kind = kind;
    return error;
  }
  static AccountError rateLimitedFor(std::int64_t seconds) {
    AccountError error = of(AccountErrorKind::rateLimited);
    error.seconds = seconds;
    return error;
  }

  // Equal when the kind and, for rateLimited, the seconds are equal.
  friend bool operator==(const AccountError& a, const AccountError& b) {
    return a.kind == b.kind && (a.kind != AccountErrorKind::rateLimited || a.seconds == b.seconds) &&
           a.item == b.item;
  }

  [[nodiscard]] std::string userText() const;
};

// Whether a failed pass is worth repeating later: rate limits, the service's own failures and the
// e-mail limit, and network failures of the kinds that pass by themselves.
[[nodiscard]] bool isTransient(const AccountError& error);

// The error for a failed HTTP response. Pure: `now` is wall-clock seconds since 1970, `retryAfter` the
// text of the response's Retry-After header when it has one.
[[nodiscard]] AccountError failureFor(int status, std::string_view body,
                                      std::optional<std::string_view> retryAfter, double now);

}  // namespace varnex::account
