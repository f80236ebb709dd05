#pragma once

#include "session/host_resume_settings.h"

#include <functional>
#include <optional>
#include <string>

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

  // Whether the desktop's login session is locked now: a viewer would see only the lock screen.
  [[nodiscard]] virtual bool locked() const = 0;
  // Wakes sleeping displays when the user allows it, at most once every 5 s; `force` wakes them even when
  // they are not known to sleep.
  virtual void wakeDisplays(bool force) = 0;
  // A session ended: releases its display-wake hold, so the next session may wake the displays at once.
  virtual void endDisplayActivity() = 0;

  // Set by the controller at launch: the settings to store when resuming is turned on, or none when
  // they cannot be made now.
  std::function<std::optional<session::HostResumeSettings>()> resumeSnapshot;
  // Set by the controller: called when the displays go to sleep and when they wake, as the model's
  // display watch reports it (on its events and at each of the model's 5-second ticks).
  std::function<void()> displaysDidSleep;
  std::function<void()> displaysDidWake;
  // Set by the controller: a line for the main status label (said once, such as that the lock state
  // cannot be read).
  std::function<void(const std::string& text)> onNotice;
};

}  // namespace varnex::app
