/*
 * Translates viewer key input into X keysyms. Web key codes go through a fixed lookup table, typed
 * characters are mapped by range checks on their code point, and media keys go through a switch
 * onto XF86 keysyms.
 */
#include "platform/linux/x11_key_table.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <utility>

namespace varnex::platform::linux_x11 {
namespace {

struct WebKey {
  std::string_view code;
  KeySymbol symbol;
};

// Searched linearly with the first match winning, so each code must appear once; letters map to
// lowercase keysyms and digits and punctuation to their unshifted ones.
constexpr std::array kWebKeys{
    WebKey{"KeyA", XK_a},
    WebKey{"KeyB", XK_b},
    WebKey{"KeyC", XK_c},
    WebKey{"KeyD", XK_d},
    WebKey{"KeyE", XK_e},
    WebKey{"KeyF", XK_f},
    WebKey{"KeyG", XK_g},
    WebKey{"KeyH", XK_h},
    WebKey{"KeyI", XK_i},
    WebKey{"KeyJ", XK_j},
    WebKey{"KeyK", XK_k},
    WebKey{"KeyL", XK_l},
    WebKey{"KeyM", XK_m},
    WebKey{"KeyN", XK_n},
    WebKey{"KeyO", XK_o},
    WebKey{"KeyP", XK_p},
    WebKey{"KeyQ", XK_q},
    WebKey{"KeyR", XK_r},
    WebKey{"KeyS", XK_s},
    WebKey{"KeyT", XK_t},
    WebKey{"KeyU", XK_u},
    WebKey{"KeyV", XK_v},
    WebKey{"KeyW", XK_w},
    WebKey{"KeyX", XK_x},
    WebKey{"KeyY", XK_y},
    WebKey{"KeyZ", XK_z},
    WebKey{"Digit0", XK_0},
    WebKey{"Digit1", XK_1},
    WebKey{"Digit2", XK_2},
    WebKey{"Digit3", XK_3},
    WebKey{"Digit4", XK_4},
    WebKey{"Digit5", XK_5},
    WebKey{"Digit6", XK_6},
    WebKey{"Digit7", XK_7},
    WebKey{"Digit8", XK_8},
    WebKey{"Digit9", XK_9},
    WebKey{"Equal", XK_equal},
    WebKey{"Minus", XK_minus},
    WebKey{"BracketLeft", XK_bracketleft},
    WebKey{"BracketRight", XK_bracketright},
    WebKey{"Quote", XK_apostrophe},
    WebKey{"Semicolon", XK_semicolon},
    WebKey{"Backslash", XK_backslash},
    WebKey{"Comma", XK_comma},
    WebKey{"Slash", XK_slash},
    WebKey{"Period", XK_period},
    WebKey{"Backquote", XK_grave},
    WebKey{"Enter", XK_Return},
    WebKey{"Tab", XK_Tab},
    WebKey{"Space", XK_space},
    WebKey{"Backspace", XK_BackSpace},
    WebKey{"Escape", XK_Escape},
    WebKey{"Delete", XK_Delete},
    WebKey{"Home", XK_Home},
    WebKey{"End", XK_End},
    WebKey{"PageUp", XK_Prior},
    WebKey{"PageDown", XK_Next},
    WebKey{"ArrowLeft", XK_Left},
    WebKey{"ArrowRight", XK_Right},
    WebKey{"ArrowUp", XK_Up},
    WebKey{"ArrowDown", XK_Down},
    // The viewer's Meta keys are the keys a PC keyboard labels with its logo: Super on X.
    WebKey{"MetaLeft", XK_Super_L},
    WebKey{"MetaRight", XK_Super_R},
    WebKey{"ShiftLeft", XK_Shift_L},
    WebKey{"ShiftRight", XK_Shift_R},
    WebKey{"AltLeft", XK_Alt_L},
    WebKey{"AltRight", XK_Alt_R},
    WebKey{"ControlLeft", XK_Control_L},
    WebKey{"ControlRight", XK_Control_R},
    WebKey{"F1", XK_F1},
    WebKey{"F2", XK_F2},
    WebKey{"F3", XK_F3},
    WebKey{"F4", XK_F4},
    WebKey{"F5", XK_F5},
    WebKey{"F6", XK_F6},
    WebKey{"F7", XK_F7},
    WebKey{"F8", XK_F8},
    WebKey{"F9", XK_F9},
    WebKey{"F10", XK_F10},
    WebKey{"F11", XK_F11},
    WebKey{"F12", XK_F12},
};

// Unicode keysyms are this base OR-ed with the code point: for example, U+0394 becomes 0x01000394.
constexpr KeySymbol kUnicodeKeySymbolBase = 0x01000000;

}  // namespace

std::optional<KeySymbol> keySymbolForWebCode(std::string_view code) {
  // The projection compares `code` with each entry's code: an exact, case-sensitive match, and an
  // empty or unknown code gives none.
  const auto found = std::ranges::find(kWebKeys, code, &WebKey::code);
  if (found == kWebKeys.end()) return std::nullopt;
  return found->symbol;
}

std::optional<KeySymbol> keySymbolForCharacter(char32_t character) {
  // Tab and line breaks are handled before the control-character check below, which would
  // otherwise reject them.
  if (character == U'\t') return XK_Tab;
  if (character == U'\n' || character == U'\r') return XK_Return;
  // Rejects the remaining C0 controls, DEL (0x7F) and the C1 controls up to 0x9F.
  if (character < 0x20 || (character >= 0x7F && character < 0xA0)) return std::nullopt;
  // Rejects values beyond the Unicode range and lone surrogates, which are not characters.
  if (character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF)) return std::nullopt;
  // For example, 'é' (U+00E9) gives keysym 0xE9.
  if (character < 0x100) return static_cast<KeySymbol>(character);  // Latin-1 keysyms equal the code point
  return kUnicodeKeySymbolBase | static_cast<KeySymbol>(character);
}

KeySymbol keySymbolForMedia(MediaKey key) {
  switch (key) {
    case MediaKey::brightnessDown:
      return XF86XK_MonBrightnessDown;
    case MediaKey::brightnessUp:
      return XF86XK_MonBrightnessUp;
    case MediaKey::previous:
      return XF86XK_AudioPrev;
    case MediaKey::playPause:
      return XF86XK_AudioPlay;
    case MediaKey::next:
      return XF86XK_AudioNext;
    case MediaKey::mute:
      return XF86XK_AudioMute;
    case MediaKey::volumeDown:
      return XF86XK_AudioLowerVolume;
    case MediaKey::volumeUp:
      return XF86XK_AudioRaiseVolume;
  }
  // Reached only for a value outside the eight enumerators, such as one cast from an integer; it
  // falls back to play/pause.
  return XF86XK_AudioPlay;
}

}  // namespace varnex::platform::linux_x11
