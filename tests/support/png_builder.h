#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Builds PNG byte streams with chosen header values, for tests of code that judges a PNG by its header.
namespace varnex::testing_support {

inline std::uint32_t pngCrc(const std::uint8_t* data, std::size_t size) {
  std::uint32_t c = 0xFFFFFFFFU;
  for (std::size_t i = 0; i < size; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFU;
}

inline void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void appendChunk(std::vector<std::uint8_t>& out, std::string_view type,
                        const std::vector<std::uint8_t>& data) {
  appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  appendBigEndian(out, pngCrc(out.data() + start, out.size() - start));
}

struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::size_t totalBytes = 0;  // pads the IDAT chunk to reach exactly this size (0: no padding)
  std::uint32_t frames = 0;    // writes an animation control chunk when non-zero
};

// Signature, IHDR (8-bit RGBA), an optional acTL, one IDAT, IEND.
inline std::vector<std::uint8_t> buildPng(const PngSpec& spec) {
  std::vector<std::uint8_t> out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> header;
  appendBigEndian(header, spec.width);
  appendBigEndian(header, spec.height);
  header.insert(header.end(), {8, 6, 0, 0, 0});
  appendChunk(out, "IHDR", header);
  if (spec.frames != 0) {
    std::vector<std::uint8_t> control;
    appendBigEndian(control, spec.frames);
    appendBigEndian(control, 0);
    appendChunk(out, "acTL", control);
  }
  constexpr std::size_t kFixedTail = 12 + 12;  // the IDAT chunk's frame and the IEND chunk
  std::size_t idat = 2;
  if (spec.totalBytes > out.size() + kFixedTail) idat = spec.totalBytes - out.size() - kFixedTail;
  appendChunk(out, "IDAT", std::vector<std::uint8_t>(idat, 0x78));
  appendChunk(out, "IEND", {});
  return out;
}

}  // namespace varnex::testing_support
