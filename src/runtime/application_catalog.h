#pragma once

#include "platform/display_server.h"
#include "platform/window_list.h"
#include "session/mac_control.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::runtime {

// Where installed applications are described: the XDG data directories, most important first.
struct XdgDataDirectories {
  std::string home;                          // $XDG_DATA_HOME, else ~/.local/share
  std::vector<std::string> system;           // $XDG_DATA_DIRS, else /usr/local/share and /usr/share
  std::string locale;                        // the message locale that picks localised names ($LC_ALL...)
  std::vector<std::string> currentDesktops;  // $XDG_CURRENT_DESKTOP, for OnlyShowIn and NotShowIn

  [[nodiscard]] static XdgDataDirectories fromEnvironment();
};

// A program to start and how: what a desktop entry's Exec line stands for. Never a shell command.
struct LaunchCommand {
  std::string program;  // a path to an executable file
  std::vector<std::string> arguments;
  std::string workingDirectory;  // empty: inherit
  friend bool operator==(const LaunchCommand&, const LaunchCommand&) = default;
};

// The desktop's installed applications (from its desktop entries) and its running ones (from the window
// manager's lists). The identifier of an application is its desktop-file id ("org.gnome.Calculator")
// when that is a valid bundle identifier; other ids get a derived one ("desktop.firefox-esr"), and a
// window that no entry describes is named after its WM_CLASS ("window.XTerm").
//
// Main thread only. The scan runs once per session; launches and activations run at the viewer's
// request and report late failures through their completion, on the main thread, at most once.
class ApplicationCatalog {
 public:
  static constexpr std::size_t kMaxApplications = 256;
  // The listed applications' JSON, 2 bytes each added, keeps a capabilities reply within its limit.
  static constexpr std::size_t kMaxApplicationBytes = 48'000;
  static constexpr std::size_t kMaxRunningApplications = 96;
  static constexpr std::int32_t kMinWindowWidth = 48;
  static constexpr std::int32_t kMinWindowHeight = 32;

  using Completion = std::function<void(session::MacControlIssue)>;
  // Starts the program detached from this process; false when it could not be started.
  using Launcher = std::function<bool(const LaunchCommand&)>;

  // Reads the desktop entries of every data directory. Never fails: unreadable folders and files, and
  // entries that are hidden, not for this desktop or not startable without a shell, are skipped.
  [[nodiscard]] static ApplicationCatalog scan(const XdgDataDirectories& directories);

  // Sorted by name; valid, unique identifiers; at most 256 and within the byte budget.
  [[nodiscard]] const std::vector<session::MacApplication>& applications() const { return applications_; }
  // The desktop file a listed application comes from.
  [[nodiscard]] std::optional<std::string> pathOf(std::string_view identifier) const;

  // Starts the listed application. applicationUnavailable when it is not listed or its desktop file no
  // longer describes it under the same identifier; a start that fails reports applicationUnavailable
  // through `completion`, later.
  [[nodiscard]] std::expected<void, session::MacControlIssue> launch(std::string_view identifier,
                                                                     Completion completion) const;
  // Brings a running application's frontmost window forward. applicationUnavailable when no window of
  // another process carries that identifier; a window manager that refuses reports
  // applicationActivationFailed through `completion`, later.
  [[nodiscard]] std::expected<void, session::MacControlIssue> activate(platform::WindowList& windows,
                                                                       std::string_view identifier,
                                                                       Completion completion) const;

  // The application a window belongs to; none when the window names no application.
  [[nodiscard]] std::optional<session::MacApplication> applicationOf(
      const platform::DesktopWindow& window) const;

  // The applications with task-bar windows, other than this process, by name (at most 96), each with
  // the identifier (from `displayIDs`, by display number) of the display holding most of its frontmost
  // shown window.
  [[nodiscard]] std::vector<session::RunningMacApplication> runningApplications(
      platform::WindowList& windows, const std::vector<platform::DisplayInfo>& displays,
      const std::map<std::uint32_t, std::string>& displayIDs) const;
  // The application of the focused window; this program's own windows count.
  [[nodiscard]] std::optional<session::MacApplication> frontmostApplication(
      platform::WindowList& windows) const;

  // Replaces how programs are started (tests).
  void setLauncher(Launcher launcher) { launcher_ = std::move(launcher); }

 private:
  struct Entry {
    session::MacApplication application;
    std::string path;
    std::string desktopID;  // without ".desktop"
    std::string startupWMClass;
  };

  [[nodiscard]] const Entry* entryForWindow(const platform::DesktopWindow& window) const;

  XdgDataDirectories directories_;
  std::vector<session::MacApplication> applications_;
  std::map<std::string, std::string, std::less<>> paths_;  // listed identifier → desktop file
  std::vector<Entry> known_;  // every startable entry, listed or beyond the caps, to name windows
  Launcher launcher_;
};

// The bundle identifier a desktop-file id (without ".desktop") stands for: the id itself when it is a
// valid bundle identifier, else "desktop." and the id with every other character than letters, digits
// and "-" made "-". None when even that is not valid (too long).
[[nodiscard]] std::optional<std::string> bundleIdentifierForDesktopID(std::string_view desktopID);

// The bundle identifier of a window that no desktop entry describes: "window." and its WM_CLASS made
// valid the same way.
[[nodiscard]] std::optional<std::string> bundleIdentifierForWindowClass(std::string_view className);

}  // namespace varnex::runtime
