#pragma once

#include "platform/input_events.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnex::platform::linux_x11 {

using KeySymbol = std::uint32_t;  // an X keysym

// The X keysym of the key a web key code names, as a US keyboard labels it: the same 81 keys the
// viewer's key table allows (letters, digits, punctuation, editing and arrow keys, modifiers, F1-F12).
[[nodiscard]] std::optional<KeySymbol> keySymbolForWebCode(std::string_view code);

// The keysym that types one Unicode character: Latin-1 characters have their own, every other
// character its Unicode keysym; tab and line breaks are their keys. None for other control characters.
[[nodiscard]] std::optional<KeySymbol> keySymbolForCharacter(char32_t character);

[[nodiscard]] KeySymbol keySymbolForMedia(MediaKey key);

}  // namespace varnex::platform::linux_x11
