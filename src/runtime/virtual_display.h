#pragma once

#include <cstdint>

namespace varnex::runtime {

// A virtual display this program made. Main thread only. It stays on the desktop until `invalidate`.
class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  [[nodiscard]] virtual std::uint32_t displayID() const = 0;
  [[nodiscard]] virtual std::int64_t maximumFrameRate() const = 0;
  // Asks for 60 or 120 Hz; false when the display refuses.
  virtual bool setRefreshRate(int hertz) = 0;
  // Removes the display from the desktop.
  virtual void invalidate() = 0;
};

}  // namespace varnex::runtime
