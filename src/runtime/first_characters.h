#pragma once

#include <cstddef>
#include <string>

namespace varnex::runtime {

// The first `limit` user-perceived characters (grapheme clusters) of UTF-8 text; the text itself when it
// has no more than that.
[[nodiscard]] std::string firstCharacters(const std::string& text, std::size_t limit);

}  // namespace varnex::runtime
