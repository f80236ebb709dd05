#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnex::session {

// Web key names (the KeyboardEvent.code names of physical key positions: "KeyA", "Digit1",
// "ArrowLeft") to the macOS virtual key codes of the same US (ANSI) key positions. Names compare
// exactly, case-sensitive. Only these keys can be pressed remotely; other text travels as typed text.
//
// The codes are the viewer protocol's key vocabulary: input acceptance asks for membership, and an
// injector maps the names (or these codes) to its own platform's keys.
class KeyMap {
 public:
  using Entry = std::pair<std::string_view, std::uint16_t>;

  // The 81 pairs, in the protocol's order.
  static constexpr std::array<Entry, 81> kEntries{{
      {"KeyA", 0x00},        {"KeyS", 0x01},         {"KeyD", 0x02},       {"KeyF", 0x03},
      {"KeyH", 0x04},        {"KeyG", 0x05},         {"KeyZ", 0x06},       {"KeyX", 0x07},
      {"KeyC", 0x08},        {"KeyV", 0x09},         {"KeyB", 0x0B},       {"KeyQ", 0x0C},
      {"KeyW", 0x0D},        {"KeyE", 0x0E},         {"KeyR", 0x0F},       {"KeyY", 0x10},
      {"KeyT", 0x11},        {"Digit1", 0x12},       {"Digit2", 0x13},     {"Digit3", 0x14},
      {"Digit4", 0x15},      {"Digit6", 0x16},       {"Digit5", 0x17},     {"Equal", 0x18},
      {"Digit9", 0x19},      {"Digit7", 0x1A},       {"Minus", 0x1B},      {"Digit8", 0x1C},
      {"Digit0", 0x1D},      {"BracketRight", 0x1E}, {"KeyO", 0x1F},       {"KeyU", 0x20},
      {"BracketLeft", 0x21}, {"KeyI", 0x22},         {"KeyP", 0x23},       {"Enter", 0x24},
      {"KeyL", 0x25},        {"KeyJ", 0x26},         {"Quote", 0x27},      {"KeyK", 0x28},
      {"Semicolon", 0x29},   {"Backslash", 0x2A},    {"Comma", 0x2B},      {"Slash", 0x2C},
      {"KeyN", 0x2D},        {"KeyM", 0x2E},         {"Period", 0x2F},     {"Tab", 0x30},
      {"Space", 0x31},       {"Backquote", 0x32},    {"Backspace", 0x33},  {"Escape", 0x35},
      {"MetaRight", 0x36},   {"MetaLeft", 0x37},     {"ShiftLeft", 0x38},  {"AltLeft", 0x3A},
      {"ControlLeft", 0x3B}, {"ShiftRight", 0x3C},   {"AltRight", 0x3D},   {"ControlRight", 0x3E},
      {"Delete", 0x75},      {"Home", 0x73},         {"End", 0x77},        {"PageUp", 0x74},
      {"PageDown", 0x79},    {"ArrowLeft", 0x7B},    {"ArrowRight", 0x7C}, {"ArrowDown", 0x7D},
      {"ArrowUp", 0x7E},     {"F1", 0x7A},           {"F2", 0x78},         {"F3", 0x63},
      {"F4", 0x76},          {"F5", 0x60},           {"F6", 0x61},         {"F7", 0x62},
      {"F8", 0x64},          {"F9", 0x65},           {"F10", 0x6D},        {"F11", 0x67},
      {"F12", 0x6F},
  }};

  KeyMap() = delete;

  // Built once on first use from kEntries and shared; safe when threads touch it first together.
  [[nodiscard]] static const std::map<std::string, std::uint16_t, std::less<>>& table();
  [[nodiscard]] static bool contains(std::string_view name) { return virtualKeyCode(name).has_value(); }
  [[nodiscard]] static std::optional<std::uint16_t> virtualKeyCode(std::string_view name);
};

}  // namespace varnex::session
