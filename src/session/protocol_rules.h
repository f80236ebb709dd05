#pragma once

#include <cmath>
#include <cstdint>

// The small numeric rules that every validator of a peer's record applies in the same way.
namespace varnex::session {

// A sequence number is usable only below 2^53, the largest range a JSON number carries exactly.
inline constexpr std::int64_t kSequenceBound = std::int64_t{1} << 53;
// A display or geometry side, in pixels.
inline constexpr std::int64_t kMinPixelSide = 1;
inline constexpr std::int64_t kMaxPixelSide = 8192;

[[nodiscard]] constexpr bool isUsableSequence(std::int64_t sequence) {
  return sequence >= 0 && sequence < kSequenceBound;
}
[[nodiscard]] constexpr bool isValidPixelSide(std::int64_t side) {
  return side >= kMinPixelSide && side <= kMaxPixelSide;
}
// 0 to 1 inclusive; not-a-number fails (every comparison with NaN is false).
[[nodiscard]] constexpr bool isUnitCoordinate(double value) { return value >= 0.0 && value <= 1.0; }
[[nodiscard]] inline bool isFiniteNumber(double value) { return std::isfinite(value); }

}  // namespace varnex::session
