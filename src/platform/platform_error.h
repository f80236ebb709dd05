#pragma once

#include <string_view>

namespace varnex::platform {

// Why a desktop service could not do what was asked. The runtime maps these onto the errors its callers
// expect (an input action the desktop refuses becomes the protocol's "unavailable", for example).
enum class PlatformError {
  noDisplayServer,   // no X server to connect to (DISPLAY unset or unreachable, or a Wayland-only session)
  extensionMissing,  // the X server lacks an extension this service needs (RandR, XTest, XInput2)
  unsupportedPixelFormat,  // the root window is not 24-bit colour in 32-bit pixels
  displayNotFound,         // no display with that identifier, or its rectangle left the screen
  captureFailed,           // the server refused to hand over the screen contents
  unsupportedKey,          // a key name outside the key table
  invalidText,             // text that is not UTF-8 or holds a control character other than tab and newlines
  eventRefused,            // the server refused an injected event or a keyboard-mapping change
};

[[nodiscard]] std::string_view describe(PlatformError error);

}  // namespace varnex::platform
