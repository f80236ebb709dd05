#pragma once

#include "session/input_message.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::viewer {

// Turns a hardware keyboard's events (USB HID keyboard usages with the modifiers active at that moment)
// into the key actions a viewer sends, pressing and releasing modifiers so the host sees exactly the
// wanted ones around each key, and Option+Tab as the host's Command+Tab application switcher.
class HardwareKeyboardState {
 public:
  static constexpr int kTabUsage = 43;
  static constexpr int kFirstModifierUsage = 224;  // ControlLeft
  static constexpr int kLastModifierUsage = 231;   // MetaRight

  // The key name of a HID keyboard usage (page 7), when the key map knows it.
  [[nodiscard]] static std::optional<std::string> codeName(int usage);

  // The actions for one event; nullopt for a key that is neither named nor a modifier. `modifiers` are
  // the key names of the modifiers active now. A right-hand modifier counts as its key: "ShiftRight"
  // shifts as "ShiftLeft" does, rather than being dropped.
  [[nodiscard]] std::optional<std::vector<session::KeyAction>> process(
      int usage, bool down, const std::set<std::string>& modifiers);
  void reset();

  [[nodiscard]] const std::set<std::string>& heldKeys() const { return heldKeys_; }
  [[nodiscard]] const std::set<std::string>& heldModifiers() const { return heldModifiers_; }
  [[nodiscard]] bool appSwitchTabDown() const { return appSwitchTabDown_; }

  friend bool operator==(const HardwareKeyboardState&, const HardwareKeyboardState&) = default;

 private:
  [[nodiscard]] std::vector<session::KeyAction> appSwitch(const std::set<std::string>& wanted);

  std::set<std::string> heldKeys_;       // non-modifier keys pressed and not yet released
  std::set<std::string> heldModifiers_;  // modifiers pressed and not yet released
  bool appSwitchTabDown_ = false;        // a Tab press became the switcher; its release is ignored
};

}  // namespace varnex::viewer
