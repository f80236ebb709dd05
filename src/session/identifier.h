#pragma once

#include <string>
#include <string_view>

namespace varnex::session {

// True when the text is a UUID in its canonical 8-4-4-4-12 hexadecimal form, in any letter case.
// Records match identifiers as exact text; this only says the text is an identifier at all.
[[nodiscard]] bool isIdentifierText(std::string_view text);

// A new random (version 4) UUID in its canonical form, lower case.
[[nodiscard]] std::string makeLowercaseUUID();

}  // namespace varnex::session
