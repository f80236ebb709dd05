/*
 * Walks a PNG's chunk list from the signature, checking each chunk's length against the buffer and
 * its CRC. It reads the IHDR fields and an optional acTL frame count, and returns at the first
 * IDAT without touching pixel data. The CRC table is built at compile time and shared by every
 * call.
 */
#include "session/png_header.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace varnex::session {
namespace {

// Each entry is the CRC of one byte value after eight shift-and-xor rounds: the table form of the
// bitwise CRC-32 that PNG chunks carry.
constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr auto kCrcTable = makeCrcTable();

// Starts from all ones and inverts at the end, with one table lookup per byte.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFU;
  for (const auto byte : bytes) c = kCrcTable[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

// The caller must ensure that `at + 4` does not exceed the span's size.
std::uint32_t bigEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// The PNG standard's legal depths: any depth for grayscale (0), none above 8 for palette (3), and
// 8 or 16 for the colour types with three or more samples.
bool legalDepth(std::uint8_t colorType, std::uint8_t depth) {
  switch (colorType) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

}  // namespace

bool startsWithPngSignature(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= sizeof kPngSignature &&
         std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin());
}

std::optional<PngHeader> readPngHeader(std::span<const std::uint8_t> bytes) {
  if (!startsWithPngSignature(bytes)) return std::nullopt;
  PngHeader header;
  bool sawHeader = false;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so it takes 12 bytes
  // beyond its data.
  std::size_t at = sizeof kPngSignature;
  while (true) {
    // Written as a subtraction so it cannot wrap; `at` never passes the end, because every earlier
    // chunk was checked to fit.
    if (bytes.size() - at < 12) return std::nullopt;
    const std::uint32_t length = bigEndian32(bytes, at);
    // PNG caps a length at 2^31-1. For example, with 100 bytes, `at` = 8 and length 90, 100 - 8 -
    // 12 = 80 < 90, so the chunk is refused.
    if (length > 0x7FFFFFFFU || bytes.size() - at - 12 < length) return std::nullopt;
    const auto typeAndData = bytes.subspan(at + 4, 4 + std::size_t{length});
    // The CRC covers the type and the data but not the length, and it sits right after the data.
    if (crc32(typeAndData) != bigEndian32(bytes, at + 8 + length)) return std::nullopt;
    const auto data = typeAndData.subspan(4);
    char type[4];
    std::memcpy(type, typeAndData.data(), 4);
    const auto is = [&](const char* name) { return std::memcmp(type, name, 4) == 0; };
    if (!sawHeader) {
      // IHDR data is width, height, depth, colour type, compression, filter and interlace; the
      // last three must be 0, 0 and 0 or 1.
      if (!is("IHDR") || length != 13) return std::nullopt;
      header.width = bigEndian32(data, 0);
      header.height = bigEndian32(data, 4);
      const std::uint8_t depth = data[8], colorType = data[9];
      if (header.width == 0 || header.height == 0 || header.width > 0x7FFFFFFFU ||
          header.height > 0x7FFFFFFFU || !legalDepth(colorType, depth) || data[10] != 0 || data[11] != 0 ||
          data[12] > 1)
        return std::nullopt;
      sawHeader = true;
    } else if (is("IHDR") || is("IEND")) {
      return std::nullopt;  // a second header, or an image that ends before any pixel data
    } else if (is("acTL")) {
      if (length != 8) return std::nullopt;
      // The stored count is taken as it stands, and a later acTL replaces it.
      header.frames = bigEndian32(data, 0);
    } else if (is("IDAT")) {
      // Any other chunk type before IDAT is skipped unread.
      return header;
    }
    at += 12 + std::size_t{length};
  }
}

}  // namespace varnex::session
