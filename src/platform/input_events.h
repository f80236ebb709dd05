#pragma once

#include "platform/pixel_geometry.h"
#include "platform/platform_error.h"

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace varnex::platform {

// Mouse buttons, numbered as web pointer events number them.
enum class PointerButton { primary = 0, auxiliary = 1, secondary = 2 };

// Keys that drive the desktop's media and the display's brightness.
enum class MediaKey { brightnessDown, brightnessUp, previous, playPause, next, mute, volumeDown, volumeUp };

// Posts synthetic input into the desktop as if it came from a keyboard and a mouse. Keys are named by
// web key codes (`KeyboardEvent.code`: "KeyA", "ShiftLeft"). It remembers what it holds down, so it can
// let go of everything. One owner thread; every call returns once the desktop has taken the events.
// Nothing is posted when a call fails.
class InputEvents {
 public:
  virtual ~InputEvents() = default;

  // Moves the pointer to a pixel of the screen (see pointOnRect for unit coordinates on a display).
  [[nodiscard]] virtual std::expected<void, PlatformError> movePointer(PixelPoint point) = 0;
  // Presses or releases a button where the pointer is. Desktops count double clicks from the timing
  // and place of real presses, so a double click is simply two presses posted as they arrive.
  [[nodiscard]] virtual std::expected<void, PlatformError> button(PointerButton button, bool pressed) = 0;
  // What buttonAt posted: the move and the press or release, each with its own outcome.
  struct ButtonAtResult {
    std::expected<void, PlatformError> moved;
    std::expected<void, PlatformError> button;
  };
  // movePointer(point), then button(which, pressed): a press lands where the viewer pressed. A desktop
  // that can sends both at once and waits once, so the press does not wait for the move's round trip.
  [[nodiscard]] virtual ButtonAtResult buttonAt(PixelPoint point, PointerButton which, bool pressed) {
    auto moved = movePointer(point);
    return {moved, button(which, pressed)};
  }
  // Presses or releases the key at the position the code names; unknown codes fail with unsupportedKey.
  [[nodiscard]] virtual std::expected<void, PlatformError> key(std::string_view code, bool pressed) = 0;
  // Types UTF-8 text as characters, whatever modifiers are held: held modifiers are let go while it types
  // and pressed again after, so text never turns into a shortcut. Tab and line breaks type as their keys;
  // other control characters fail with invalidText.
  [[nodiscard]] virtual std::expected<void, PlatformError> typeText(std::string_view utf8) = 0;
  // Presses `modifiers` (key codes), taps `code`, and releases the modifiers, with only those modifiers
  // in effect: other held modifiers are let go for its duration.
  [[nodiscard]] virtual std::expected<void, PlatformError> shortcut(
      std::string_view code, std::span<const std::string> modifiers) = 0;
  // Scrolls by pixel deltas as a web wheel event gives them (positive y scrolls the content up, towards
  // what lies below). Deltas add up until they amount to whole wheel steps.
  [[nodiscard]] virtual std::expected<void, PlatformError> scroll(double deltaX, double deltaY) = 0;
  // Forgets scroll amounts that did not yet amount to a wheel step (the end of a gesture).
  virtual void endScroll() = 0;
  // Taps a media or brightness key.
  [[nodiscard]] virtual std::expected<void, PlatformError> media(MediaKey key) = 0;
  // Releases every key and button this object holds down and ends a scroll.
  virtual void releaseAll() = 0;
};

[[nodiscard]] std::expected<std::unique_ptr<InputEvents>, PlatformError> createInputEvents(
    std::string_view x11Display = {});

}  // namespace varnex::platform
