#pragma once

#include "platform/platform_error.h"

#include <expected>
#include <memory>
#include <string_view>

namespace varnex::platform {

// Tells its owner that the arrangement of displays may have changed: a monitor added or removed, an
// output connected, a mode or the screen size changed. It owns no thread: the owner waits for its
// descriptor to become readable on its own event loop, then calls `takeChanges`. One owner thread.
class DisplayChangeWatch {
 public:
  virtual ~DisplayChangeWatch() = default;

  // Readable when the display server has sent something. Valid for the watch's lifetime.
  [[nodiscard]] virtual int descriptor() const = 0;

  // Reads everything the server has sent, without blocking, and says whether any of it was a change of
  // the display arrangement. Several changes in one batch give one true. Leaves nothing queued, so the
  // descriptor is the whole story until the next call.
  [[nodiscard]] virtual bool takeChanges() = 0;
};

// `x11Display` names the X display (":1"); empty means $DISPLAY.
[[nodiscard]] std::expected<std::unique_ptr<DisplayChangeWatch>, PlatformError> createDisplayChangeWatch(
    std::string_view x11Display = {});

}  // namespace varnex::platform
