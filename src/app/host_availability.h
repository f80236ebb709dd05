#pragma once

namespace varnex::app {

// Login item, resume-on-launch, keep-awake and display wake. Main thread only.
class HostAvailability {
 public:
  virtual ~HostAvailability() = default;
  [[nodiscard]] virtual bool resumeEnabled() const = 0;
  // With true, stores a fresh resume snapshot (when one can be made); with false, removes it.
  virtual void setResumeEnabled(bool enabled) = 0;
  virtual void setDisplaysSleeping(bool sleeping) = 0;
  virtual void setAccepting(bool accepting) = 0;
  virtual void stop() = 0;  // stops its timer and releases its power holds
};

}  // namespace varnex::app
