#pragma once

namespace varnex::app {

// Whether this process may capture the screen and inject input, and the prompts that ask for it.
// Main thread only; the checks never prompt.
class DesktopPermissions {
 public:
  virtual ~DesktopPermissions() = default;
  [[nodiscard]] virtual bool screenCaptureAllowed() const = 0;
  [[nodiscard]] virtual bool accessibilityTrusted() const = 0;
  virtual void requestScreenCapture() = 0;
  virtual void requestAccessibility() = 0;
};

}  // namespace varnex::app
