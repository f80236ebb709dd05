#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace varnex::viewer {

// Text from bytes read as UTF-8, where every ill-formed sequence (each maximal part of one that could
// begin a character, as Unicode recommends) becomes U+FFFD. Used for stored JSON text that must come
// back as text whatever the bytes were.
[[nodiscard]] std::string repairedUtf8String(std::span<const std::uint8_t> bytes);

// The same for the bytes from `start` up to `end`; a missing start gives the empty text.
[[nodiscard]] std::string repairedUtf8String(const std::uint8_t* start, const std::uint8_t* end);

}  // namespace varnex::viewer
