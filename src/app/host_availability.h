#pragma once

#include "session/host_resume_settings.h"

#include <functional>
#include <optional>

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
  // The stored resume settings, or none.
  [[nodiscard]] virtual std::optional<session::HostResumeSettings> loadResumeSettings() const = 0;

  // Set by the controller at launch: the settings to store when resuming is turned on, or none when
  // they cannot be made now.
  std::function<std::optional<session::HostResumeSettings>()> resumeSnapshot;
};

}  // namespace varnex::app
