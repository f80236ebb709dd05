#pragma once

#include <cstdint>
#include <memory>

// The host-time clock of the desktop audio path: CLOCK_MONOTONIC in nanoseconds, the same clock capture
// stamps its frames and audio with. Injected so that tests step time instead of sleeping.
namespace varnex::runtime {

// 48 kHz throughout: n frames last n / 48,000 s.
inline constexpr std::uint32_t kAudioSampleRate = 48'000;

// The host-time length of `frames` frames (nanoseconds, rounded down; 480 frames are exactly 10 ms).
[[nodiscard]] constexpr std::uint64_t hostTimeForFrames(std::uint64_t frames) {
  return frames * 1'000'000'000 / kAudioSampleRate;
}

class AudioHostClock {
 public:
  virtual ~AudioHostClock() = default;
  // Current host time. Any thread.
  [[nodiscard]] virtual std::uint64_t now() const = 0;
  // Returns once `now()` has reached `deadline` (absolute, so a late wake-up does not push the next one
  // back). Called by the pump thread only.
  virtual void sleepUntil(std::uint64_t deadline) = 0;
};

// The system's CLOCK_MONOTONIC.
[[nodiscard]] std::shared_ptr<AudioHostClock> monotonicAudioClock();

}  // namespace varnex::runtime
