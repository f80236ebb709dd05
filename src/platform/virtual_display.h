#pragma once

#include "platform/platform_error.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

namespace varnex::platform {

// Why a virtual display was not made. The numbers are the error codes the host reports.
enum class VirtualDisplayError {
  unsupported = 1,  // this desktop cannot make virtual displays, or the size is outside the limits
  notCreated = 2,   // the X server refused to make the display
};

// The user text of each error.
[[nodiscard]] std::string_view describe(VirtualDisplayError error);

// Limits of a virtual display's size, in pixels: each side 320 to 1920, at most two million pixels.
inline constexpr std::int64_t kVirtualDisplayMinSide = 320;
inline constexpr std::int64_t kVirtualDisplayMaxSide = 1920;
inline constexpr std::int64_t kVirtualDisplayMaxArea = 2'000'000;

// Whether a width x height fits those limits. The sides are tested first, so the product is only formed
// for sides that cannot overflow it.
[[nodiscard]] constexpr bool isValidVirtualDisplaySize(std::int64_t width, std::int64_t height) {
  return width >= kVirtualDisplayMinSide && width <= kVirtualDisplayMaxSide &&
         height >= kVirtualDisplayMinSide && height <= kVirtualDisplayMaxSide &&
         width * height <= kVirtualDisplayMaxArea;
}

struct VirtualDisplayMode {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hertz = 0;
  friend bool operator==(const VirtualDisplayMode&, const VirtualDisplayMode&) = default;
};

// The modes a virtual display of width x height offers, in order: its own size at 60 Hz; the larger
// standard sizes (3840x2000, 3200x1800, 2560x1440, 1920x1080, turned for a portrait size) at 60 Hz,
// except one equal to its own; and, when `highRefresh`, its own size at 120 Hz last.
[[nodiscard]] std::vector<VirtualDisplayMode> virtualDisplayModes(std::int32_t width, std::int32_t height,
                                                                  bool highRefresh);

// A virtual display this program made: a display of the desktop with no monitor behind it, listed like
// the others (its `displayID` is the `DisplayInfo::number` of the display list). It stays on the desktop
// until `invalidate` or destruction, and also goes when the program ends on a termination signal.
// Main thread only.
class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  // The display's number in the display list; 0 after `invalidate`.
  [[nodiscard]] virtual std::uint32_t displayID() const = 0;
  // 120 when the display was made with a 120 Hz mode, else 60.
  [[nodiscard]] virtual int maximumFrameRate() const = 0;
  // Shows the display's own size at 60 Hz, or 120 Hz when it was made with that mode. True when the
  // display now shows that mode; any other rate, or a call from another thread, is refused.
  [[nodiscard]] virtual bool setRefreshRate(int hertz) = 0;
  // The display's own size at 60 Hz.
  [[nodiscard]] bool configureNativeMode() { return setRefreshRate(60); }
  // Removes the display from the desktop at once. Idempotent.
  virtual void invalidate() = 0;
};

// Makes virtual displays. Main thread only: the thread that created the factory.
class VirtualDisplayFactory {
 public:
  virtual ~VirtualDisplayFactory() = default;
  // Whether this desktop can make a virtual display now: an output that takes new modes with a free
  // CRTC, or room to grow the screen for a monitor without an output. Asked afresh at each call.
  [[nodiscard]] virtual bool supported() = 0;
  // A new display of width x height pixels beside the others, showing its own size at 60 Hz.
  // `unsupported` for a size outside the limits, another thread or an unsupported desktop; `notCreated`
  // when the server refused, leaving nothing behind.
  [[nodiscard]] virtual std::expected<std::unique_ptr<VirtualDisplay>, VirtualDisplayError> create(
      std::int32_t width, std::int32_t height, bool highRefresh) = 0;
};

// The desktop's virtual displays. `x11Display` names the X display; empty means $DISPLAY.
[[nodiscard]] std::expected<std::unique_ptr<VirtualDisplayFactory>, PlatformError>
createVirtualDisplayFactory(std::string_view x11Display = {});

}  // namespace varnex::platform
