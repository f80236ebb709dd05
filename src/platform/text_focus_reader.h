#pragma once

#include "platform/pixel_geometry.h"
#include "session/text_focus.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace varnex::platform {

// Reads where the focused text field and its caret are, through the desktop's accessibility service.
// Called on the main thread; a read may take time and answers later, on the main thread.
class TextFocusReader {
 public:
  using Done = std::function<void(session::TextFocusSnapshot)>;
  virtual ~TextFocusReader() = default;

  // Whether this reader can see focused text fields at all.
  [[nodiscard]] virtual bool tracksFocus() const = 0;
  // One read of the process's focused element against the display's rectangle. `done` is called once,
  // later, unless the reader is destroyed first. The snapshot's focusID grows each time another
  // element is focused.
  virtual void read(std::int64_t processID, const PixelRect& display, Done done) = 0;
  // Forgets the element of the last editable result, so the next one counts as newly focused.
  virtual void forgetPrevious() = 0;
};

// The reader of a desktop without an accessibility service to ask: no text field is ever focused.
class NoTextFocusReader final : public TextFocusReader {
 public:
  [[nodiscard]] bool tracksFocus() const override { return false; }
  void read(std::int64_t processID, const PixelRect& display, Done done) override;
  void forgetPrevious() override {}
};

// The reader this desktop allows: the AT-SPI2 reader when the session bus hands out an accessibility bus
// that takes a connection, else NoTextFocusReader (the viewer is told text focus is not tracked).
//
// Main thread, once, while the program starts: asking for the accessibility bus may start it, which
// blocks for at most kAccessibilityBusTimeoutMs.
inline constexpr int kAccessibilityBusTimeoutMs = 2000;
[[nodiscard]] std::unique_ptr<TextFocusReader> makeTextFocusReader();

}  // namespace varnex::platform
