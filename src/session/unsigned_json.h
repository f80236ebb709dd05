#pragma once

#include "session/json.h"

#include <cstdint>
#include <optional>

namespace varnex::session {

// Reads a JSON integer as an unsigned 64-bit value, for the sequence and focus counters that peers
// write as unsigned numbers. Negative numbers, fractions and other types are refused. For use with
// JsonReader::required / JsonReader::optional.
[[nodiscard]] inline std::optional<std::uint64_t> readUnsigned64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signedValue = value.get<std::int64_t>();
    if (signedValue >= 0) return static_cast<std::uint64_t>(signedValue);
  }
  return std::nullopt;
}

}  // namespace varnex::session
