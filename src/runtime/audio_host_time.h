#pragma once

#include "session/clock.h"

#include <cstdint>

// The host time of the desktop audio path: uptime (CLOCK_MONOTONIC) in nanoseconds, the clock capture
// stamps its frames and audio with.
namespace varnex::runtime {

// 48 kHz throughout: n frames last n / 48,000 s.
inline constexpr std::uint32_t kAudioSampleRate = 48'000;

// The host-time length of `frames` frames (nanoseconds, rounded down; 480 frames are exactly 10 ms).
[[nodiscard]] constexpr std::uint64_t hostTimeForFrames(std::uint64_t frames) {
  return frames * 1'000'000'000 / kAudioSampleRate;
}

// The current host time. Any thread.
[[nodiscard]] inline std::uint64_t hostTimeNow(const session::Clock& clock) {
  return static_cast<std::uint64_t>(clock.nanoseconds(session::ClockKind::uptime));
}

}  // namespace varnex::runtime
