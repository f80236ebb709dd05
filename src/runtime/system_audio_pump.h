#pragma once

#include "runtime/audio_host_time.h"
#include "runtime/desktop_audio_ring.h"

#include <array>
#include <cstdint>

namespace varnex::runtime {

class VXSystemAudioDevice;

// What the desktop audio device's pump does in one 10 ms step, apart from the thread that runs it:
// take a chunk and the flags under the device's lock, hand the chunk to the delegate's recorded-data
// entry, pull 480 frames of playout into the remote microphone handler, and set the next deadline on
// absolute time. Lives on the pump thread; its one buffer is fixed, so a step never allocates.
class SystemAudioPump {
 public:
  static constexpr std::uint64_t kPeriod = hostTimeForFrames(DesktopAudioRing::kChunkFrames);  // 10 ms

  // The first step is due at once.
  SystemAudioPump(const session::Clock& clock, std::uint64_t start) : clock_(clock), deadline_(start) {}

  // One step on `device`; false when the device was invalidated (the loop ends, nothing was called).
  [[nodiscard]] bool step(VXSystemAudioDevice& device);

  // When the next step is due. After a late step it is a period after the step finished, so a late step
  // is never followed by a burst of catch-up steps.
  [[nodiscard]] std::uint64_t deadline() const { return deadline_; }
  [[nodiscard]] std::uint64_t sampleTime() const { return sampleTime_; }

 private:
  const session::Clock& clock_;
  std::uint64_t deadline_;
  std::uint64_t sampleTime_ = 0;
  std::array<std::int16_t, DesktopAudioRing::kChunkSamples> buffer_{};
};

}  // namespace varnex::runtime
