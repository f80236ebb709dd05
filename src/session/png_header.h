#pragma once

#include <cstdint>
#include <optional>
#include <span>

// Reads what a PNG says about itself without decoding any pixel data, so that clipboard images can be
// judged on their header before anything expensive or risky runs over them.
namespace varnex::session {

inline constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames = 1;  // from an animation control chunk; 1 for a still image
};

[[nodiscard]] bool startsWithPngSignature(std::span<const std::uint8_t> bytes);

// The header of a structurally sound PNG: the signature, an IHDR chunk first with legal values, every
// chunk up to the first IDAT whole and with a correct CRC, and an IDAT present. nullopt otherwise.
[[nodiscard]] std::optional<PngHeader> readPngHeader(std::span<const std::uint8_t> bytes);

}  // namespace varnex::session
