/*
 * Checks that text has the canonical UUID shape and makes new random version-4 UUIDs from 16
 * random bytes.
 */
#include "session/identifier.h"

#include "session/digest.h"

#include <array>
#include <cstdint>

namespace varnex::session {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool isIdentifierText(std::string_view text) {
  // Example: a 36-character text needs dashes at indices 8, 13, 18 and 23 and a hex digit at every
  // other index, 32 digits in all.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

std::string makeLowercaseUUID() {
  std::array<std::uint8_t, 16> bytes{};
  fillRandomBytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The substr offsets cut 32 hex digits, two per byte, into 8-4-4-4-12 groups.
  const std::string hex = hexLowercase(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

}  // namespace varnex::session
