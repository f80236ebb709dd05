#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::session {

// Standard base64 (RFC 4648 section 4) with padding and no line breaks.
[[nodiscard]] std::string base64Encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64Encode(std::string_view bytes);

// Strict decoding: the standard alphabet only, length a multiple of four, padding only at the end,
// unused bits of the last group zero, no white space. Anything else gives nullopt.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace varnex::session
