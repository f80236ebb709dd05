#pragma once

#include "platform/pixel_geometry.h"
#include "platform/platform_error.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::platform {

// One top-level application window as the window manager publishes it (EWMH on X11).
struct DesktopWindow {
  std::uint64_t id = 0;        // the X window
  std::int64_t processID = 0;  // the owning process (_NET_WM_PID); 0 when the window does not say
  std::string instanceName;    // WM_CLASS: the instance part ("gnome-terminal-server")
  std::string className;       // WM_CLASS: the class part ("Gnome-terminal")
  std::string applicationID;   // the toolkit's application identifier (_GTK_APPLICATION_ID), or empty
  PixelRect bounds;            // the window's own rectangle on the X screen, frame left out
  bool viewable = false;       // shown now: mapped, not minimised, on the current workspace
  bool regular = false;        // a normal or dialog window that task bars list (not a panel, dock,
                               // desktop, menu or splash, and not marked to skip the task bar)
  friend bool operator==(const DesktopWindow&, const DesktopWindow&) = default;
};

// The desktop's application windows as the window manager reports them. One owner thread (the main
// thread in the program). Without a window manager that publishes its lists, there are no windows.
class WindowList {
 public:
  virtual ~WindowList() = default;

  // The managed windows, frontmost first where the window manager publishes its stacking order.
  [[nodiscard]] virtual std::expected<std::vector<DesktopWindow>, PlatformError> windows() = 0;
  // The window that has the keyboard focus as the window manager reports it; 0 when none.
  [[nodiscard]] virtual std::expected<std::uint64_t, PlatformError> activeWindow() = 0;
  // Asks the window manager to bring the window forward and focus it. Fails with eventRefused when the
  // window is gone.
  [[nodiscard]] virtual std::expected<void, PlatformError> activate(std::uint64_t window) = 0;
  // The part of the screen that panels leave free on the current workspace; none when the window
  // manager does not say.
  [[nodiscard]] virtual std::expected<std::optional<PixelRect>, PlatformError> workArea() = 0;
};

[[nodiscard]] std::expected<std::unique_ptr<WindowList>, PlatformError> createWindowList(
    std::string_view x11Display = {});

}  // namespace varnex::platform
