/*
 * Gives the system clock's current time as fractional seconds since its epoch.
 */
#include "account/account_time.h"

#include <chrono>

namespace varnex::account {

double systemWallTime() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace varnex::account
