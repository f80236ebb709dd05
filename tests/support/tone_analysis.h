#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace varnex::testing_support {

// The frequency (Hz, 5 Hz steps from 100 to 3,000) with the most energy in the left channel of
// interleaved stereo at `rate`, by Goertzel over the whole span. Gaps of silence lower every bin
// alike, so they do not move the peak.
inline double dominantFrequency(const std::vector<std::int16_t>& interleaved, double rate = 48'000) {
  double best = 0;
  double bestPower = -1;
  const std::size_t frames = interleaved.size() / 2;
  for (double frequency = 100; frequency <= 3'000; frequency += 5) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double previous = 0;
    double beforePrevious = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      const double current = interleaved[2 * i] + coefficient * previous - beforePrevious;
      beforePrevious = previous;
      previous = current;
    }
    const double power =
        previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    if (power > bestPower) {
      bestPower = power;
      best = frequency;
    }
  }
  return best;
}

// The loudest sample of interleaved audio.
inline int peakLevel(const std::vector<std::int16_t>& interleaved) {
  int peak = 0;
  for (const auto sample : interleaved) peak = std::max(peak, std::abs(int{sample}));
  return peak;
}

}  // namespace varnex::testing_support
