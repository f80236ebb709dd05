#pragma once

#include "runtime/pcm_layout.h"

#include <array>
#include <cstdint>
#include <span>

// The desktop audio device's ring of captured audio waiting to go to the viewer: 160 ms of 48 kHz stereo
// signed 16-bit frames in a fixed array, drained in 10 ms chunks once 30 ms is buffered. Not thread-safe:
// the device holds its lock around every call. Nothing here allocates.
namespace varnex::runtime {

class DesktopAudioRing {
 public:
  static constexpr std::uint64_t kCapacityFrames = 7'680;  // 160 ms
  static constexpr std::uint64_t kChunkFrames = 480;       // one pump step, 10 ms
  static constexpr std::uint64_t kPrimingFrames = 1'440;   // 30 ms before a drained ring delivers again
  // Also the backlog an overflow keeps ahead of the new audio.
  static constexpr std::uint64_t kOverflowKeepFrames = 1'440;
  static constexpr std::uint64_t kChunkSamples = kChunkFrames * 2;

  // Writes checked frames captured at `hostTime` (0 when unknown), with the current host time `now`:
  // implausible times are replaced by "just captured", a jump of more than 40 ms from where the ring's
  // audio ends restarts the ring, and an overflow drops the oldest frames.
  void write(const StereoPcmView& pcm, std::uint64_t hostTime, std::uint64_t now);

  // One pump step's take. Copies 480 frames into `chunk` and returns true when the ring is primed and
  // holds at least 480 frames, or holds at least 1,440; `chunkHostTime` is then the chunk's first frame's
  // host time. Fewer than 480 frames unprime the ring and take nothing.
  [[nodiscard]] bool takeChunk(std::span<std::int16_t, kChunkSamples> chunk, std::uint64_t& chunkHostTime);

  // Recording stopped: nothing unread, unprimed. Positions and times stay.
  void reset();
  // The device was invalidated: `reset` and zeros over the whole ring.
  void clear();

  [[nodiscard]] std::uint64_t readPosition() const { return read_; }
  [[nodiscard]] std::uint64_t count() const { return count_; }
  [[nodiscard]] std::uint64_t readHostTime() const { return readHostTime_; }
  [[nodiscard]] bool primed() const { return primed_; }
  // The stored sample of ring frame `position` (0 to 7,679), channel 0 or 1.
  [[nodiscard]] std::int16_t sampleAt(std::uint64_t position, int channel) const {
    return samples_[2 * position + static_cast<std::uint64_t>(channel)];
  }

 private:
  void drop(std::uint64_t frames);

  std::array<std::int16_t, kCapacityFrames * 2> samples_{};
  std::uint64_t read_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t readHostTime_ = 0;
  bool primed_ = false;
};

}  // namespace varnex::runtime
