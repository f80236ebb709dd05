#pragma once

#include "runtime/listed_display.h"
#include "runtime/live_session.h"
#include "session/clock.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnex::runtime {

// What the controller does when the capture of its current session fails. A session over the USB cable
// keeps its viewer and its virtual display, so its capture is restarted in place on that display, a few
// times and after short waits; when that does not work, and for every other session, the session ends
// with the capture's reason.
//
// A restart is bounded: three waits (300, 600 and 900 ms on the continuous clock) per failure, at most
// three restarts in any 15 s of uptime, and only on the session's own virtual display while it is the
// shared one. At most one recovery runs; a failure meanwhile is folded into it.
//
// The controller makes one and keeps it; it asks the controller (its `Host`, which must outlive it) for
// the state it checks after every wait. The controller cancels a running recovery when its session
// closes. Main thread only.
class WiredCaptureRecovery final {
 public:
  // What the recovery asks the controller.
  class Host {
   public:
    // Whether `session` is still the controller's current session, and `capture` its current capture.
    [[nodiscard]] virtual bool holdsSession(const std::shared_ptr<LiveSession>& session) const = 0;
    [[nodiscard]] virtual bool holdsCapture(const std::shared_ptr<SessionCapture>& capture) const = 0;
    // Whether a display switch is moving the capture to another display now.
    [[nodiscard]] virtual bool switchingDisplay() const = 0;
    [[nodiscard]] virtual bool screenCapturePermitted() const = 0;
    // Whether the user allows extended displays.
    [[nodiscard]] virtual bool allowsExtension() const = 0;
    // The display now shared, and the screen of the session's own virtual display; none when absent.
    [[nodiscard]] virtual std::optional<ListedDisplay> sharedDisplay() const = 0;
    [[nodiscard]] virtual std::optional<ListedDisplay> sessionVirtualScreen() const = 0;
    // Whether the user blocked the display with this identifier from being shared.
    [[nodiscard]] virtual bool displayBlocked(const std::string& identifier) const = 0;
    // The display with `display`'s ID as a fresh listing shows it, or none when it is offline or gone.
    // Answers later on the main thread, or never once the controller is gone.
    virtual void lookUpDisplay(const ListedDisplay& display,
                               std::function<void(std::optional<ListedDisplay>)> done) = 0;
    // The capture runs again on `display`, now the shared display.
    virtual void captureRestored(const ListedDisplay& display) = 0;

   protected:
    virtual ~Host() = default;
  };

  // The waits before each restart, in seconds on the continuous clock.
  static constexpr std::array<double, 3> kDelays{0.3, 0.6, 0.9};
  // At most this many restarts in any window of this many seconds of uptime.
  static constexpr std::size_t kRestartsPerWindow = 3;
  static constexpr double kRestartWindowSeconds = 15;
  // Written to the cable's log when a restart brought the picture back.
  static constexpr char kRestoredText[] = "Restored wired display capture in the existing session.";

  WiredCaptureRecovery(session::Clock& clock, Host& host);
  ~WiredCaptureRecovery();
  WiredCaptureRecovery(const WiredCaptureRecovery&) = delete;
  WiredCaptureRecovery& operator=(const WiredCaptureRecovery&) = delete;

  // `capture`, the capture of `session`, stopped by itself with `reason`, a sentence for the user.
  // Nothing happens unless both are still the controller's and the session is open. A cable session
  // gets its capture restarted (or, while a restart is under way, that restart counts as failed); any
  // other session is closed with `reason` at once.
  void captureDidFail(const std::shared_ptr<LiveSession>& session,
                      const std::shared_ptr<SessionCapture>& capture, const std::string& reason);
  // The session closed: a running recovery ends without closing anything, and the restarts counted so
  // far are forgotten, since they were that session's.
  void cancel();
  // Whether a recovery is under way.
  [[nodiscard]] bool running() const { return job_ != nullptr; }

 private:
  struct Job;

  void sleep(const std::shared_ptr<Job>& job);
  void afterSleep(const std::shared_ptr<Job>& job);
  void afterLookUp(const std::shared_ptr<Job>& job, std::optional<ListedDisplay> fresh);
  // The next wait, or the end when the waits are used up.
  void tryNextDelay(const std::shared_ptr<Job>& job, const char* why);
  // Ends the session with the capture's reason, unless the job was cancelled or the session changed.
  void giveUp(const std::shared_ptr<Job>& job, const char* why);
  void finish(const std::shared_ptr<Job>& job);
  // The session and the capture are still the controller's, and the session is open.
  [[nodiscard]] bool current(const std::shared_ptr<LiveSession>& session,
                             const std::shared_ptr<SessionCapture>& capture) const;
  // Why the session's virtual display may not be captured again now; none when it may.
  [[nodiscard]] const char* unshareable() const;

  session::Clock& clock_;
  Host& host_;
  std::shared_ptr<Job> job_;
  // Uptime of recent restarts, oldest first; kept across the recoveries of one session.
  std::vector<double> restarts_;
};

}  // namespace varnex::runtime
