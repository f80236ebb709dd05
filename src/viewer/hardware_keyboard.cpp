/*
 * Turns hardware key events into host key actions. Each event's modifier set is folded onto
 * left-hand names and compared with the modifiers already sent down; the difference is released or
 * pressed before the key itself. Held keys and held modifiers persist between events, so a release
 * only sends an up for what a press sent down. An Option+Tab press is sent as a complete
 * Command+Tab tap, and the rest of that Tab press, up to its release, is swallowed.
 */
#include "viewer/hardware_keyboard.h"

#include "session/key_map.h"

#include <array>
#include <utility>

namespace varnex::viewer {
namespace {

// Named HID usages that the letter, digit and function-key ranges in codeName do not cover;
// codeName searches it linearly.
constexpr std::array<std::pair<int, std::string_view>, 33> kNamedUsages{{
    {40, "Enter"},        {41, "Escape"},        {42, "Backspace"},   {43, "Tab"},
    {44, "Space"},        {45, "Minus"},         {46, "Equal"},       {47, "BracketLeft"},
    {48, "BracketRight"}, {49, "Backslash"},     {51, "Semicolon"},   {52, "Quote"},
    {53, "Backquote"},    {54, "Comma"},         {55, "Period"},      {56, "Slash"},
    {74, "Home"},         {75, "PageUp"},        {76, "Delete"},      {77, "End"},
    {78, "PageDown"},     {79, "ArrowRight"},    {80, "ArrowLeft"},   {81, "ArrowDown"},
    {82, "ArrowUp"},      {224, "ControlLeft"},  {225, "ShiftLeft"},  {226, "AltLeft"},
    {227, "MetaLeft"},    {228, "ControlRight"}, {229, "ShiftRight"}, {230, "AltRight"},
    {231, "MetaRight"},
}};

// The modifiers the host is kept in step with, each right-hand name standing for the same key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kWantedModifier{{
    {"MetaLeft", "MetaLeft"},
    {"ControlLeft", "ControlLeft"},
    {"AltLeft", "AltLeft"},
    {"ShiftLeft", "ShiftLeft"},
    {"MetaRight", "MetaLeft"},
    {"ControlRight", "ControlLeft"},
    {"AltRight", "AltLeft"},
    {"ShiftRight", "ShiftLeft"},
}};

// Maps active names onto left-hand ones, so {"ShiftRight", "ControlLeft"} gives {"ControlLeft",
// "ShiftLeft"}; names absent from the table, such as "Fn", are dropped.
std::set<std::string> wantedModifiers(const std::set<std::string>& active) {
  std::set<std::string> wanted;
  for (const auto& [given, key] : kWantedModifier)
    if (active.contains(std::string(given))) wanted.emplace(key);
  return wanted;
}

session::KeyAction down(std::string_view code) { return {std::string(code), true}; }
session::KeyAction up(std::string_view code) { return {std::string(code), false}; }

}  // namespace

std::optional<std::string> HardwareKeyboardState::codeName(int usage) {
  std::string name;
  // Contiguous ranges computed by offset: 4 gives "KeyA", 30 gives "Digit1", 38 gives "Digit9", 39
  // gives "Digit0", 58 gives "F1".
  if (usage >= 4 && usage <= 29) {
    name = "Key";
    name += static_cast<char>('A' + (usage - 4));
  } else if (usage >= 30 && usage <= 38) {
    name = "Digit" + std::to_string(usage - 29);
  } else if (usage == 39) {
    name = "Digit0";
  } else if (usage >= 58 && usage <= 69) {
    name = "F" + std::to_string(usage - 57);
  } else {
    for (const auto& [number, known] : kNamedUsages)
      if (number == usage) name = known;
  }
  // A name the key map lacks is treated as unknown, even when a range or the table produced it.
  if (name.empty() || !session::KeyMap::contains(name)) return std::nullopt;
  return name;
}

std::optional<std::vector<session::KeyAction>> HardwareKeyboardState::process(
    int usage, bool isDown, const std::set<std::string>& modifiers) {
  const bool modifierUsage = usage >= kFirstModifierUsage && usage <= kLastModifierUsage;
  const auto name = codeName(usage);
  // Modifier usages continue without a name, because only the modifier set they carry is used;
  // name is dereferenced below only when modifierUsage is false.
  if (!modifierUsage && !name) return std::nullopt;
  const auto wanted = wantedModifiers(modifiers);

  if (usage == kTabUsage) {
    // Every event for the Tab press that became the switcher, including repeats, yields no
    // actions, and its release clears the flag.
    if (appSwitchTabDown_) {
      if (!isDown) appSwitchTabDown_ = false;
      return std::vector<session::KeyAction>{};
    }
    const bool optionAlone =
        wanted == std::set<std::string>{"AltLeft"} || wanted == std::set<std::string>{"AltLeft", "ShiftLeft"};
    // Only a fresh Tab press with Option, or Option and Shift, and nothing else becomes the
    // switcher.
    if (isDown && !heldKeys_.contains("Tab") && optionAlone) return appSwitch(wanted);
  }

  std::vector<session::KeyAction> actions;
  // An up is sent only for a key recorded as held, so a stray release sends no key up, though
  // modifier changes still apply.
  if (!modifierUsage && !isDown && heldKeys_.erase(*name) > 0) actions.push_back(up(*name));
  for (const auto& held : heldModifiers_)
    if (!wanted.contains(held)) actions.push_back(up(held));
  // On a release, no longer wanted modifiers are dropped but no new ones are pressed.
  if (!isDown) {
    std::erase_if(heldModifiers_, [&](const std::string& held) { return !wanted.contains(held); });
    return actions;
  }
  for (const auto& modifier : wanted)
    if (!heldModifiers_.contains(modifier)) actions.push_back(down(modifier));
  // After a press, the host's modifiers equal wanted exactly.
  heldModifiers_ = wanted;
  if (modifierUsage) return actions;
  heldKeys_.insert(*name);
  actions.push_back(down(*name));
  return actions;
}

// With Option held on the host: AltLeft up, MetaLeft down, Tab down, Tab up, MetaLeft up, AltLeft
// down. Shift wraps the Tab only when it is not already down, and heldModifiers_ is left as it
// was.
std::vector<session::KeyAction> HardwareKeyboardState::appSwitch(const std::set<std::string>& wanted) {
  appSwitchTabDown_ = true;
  const bool optionHeld = heldModifiers_.contains("AltLeft");
  std::vector<session::KeyAction> actions;
  if (optionHeld) actions.push_back(up("AltLeft"));
  actions.push_back(down("MetaLeft"));
  if (wanted.contains("ShiftLeft") && !heldModifiers_.contains("ShiftLeft")) {
    actions.insert(actions.end(), {down("ShiftLeft"), down("Tab"), up("Tab"), up("ShiftLeft")});
  } else {
    actions.insert(actions.end(), {down("Tab"), up("Tab")});
  }
  actions.push_back(up("MetaLeft"));
  if (optionHeld) actions.push_back(down("AltLeft"));
  return actions;
}

// Forgets all held state without sending any releases to the host.
void HardwareKeyboardState::reset() { *this = HardwareKeyboardState{}; }

}  // namespace varnex::viewer
