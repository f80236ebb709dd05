#pragma once

#include "session/json.h"

#include <cstdint>
#include <optional>
#include <string_view>

// Where the focused text field and its caret are on the shared display, so that a viewer can raise its
// keyboard and keep the caret in view.
namespace varnex::session {

// A rectangle in fractions of the shared display: `x` and `width` of its width, `y` and `height` of
// its height, from the display's origin in the direction of the frames it was made from.
struct TextFocusRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const TextFocusRect&, const TextFocusRect&) = default;

  // Finite, non-negative origin, positive size, and within the display up to a rounding allowance of
  // one millionth.
  [[nodiscard]] bool isValid() const;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<TextFocusRect> fromJson(const Json& value);
};

// A rectangle in the desktop's global coordinate space, in points, as the accessibility interface and
// the display list report frames. A negative size counts as positive with the origin moved.
struct GlobalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct TextFocusSnapshot {
  enum class State { editable, none, unavailable };

  State state = State::none;
  std::uint64_t focusID = 0;  // changes when another element takes focus; never 0 for an editable focus
  std::optional<TextFocusRect> field;
  std::optional<TextFocusRect> caret;

  friend bool operator==(const TextFocusSnapshot&, const TextFocusSnapshot&) = default;

  // "editable": a focus number, a valid field and, when present, a valid caret. "none" and
  // "unavailable": no rectangles.
  [[nodiscard]] bool isValid() const;

  // One element frame as display fractions, clipped to the display; nullopt when the frame is not finite,
  // has no height, or does not overlap the display with a positive area. A caret narrower than 2 points
  // is widened to 2 so that it still has area. No coordinate flip is made.
  [[nodiscard]] static std::optional<TextFocusRect> normalized(const GlobalRect& frame,
                                                               const GlobalRect& display);

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<TextFocusSnapshot> fromJson(const Json& value);
};

[[nodiscard]] std::string_view rawValue(TextFocusSnapshot::State state);
[[nodiscard]] std::optional<TextFocusSnapshot::State> textFocusState(std::string_view raw);

// The viewer's rule for when its on-screen keyboard is shown (viewer-side; the host never uses it).
struct AutomaticKeyboardState {
  enum class Source {
    hidden,
    layout,     // shown because the viewer's layout asks for it
    textField,  // shown because a text field took focus on the Mac
    manual,     // shown because the user asked for it
  };

  Source source = Source::hidden;

  friend bool operator==(const AutomaticKeyboardState&, const AutomaticKeyboardState&) = default;

  [[nodiscard]] bool isVisible() const { return source != Source::hidden; }
  void setManual(bool visible);
  void updateLayout(bool shows, bool blocked, bool reset);
  void updateFocus(const std::optional<TextFocusSnapshot>& focus, bool follows, bool blocked, bool reset);
};

}  // namespace varnex::session
