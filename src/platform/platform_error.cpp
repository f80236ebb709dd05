/*
 * Turns each PlatformError into a short English sentence for display. The string view points at a
 * string literal, so it stays valid for the program's whole run.
 */
#include "platform/platform_error.h"

namespace varnex::platform {

std::string_view describe(PlatformError error) {
  switch (error) {
    case PlatformError::noDisplayServer:
      return "No X display is available.";
    case PlatformError::extensionMissing:
      return "The X server lacks an extension that screen sharing needs.";
    case PlatformError::unsupportedPixelFormat:
      return "The screen's pixel format is not supported.";
    case PlatformError::displayNotFound:
      return "The display is not available.";
    case PlatformError::captureFailed:
      return "The screen could not be captured.";
    case PlatformError::unsupportedKey:
      return "The key is not supported.";
    case PlatformError::invalidText:
      return "The text cannot be typed.";
    case PlatformError::eventRefused:
      return "The desktop refused the input event.";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Unknown desktop error.";
}

}  // namespace varnex::platform
