/*
 * Models the on-screen keyboard's modifiers and the space bar's trackpad mode. Modifier presses
 * and releases move names through held, used and latched sets. A key stroke turns the held and
 * latched modifiers, after the Fn layer and caps lock are applied, into the modifier changes
 * around one key tap. Afterwards the host is returned to the modifiers physically held.
 */
#include "viewer/touch_keyboard.h"

#include "session/key_map.h"

#include <algorithm>
#include <array>
#include <utility>

namespace varnex::viewer {
namespace {

constexpr std::string_view kFn = "Fn";

// With Fn selected, a key on the left is sent as the one on the right.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFnLayer{{
    {"Backspace", "Delete"},
    {"ArrowLeft", "Home"},
    {"ArrowRight", "End"},
    {"ArrowUp", "PageUp"},
    {"ArrowDown", "PageDown"},
}};

bool containsAny(const std::set<std::string>& names, std::initializer_list<std::string_view> any) {
  return std::ranges::any_of(any, [&](std::string_view name) { return names.contains(std::string(name)); });
}

}  // namespace

const std::set<std::string>& TouchKeyboardState::modifiers() {
  static const std::set<std::string> names{"MetaLeft", "MetaRight", "ControlLeft", "AltLeft",
                                           "AltRight", "ShiftLeft", "ShiftRight",  "Fn"};
  return names;
}

std::set<std::string> TouchKeyboardState::selected() const {
  std::set<std::string> names = held_;
  names.insert(latched_.begin(), latched_.end());
  return names;
}

// Exclusive or: caps lock with a shift selected reads as lowercase.
bool TouchKeyboardState::uppercase() const {
  return capsLock_ != containsAny(selected(), {"ShiftLeft", "ShiftRight"});
}

std::vector<session::KeyAction> TouchKeyboardState::beginModifier(std::string_view name) {
  const std::string key(name);
  // An unknown name or a second begin for a held key does nothing, and a new hold starts unused.
  if (!modifiers().contains(key) || !held_.insert(key).second) return {};
  used_.erase(key);
  if (name == kFn) return {};
  return {{key, true}};
}

std::vector<session::KeyAction> TouchKeyboardState::endModifier(std::string_view name) {
  const std::string key(name);
  if (held_.erase(key) == 0) return {};
  // A hold used by a key keeps the latch as it is. Otherwise, tap Shift once and it latches; tap
  // it again and the latch clears.
  if (used_.erase(key) == 0 && latched_.erase(key) == 0) latched_.insert(key);
  if (name == kFn) return {};
  return {{key, false}};
}

std::vector<session::KeyAction> TouchKeyboardState::stroke(std::string_view name) {
  std::string key(name);
  // Modifier names must go through begin/endModifier instead.
  if (!session::KeyMap::contains(key) || modifiers().contains(key)) return {};
  std::set<std::string> wanted = selected();
  if (wanted.erase(std::string(kFn)) > 0) {
    for (const auto& [plain, layered] : kFnLayer)
      if (key == plain) key = layered;
  }
  const bool command = containsAny(wanted, {"MetaLeft", "MetaRight", "ControlLeft"});
  // Caps lock inverts shift for letter keys only, and not under Meta or Control: Shift held with
  // caps lock on sends a lowercase letter.
  if (capsLock_ && key.starts_with("Key") && !command) {
    if (containsAny(wanted, {"ShiftLeft", "ShiftRight"})) {
      wanted.erase("ShiftLeft");
      wanted.erase("ShiftRight");
    } else {
      wanted.insert("ShiftLeft");
    }
  }
  // Held modifiers are now used, so releasing them will not latch, and latches are consumed by
  // this one key.
  used_.insert(held_.begin(), held_.end());
  latched_.clear();

  // Held modifiers other than Fn are already down on the host, because beginModifier sent them.
  std::set<std::string> physical = held_;
  physical.erase(std::string(kFn));
  std::vector<std::string> press;
  std::vector<std::string> release;
  // Both sets are sorted, as set_difference needs.
  std::ranges::set_difference(wanted, physical, std::back_inserter(press));
  std::ranges::set_difference(physical, wanted, std::back_inserter(release));

  // Example: caps lock on, ShiftLeft held, "KeyA": ShiftLeft up, KeyA down, KeyA up, ShiftLeft
  // down, so the host ends as it began.
  std::vector<session::KeyAction> actions;
  for (const auto& m : release) actions.push_back({m, false});
  for (const auto& m : press) actions.push_back({m, true});
  actions.push_back({key, true});
  actions.push_back({key, false});
  for (auto m = press.rbegin(); m != press.rend(); ++m) actions.push_back({*m, false});
  for (const auto& m : release) actions.push_back({m, true});
  return actions;
}

bool TouchKeyboardState::toggleCapsLock() {
  capsLock_ = !capsLock_;
  return capsLock_;
}

std::vector<std::string> TouchKeyboardState::pointerModifiers() {
  std::vector<std::string> names;
  // Held modifiers are skipped because the host already has them down.
  for (const auto& name : latched_)
    if (!held_.contains(name) && name != kFn) names.push_back(name);
  used_.insert(held_.begin(), held_.end());
  latched_.clear();
  return names;
}

void TouchKeyboardState::reset(bool preserveCaps) {
  held_.clear();
  latched_.clear();
  used_.clear();
  // Sends nothing; the caller must release anything the host still holds.
  if (!preserveCaps) capsLock_ = false;
}

SpaceTrackpadState::End SpaceTrackpadState::end(bool cancelled) {
  // The previous phase decides the result, and the state is always idle afterwards.
  const Phase before = phase_;
  phase_ = Phase::idle;
  if (cancelled) return End::cancelled;
  switch (before) {
    // End without a begin counts as cancelled.
    case Phase::idle:
      return End::cancelled;
    case Phase::tracking:
      return End::trackpad;
    case Phase::pending:
    case Phase::keyboardOnly:
      return End::space;
  }
  // Reached only for a phase value outside the enum.
  return End::cancelled;
}

}  // namespace varnex::viewer
