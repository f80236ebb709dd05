#pragma once

#include <expected>
#include <string>

namespace varnex::platform {

enum class LoginItemStatus {
  notRegistered,
  enabled,
  requiresApproval,  // registered, waiting for the user to allow it in the system's settings
};

// Starting the program when the user logs in. Main thread only.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  [[nodiscard]] virtual LoginItemStatus status() const = 0;
  // Each fails with a short description of what went wrong (for the log, never shown as is).
  [[nodiscard]] virtual std::expected<void, std::string> registerItem() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> unregisterItem() = 0;
};

}  // namespace varnex::platform
