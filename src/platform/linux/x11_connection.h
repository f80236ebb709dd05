#pragma once

#include "platform/platform_error.h"

#include <expected>
#include <memory>
#include <string_view>

typedef struct _XDisplay Display;  // NOLINT: Xlib's own spelling, so this header needs no Xlib include

namespace varnex::platform::linux_x11 {

// One Xlib connection, used by one thread at a time. Xlib's default error handler ends the process on
// any protocol error; every connection opened here reports its errors to its owner instead, who reads
// them after a round trip (`syncAndTakeError`).
class X11Connection {
 public:
  // `name` is an X display name (":1"); empty means $DISPLAY.
  [[nodiscard]] static std::expected<std::unique_ptr<X11Connection>, PlatformError> open(
      std::string_view name);
  // The same, for a server that speaks RandR 1.5 or later (monitors arrived with 1.5);
  // `extensionMissing` otherwise.
  [[nodiscard]] static std::expected<std::unique_ptr<X11Connection>, PlatformError> openWithRandr15(
      std::string_view name);

  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  [[nodiscard]] Display* get() const { return display_; }

  // Waits until the server has handled every request sent so far, then returns the code of the first X
  // error those requests raised since the previous call (0 when none) and forgets it.
  [[nodiscard]] int syncAndTakeError();

  // The errors of a batch of requests: the first one's code, and the serial numbers (Xlib's
  // `NextRequest` before sending) of the first and the last request that raised one.
  struct Errors {
    int firstCode = 0;  // 0 when none
    unsigned long firstSerial = 0;
    unsigned long lastSerial = 0;
  };
  // As syncAndTakeError, telling which requests failed: a batch sent with one round trip can report
  // each of its requests' outcomes.
  [[nodiscard]] Errors syncAndTakeErrors();

 private:
  explicit X11Connection(Display* display) : display_(display) {}
  Display* display_;
};

}  // namespace varnex::platform::linux_x11
