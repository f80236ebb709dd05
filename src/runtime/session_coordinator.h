#pragma once

#include "runtime/listed_display.h"
#include "runtime/live_session.h"
#include "runtime/virtual_display.h"
#include "session/clock.h"
#include "session/stream_profile.h"
#include "session/stream_resolution.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace varnex::runtime {

// Runs the capture of one shared session once the approval handed it over: the session's reports steer
// the capture (cursor, streamed size, reading frame), the frame rate stays under the session's ceiling
// and moves the session's virtual display between 60 and 120 Hz, a first-frame watchdog restarts a
// capture that never delivered once, and a capture that fails is reported to the controller.
//
// The controller makes one when sharing begins and drops it when the session closes; the session's and
// the capture's reports hold it weakly. It holds the session and the capture weakly too, and asks the
// controller (its `Host`, which must outlive it) whether they are still the ones it shares. Main thread
// only.
class SessionCoordinator final : public std::enable_shared_from_this<SessionCoordinator> {
 public:
  // What the coordinator asks the controller.
  class Host {
   public:
    // Whether `session` is still the controller's current session, and `capture` its current capture.
    [[nodiscard]] virtual bool holdsSession(const std::shared_ptr<LiveSession>& session) const = 0;
    [[nodiscard]] virtual bool holdsCapture(const std::shared_ptr<SessionCapture>& capture) const = 0;
    // Whether `displayID` is still the selected display, with no switch to another one under way.
    [[nodiscard]] virtual bool showsDisplay(std::uint32_t displayID) const = 0;
    // Whether the displays are being listed again or rearranged.
    [[nodiscard]] virtual bool displaysChanging() const = 0;
    // The display with `display`'s ID as a fresh listing shows it, or none when it is offline or gone.
    // Answers later on the main thread, or never once the controller is gone.
    virtual void lookUpDisplay(const ListedDisplay& display,
                               std::function<void(std::optional<ListedDisplay>)> done) = 0;
    // The session's capture stopped by itself with `reason`, a sentence for the user.
    virtual void captureFailed(const std::shared_ptr<LiveSession>& session,
                               const std::shared_ptr<SessionCapture>& capture, const std::string& reason) = 0;

   protected:
    virtual ~Host() = default;
  };

  // The reason a session ends with when its capture never delivers a frame and cannot be restarted.
  static constexpr char kPreviewFailureText[] =
      "The computer could not start the desktop preview. Try connecting again.";
  // How long the first-frame watchdog waits, and after how long a start counts as too slow to restart.
  static constexpr double kFirstFrameSeconds = 5;
  static constexpr double kSlowStartSeconds = 12;

  // What sharing starts with.
  struct Sharing {
    ListedDisplay fresh;    // the display as just listed: the capture runs on it
    ListedDisplay display;  // the display the approval shares: the watchdog follows it
    double startTime = 0;   // uptime, taken just before the capture was made
    // The session's own virtual display when it is the shared one: its maximum is the frame-rate
    // ceiling and its refresh rate follows the frame rate. Absent: the display's refresh rate caps it.
    std::shared_ptr<VirtualDisplay> virtualDisplay;
  };

  [[nodiscard]] static std::shared_ptr<SessionCoordinator> make(std::shared_ptr<LiveSession> session,
                                                                std::shared_ptr<SessionCapture> capture,
                                                                session::Clock& timers, Host& host);
  SessionCoordinator(const SessionCoordinator&) = delete;
  SessionCoordinator& operator=(const SessionCoordinator&) = delete;

  // Connects the session's reports to the capture, sets the frame-rate ceiling, configures and starts
  // the capture. False when the capture does not start. A session that closed meanwhile has its
  // capture stopped again at once.
  [[nodiscard]] bool startCapture(const Sharing& sharing);
  // Arms the first-frame watchdog, unless the session closed meanwhile.
  void watchFirstFrame();
  // The controller moved the capture to `display` (the session's own virtual display when
  // `virtualDisplay` is set): the watchdog, the frame-rate ceiling and the refresh coupling follow it.
  void displaySwitched(const ListedDisplay& display, std::shared_ptr<VirtualDisplay> virtualDisplay);

 private:
  struct Passkey {};

 public:
  SessionCoordinator(Passkey, std::shared_ptr<LiveSession> session, std::shared_ptr<SessionCapture> capture,
                     session::Clock& timers, Host& host);

 private:
  void connectReports();
  // Both are still the controller's current ones.
  [[nodiscard]] bool sharing(const std::shared_ptr<LiveSession>& session,
                             const std::shared_ptr<SessionCapture>& capture) const {
    return session && capture && host_.holdsSession(session) && host_.holdsCapture(capture);
  }
  void checkFirstFrame();
  void restartCapture(std::optional<ListedDisplay> fresh);
  void captureDidFail(const std::string& reason);
  void streamProfileChanged(const session::StreamProfile& profile);
  void applyFrameRate(const session::StreamProfile& profile);
  // The rate on the virtual display's refresh rate (60 or 120 Hz); a refusal caps the session at 60.
  [[nodiscard]] std::int64_t coupleRefreshRate(std::int64_t rate);

  std::weak_ptr<LiveSession> session_;
  std::weak_ptr<SessionCapture> capture_;
  session::Clock& timers_;
  Host& host_;
  std::weak_ptr<VirtualDisplay> virtualDisplay_;
  ListedDisplay display_;
  double startTime_ = 0;
  session::StreamResolution resolution_;
  std::unique_ptr<session::Clock::Timer> watchdog_;
};

}  // namespace varnex::runtime
