/*
 * Converts accessibility frames in global points into display-fraction rectangles, checks and
 * (de)serialises focus snapshots, and runs the viewer's keyboard-visibility state. normalized
 * clips a frame to the display and keeps only a TextFocusRect that passes isValid. fromJson checks
 * only structure and the state text, so a parsed snapshot still needs isValid.
 * AutomaticKeyboardState changes only through setManual, updateLayout and updateFocus, which all
 * write the one source field.
 */
#include "session/text_focus.h"

#include "session/unsigned_json.h"

#include <algorithm>
#include <cmath>

namespace varnex::session {
namespace {

// The right and bottom edges may pass 1 by this much: display fractions computed from point frames
// carry rounding errors.
constexpr double kEdgeAllowance = 1.000001;
// A caret of zero or one point still needs an area to be shown.
constexpr double kMinimumFrameWidth = 2;

// Moves the origin to the smaller corner so that width and height end non-negative. Example: x 50
// with width -20 becomes x 30 with width 20.
GlobalRect standardized(GlobalRect rect) {
  if (rect.width < 0) {
    rect.x += rect.width;
    rect.width = -rect.width;
  }
  if (rect.height < 0) {
    rect.y += rect.height;
    rect.height = -rect.height;
  }
  return rect;
}

bool isFinite(const GlobalRect& rect) {
  return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) &&
         std::isfinite(rect.height);
}

}  // namespace

// Width and height must be positive, so a zero-area rectangle is invalid. The right and bottom
// edges may reach 1.000001 but not go beyond it.
bool TextFocusRect::isValid() const {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) && x >= 0 &&
         y >= 0 && width > 0 && height > 0 && x + width <= kEdgeAllowance && y + height <= kEdgeAllowance;
}

Json TextFocusRect::toJson() const { return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}}; }

std::optional<TextFocusRect> TextFocusRect::fromJson(const Json& value) {
  JsonReader r(value);
  auto x = r.requiredDouble("x");
  auto y = r.requiredDouble("y");
  auto width = r.requiredDouble("width");
  auto height = r.requiredDouble("height");
  // All four keys are requested before the single ok() check. No range check is made here; isValid
  // is a separate step.
  if (!r.ok()) return std::nullopt;
  return TextFocusRect{*x, *y, *width, *height};
}

bool TextFocusSnapshot::isValid() const {
  switch (state) {
    case State::editable:
      return focusID != 0 && field && field->isValid() && (!caret || caret->isValid());
    case State::none:
    case State::unavailable:
      return !field && !caret;
  }
  return false;
}

std::optional<TextFocusRect> TextFocusSnapshot::normalized(const GlobalRect& frame,
                                                           const GlobalRect& display) {
  const auto f = standardized(frame);
  const auto b = standardized(display);
  if (!isFinite(f) || !isFinite(b)) return std::nullopt;
  // A zero frame width is accepted for a caret, but a zero height is not, and the display must
  // have positive size on both axes.
  if (!(f.width >= 0 && f.height > 0 && b.width > 0 && b.height > 0)) return std::nullopt;

  // Example: caret {100, 200, 0, 20} on display {0, 0, 1000, 500} widens to 2 points and clips to
  // left 100, top 200, right 102, bottom 220. That yields {0.1, 0.4, 0.002, 0.04}.
  const GlobalRect widened{f.x, f.y, std::max(f.width, kMinimumFrameWidth), f.height};
  const double left = std::max(widened.x, b.x);
  const double top = std::max(widened.y, b.y);
  const double right = std::min(widened.x + widened.width, b.x + b.width);
  const double bottom = std::min(widened.y + widened.height, b.y + b.height);
  const double width = right - left;
  const double height = bottom - top;
  // A frame that only touches the display's edge has no area on it.
  if (!(width > 0 && height > 0)) return std::nullopt;

  const TextFocusRect rect{(left - b.x) / b.width, (top - b.y) / b.height, width / b.width,
                           height / b.height};
  // The clipped result must pass the same check that a received rectangle must pass.
  if (!rect.isValid()) return std::nullopt;
  return rect;
}

Json TextFocusSnapshot::toJson() const {
  Json out{{"state", rawValue(state)}, {"focusID", focusID}};
  if (field) out["field"] = field->toJson();
  if (caret) out["caret"] = caret->toJson();
  return out;
}

std::optional<TextFocusSnapshot> TextFocusSnapshot::fromJson(const Json& value) {
  JsonReader r(value);
  // The state text is checked against its three values only after the reader succeeds; an unknown
  // state gives nullopt.
  auto stateText = r.requiredString("state");
  auto focusID = r.required("focusID", readUnsigned64);
  auto field = r.optional("field", TextFocusRect::fromJson);
  auto caret = r.optional("caret", TextFocusRect::fromJson);
  if (!r.ok()) return std::nullopt;
  const auto state = textFocusState(*stateText);
  if (!state) return std::nullopt;
  return TextFocusSnapshot{*state, *focusID, field, caret};
}

std::string_view rawValue(TextFocusSnapshot::State state) {
  switch (state) {
    case TextFocusSnapshot::State::editable:
      return "editable";
    case TextFocusSnapshot::State::none:
      return "none";
    case TextFocusSnapshot::State::unavailable:
      return "unavailable";
  }
  return "";
}

// Matches exactly and case-sensitively the texts that rawValue writes.
std::optional<TextFocusSnapshot::State> textFocusState(std::string_view raw) {
  if (raw == "editable") return TextFocusSnapshot::State::editable;
  if (raw == "none") return TextFocusSnapshot::State::none;
  if (raw == "unavailable") return TextFocusSnapshot::State::unavailable;
  return std::nullopt;
}

// Turning the keyboard off manually sets hidden, which also drops a layout or text-field source.
void AutomaticKeyboardState::setManual(bool visible) { source = visible ? Source::manual : Source::hidden; }

void AutomaticKeyboardState::updateLayout(bool shows, bool blocked, bool reset) {
  // A reset hides the keyboard even when the user raised it manually. Without a reset, a manual
  // source is never overridden here.
  if (reset) {
    source = Source::hidden;
    return;
  }
  if (source == Source::manual) return;
  // Also ends a keyboard that a text field raised: the layout decides now.
  source = shows && !blocked ? Source::layout : Source::hidden;
}

void AutomaticKeyboardState::updateFocus(const std::optional<TextFocusSnapshot>& focus, bool follows,
                                         bool blocked, bool reset) {
  if (reset) {
    source = Source::hidden;
    return;
  }
  if (source == Source::manual) return;
  // Checks run in the order reset, manual, blocked, follows. Blocked hides any non-manual
  // keyboard, including one the layout shows.
  if (blocked) {
    source = Source::hidden;
    return;
  }
  // When focus is not followed, only a keyboard raised by a text field is withdrawn; a layout
  // keyboard stays.
  if (!follows) {
    if (source == Source::textField) source = Source::hidden;
    return;
  }
  // A missing snapshot leaves the source unchanged, and so does an unavailable state below.
  if (!focus) return;
  // Editable focus raises the keyboard only from hidden, so a layout source stays layout. A none
  // state ends only a keyboard that a text field raised.
  if (focus->state == TextFocusSnapshot::State::editable && source == Source::hidden) {
    source = Source::textField;
  } else if (focus->state == TextFocusSnapshot::State::none && source == Source::textField) {
    source = Source::hidden;
  }
}

}  // namespace varnex::session
