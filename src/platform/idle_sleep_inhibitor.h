#pragma once

#include <expected>
#include <memory>
#include <string_view>

namespace varnex::platform {

// Why a power service refused.
enum class PowerFailure {
  serviceUnreachable,  // the login manager or display server could not be reached
  refused,             // it answered with an error
};

// Keeps the system from going to sleep while it is idle, until the hold is destroyed. The displays may
// still sleep, and the user may still suspend on purpose. Main thread only.
class IdleSleepInhibitor {
 public:
  class Hold {
   public:
    virtual ~Hold() = default;  // releases the inhibition
  };

  virtual ~IdleSleepInhibitor() = default;
  // `who` names the program and `why` the reason, as the system lists them to the user.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Hold>, PowerFailure> inhibitIdleSleep(
      std::string_view who, std::string_view why) = 0;
};

}  // namespace varnex::platform
