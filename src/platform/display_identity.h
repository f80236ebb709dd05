#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnex::platform {

// A name-based (version 5, SHA-1) UUID in lower case, in this program's own namespace: the same bytes
// always give the same identifier, so a display keeps its identifier across restarts.
[[nodiscard]] std::string nameBasedDisplayUuid(std::span<const std::uint8_t> name);
[[nodiscard]] std::string nameBasedDisplayUuid(std::string_view name);

// The product name from an EDID's display-name descriptor (tag 0xFC), trimmed; none when the EDID is
// shorter than its base block, has no such descriptor or the name is empty.
[[nodiscard]] std::optional<std::string> edidProductName(std::span<const std::uint8_t> edid);

}  // namespace varnex::platform
