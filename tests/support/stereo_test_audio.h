#pragma once

#include "runtime/pcm_layout.h"

#include <cstdint>
#include <span>
#include <vector>

namespace varnex::testing_support {

// The device's own format description: 48 kHz stereo signed 16-bit interleaved.
inline runtime::PcmStreamDescription interleavedInt16Format() {
  runtime::PcmStreamDescription format;
  format.sampleRate = 48'000;
  format.formatFlags = runtime::kPcmFlagSignedInteger;
  format.framesPerPacket = 1;
  format.bytesPerFrame = 4;
  format.channelsPerFrame = 2;
  format.bitsPerChannel = 16;
  return format;
}

// 32-bit float, one buffer per channel (what desktop capture commonly delivers).
inline runtime::PcmStreamDescription nonInterleavedFloatFormat() {
  runtime::PcmStreamDescription format;
  format.sampleRate = 48'000;
  format.formatFlags = runtime::kPcmFlagFloat | runtime::kPcmFlagNonInterleaved;
  format.framesPerPacket = 1;
  format.bytesPerFrame = 4;
  format.channelsPerFrame = 2;
  format.bitsPerChannel = 32;
  return format;
}

// Frame number n carries left = n mod 16,000 and right = -(left) - 1, so that the position of every frame
// the device delivers, and a swap of channels, can be read back from the samples.
inline std::int16_t leftOfFrame(std::uint64_t n) { return static_cast<std::int16_t>(n % 16'000); }
inline std::int16_t rightOfFrame(std::uint64_t n) { return static_cast<std::int16_t>(-leftOfFrame(n) - 1); }

// Numbered frames [first, first + count) as interleaved signed 16-bit, ready to append.
struct NumberedFrames {
  NumberedFrames(std::uint64_t first, std::size_t count) : samples(2 * count) {
    for (std::size_t i = 0; i < count; ++i) {
      samples[2 * i] = leftOfFrame(first + i);
      samples[2 * i + 1] = rightOfFrame(first + i);
    }
    buffer = {2, samples.size() * sizeof(std::int16_t), samples.data()};
  }
  NumberedFrames(const NumberedFrames&) = delete;

  [[nodiscard]] std::size_t frames() const { return samples.size() / 2; }
  [[nodiscard]] std::span<const runtime::PcmBuffer> buffers() const { return {&buffer, 1}; }

  std::vector<std::int16_t> samples;
  runtime::PcmBuffer buffer;
  runtime::PcmStreamDescription format = interleavedInt16Format();
};

}  // namespace varnex::testing_support
