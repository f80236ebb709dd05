#pragma once

#include "app/host_availability.h"
#include "platform/display_sleep_watch.h"
#include "platform/display_wake.h"
#include "platform/idle_sleep_inhibitor.h"
#include "platform/login_item.h"
#include "platform/power_source.h"
#include "platform/session_lock.h"
#include "session/clock.h"

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>

#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varnex::app {

// The desktop services the availability model drives. Any may be missing where this computer lacks the
// service; the model then behaves as when the service refuses.
struct AvailabilityServices {
  std::unique_ptr<platform::PowerSource> power;
  std::unique_ptr<platform::IdleSleepInhibitor> inhibitor;
  std::unique_ptr<platform::DisplayWake> displayWake;
  // Reports the displays' sleep and wake; checked again at every tick, since their power level has no event.
  std::unique_ptr<platform::DisplaySleepWatch> displaySleep;
  std::unique_ptr<platform::SessionLock> lock;
  std::unique_ptr<platform::LoginItem> loginItem;
  // The machine's tunnel (Tailscale) addresses now; empty when there are none.
  std::function<std::set<std::string>()> tunnelAddresses;
};

// Keeps the computer reachable while its owner is away: start at login, resume on launch, keep-awake on
// mains power while requests are accepted, display wake for approved viewers, and the lock check the
// approval roads use. Re-evaluates the power source and checks the displays' sleep every 5 s on the
// clock's uptime. Created once by
// the controller and kept for the life of the process. Main thread only.
class HostAvailabilityModel final : public HostAvailability {
 public:
  static constexpr char kAwakeKey[] = "varnex.host.keepAwakeOnPower";
  static constexpr char kWakeDisplayKey[] = "varnex.host.wakeDisplayOnConnection";
  static constexpr double kPowerInterval = 5.0;
  static constexpr double kDisplayWakeSpacing = 5.0;
  static constexpr std::size_t kMaxResumeRecordBytes = 8191;  // larger stored records are ignored
  static constexpr char kInhibitorWho[] = "Varnex Host";
  static constexpr char kInhibitorWhy[] = "Varnex is accepting approved remote connections";

  // Texts of `powerStatus`.
  static constexpr char kNormalSleep[] = "Normal sleep settings apply.";
  static constexpr char kOnBattery[] = "On battery or backup power: normal sleep settings apply.";
  static constexpr char kKeepingAwake[] =
      "Keeping this computer awake on external power. Its display can still sleep.";
  static constexpr char kKeepAwakeFailed[] =
      "The system could not keep this computer available. Check power settings.";
  // Texts of `message`.
  static constexpr char kResumeOn[] =
      "On launch, requests resume for this account and the displays allowed in Host settings. File "
      "receiving stays off.";
  static constexpr char kResumeNeedsAccount[] =
      "Sign in and select an available display before enabling automatic availability.";
  static constexpr char kLoginNeedsApproval[] = "Allow Varnex Host in the startup applications to finish setup.";
  static constexpr char kLoginOn[] = "Varnex Host will open after you log in to this computer.";
  static constexpr char kLoginOff[] = "Login startup is off.";
  static constexpr char kLoginFailed[] =
      "The system could not change login startup. Check startup applications in Settings.";
  static constexpr char kWakeFailed[] = "The system could not wake the display for this session.";
  // Said once, on the main status line, when this session's lock state cannot be read.
  static constexpr char kLockUnknown[] =
      "This session's screen lock cannot be read, so approvals are not held back by a lock.";

  HostAvailabilityModel(std::shared_ptr<QSettings> settings, std::shared_ptr<session::Clock> clock,
                        AvailabilityServices services);
  ~HostAvailabilityModel() override;

  // --- what the controller drives
  bool resumeEnabled() const override { return resumeEnabled_; }
  void setResumeEnabled(bool enabled) override;
  void setDisplaysSleeping(bool sleeping) override { displaysSleeping_ = sleeping; }
  void setAccepting(bool accepting) override;
  void stop() override;
  std::optional<session::HostResumeSettings> loadResumeSettings() const override;
  bool locked() const override;
  void wakeDisplays(bool force) override;
  void endDisplayActivity() override;

  // --- published state, shown by the availability window
  [[nodiscard]] bool loginEnabled() const { return loginEnabled_; }
  [[nodiscard]] bool loginNeedsApproval() const { return loginNeedsApproval_; }
  [[nodiscard]] bool keepAwake() const { return keepAwake_; }
  [[nodiscard]] bool wakeDisplay() const { return wakeDisplay_; }
  [[nodiscard]] const std::string& powerStatus() const { return powerStatus_; }
  [[nodiscard]] const std::string& message() const { return message_; }

  void setLoginEnabled(bool enabled);
  void refreshLogin();
  void setKeepAwake(bool enabled);
  void setWakeDisplay(bool enabled);
  void updatePower();
  // The tunnel scan of the window's "Check" button: whether this computer has a tunnel address now.
  [[nodiscard]] bool tunnelConnected() const;

  // --- for tests and the window
  [[nodiscard]] bool accepting() const { return accepting_; }
  [[nodiscard]] bool holdsKeepAwake() const { return keepAwakeHold_ != nullptr; }
  [[nodiscard]] bool holdsDisplayActivity() const { return displayActivity_; }
  [[nodiscard]] bool displaysSleeping() const { return displaysSleeping_; }
  [[nodiscard]] bool timerRunning() const { return timer_ != nullptr; }

  // Calls `changed` after each change of a published value while `context` lives.
  void observe(QObject* context, std::function<void()> changed);

 private:
  void schedulePower();
  void releaseKeepAwake();
  void publish();
  template <class T>
  void set(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    publish();
  }

  std::shared_ptr<QSettings> settings_;
  std::shared_ptr<session::Clock> clock_;
  AvailabilityServices services_;

  bool loginEnabled_ = false;
  bool loginNeedsApproval_ = false;
  bool resumeEnabled_ = false;
  bool keepAwake_ = false;
  bool wakeDisplay_ = false;
  std::string powerStatus_ = kNormalSleep;
  std::string message_;

  bool accepting_ = false;
  bool displaysSleeping_ = false;
  bool displayActivity_ = false;
  double lastDisplayWake_ = -std::numeric_limits<double>::infinity();
  mutable bool lockNoticeGiven_ = false;
  std::unique_ptr<platform::IdleSleepInhibitor::Hold> keepAwakeHold_;
  std::unique_ptr<session::Clock::Timer> timer_;
  std::vector<std::pair<QPointer<QObject>, std::function<void()>>> observers_;
};

}  // namespace varnex::app
