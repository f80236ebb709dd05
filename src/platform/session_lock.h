#pragma once

namespace varnex::platform {

enum class LockState {
  unlocked,
  locked,
  unknown,  // no login session of this process could be found or asked
};

// Whether this process's login session has its screen locked. Main thread only; each call asks anew.
class SessionLock {
 public:
  virtual ~SessionLock() = default;
  [[nodiscard]] virtual LockState state() = 0;
};

}  // namespace varnex::platform
