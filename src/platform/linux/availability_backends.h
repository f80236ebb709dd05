#pragma once

#include "platform/display_wake.h"
#include "platform/idle_sleep_inhibitor.h"
#include "platform/login_item.h"
#include "platform/power_source.h"
#include "platform/session_lock.h"

#include <QDBusConnection>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// The Linux services behind the host's availability: the login manager (logind) for the idle-sleep
// inhibitor and the session's lock state, UPower for the power source, the X server for display wake
// and an XDG autostart entry for starting at login. The D-Bus ones take the bus to use, so tests hand
// them a private bus with stand-in services. Main thread only; each D-Bus call waits at most
// kCallTimeoutMs for its answer.
namespace varnex::platform {

inline constexpr int kCallTimeoutMs = 2000;

// logind's Inhibit("idle", who, why, "block"): idle sleep waits while the returned descriptor is open.
class LogindIdleSleepInhibitor final : public IdleSleepInhibitor {
 public:
  explicit LogindIdleSleepInhibitor(QDBusConnection bus) : bus_(std::move(bus)) {}
  std::expected<std::unique_ptr<Hold>, PowerFailure> inhibitIdleSleep(std::string_view who,
                                                                      std::string_view why) override;

 private:
  QDBusConnection bus_;
};

// The LockedHint of the logind session `sessionID` ("auto" asks for the caller's own session).
class LogindSessionLock final : public SessionLock {
 public:
  LogindSessionLock(QDBusConnection bus, std::string sessionID)
      : bus_(std::move(bus)), sessionID_(std::move(sessionID)) {}
  LockState state() override;

  // $XDG_SESSION_ID when set, else "auto".
  [[nodiscard]] static std::string currentSessionID();

 private:
  QDBusConnection bus_;
  std::string sessionID_;
};

// UPower's OnBattery: false means mains power.
class UPowerPowerSource final : public PowerSource {
 public:
  explicit UPowerPowerSource(QDBusConnection bus) : bus_(std::move(bus)) {}
  PowerSupply providingSupply() override;

 private:
  QDBusConnection bus_;
};

// A desktop entry in the user's autostart folder that starts `program`. Registered while the file
// exists and is not hidden; "approval" never applies here.
class XdgAutostartLoginItem final : public LoginItem {
 public:
  static constexpr char kFileName[] = "varnex-host.desktop";

  XdgAutostartLoginItem(std::filesystem::path autostartFolder, std::filesystem::path program)
      : folder_(std::move(autostartFolder)), program_(std::move(program)) {}
  LoginItemStatus status() const override;
  std::expected<void, std::string> registerItem() override;
  std::expected<void, std::string> unregisterItem() override;

  [[nodiscard]] std::filesystem::path entryPath() const { return folder_ / kFileName; }
  // $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
  [[nodiscard]] static std::filesystem::path userAutostartFolder();
  // The entry's text for `program`: its path quoted as the desktop-entry format asks, so that spaces,
  // quotes, "$" and "%" in it reach the program as one argument and are never expanded.
  [[nodiscard]] static std::string entryText(const std::filesystem::path& program);

 private:
  std::filesystem::path folder_;
  std::filesystem::path program_;
};

// Display wake on the X server: resets the screen saver and, where DPMS is enabled, forces the displays on.
[[nodiscard]] std::expected<std::unique_ptr<DisplayWake>, PowerFailure> createX11DisplayWake(
    std::string_view x11Display = {});

}  // namespace varnex::platform
