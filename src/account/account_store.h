#pragma once

#include <functional>
#include <optional>
#include <string>

namespace varnex::account {

// The signed-in account as the controller sees it.
struct AccountUser {
  std::string id;     // the account service's user identifier
  std::string email;  // may be empty
};

// The account client the controller owns for its whole life (sign-in, stored session, trusted devices).
// Main thread only. The controller subscribes once, at launch, to the published user.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  [[nodiscard]] virtual std::optional<AccountUser> user() const = 0;
  // Calls `observer` at once with the current user, then after every change of it, until the store
  // is destroyed. Replaces an earlier observer.
  virtual void observeUser(std::function<void(const std::optional<AccountUser>&)> observer) = 0;
};

}  // namespace varnex::account
