#pragma once

#include <cstdint>
#include <span>

// What the desktop audio device hands to the media stack and asks of it: the two data entries of an
// audio device's owner. The device calls both on its pump thread, without holding its lock, once per
// 10 ms step with 480 frames of 48 kHz stereo signed 16-bit interleaved audio.
namespace varnex::runtime {

inline constexpr int kAudioNoError = 0;
inline constexpr int kAudioParameterError = -50;  // a buffer request the device cannot serve
inline constexpr int kAudioUnavailable = -1;      // nothing to hand the audio to, or nothing taken

struct AudioTimeStamp {
  double sampleTime = 0;       // frames since the pump started
  std::uint64_t hostTime = 0;  // host-time clock (audio_host_time.h)
  bool sampleTimeValid = false;
  bool hostTimeValid = false;
};

// One buffer the callee or the caller fills.
struct AudioBufferView {
  std::uint32_t channels = 0;
  std::uint32_t byteSize = 0;
  void* data = nullptr;
};

// Hands over the recorded chunk of one step; valid only during `deliverRecordedData`.
class RecordedAudioRender {
 public:
  // Copies the 480 recorded frames into `buffers`. Fails with kAudioParameterError unless asked for
  // exactly 480 frames into exactly one buffer with data and room for 1,920 bytes.
  [[nodiscard]] virtual int render(std::uint32_t frames, std::span<AudioBufferView> buffers) const = 0;

 protected:
  ~RecordedAudioRender() = default;
};

class AudioDeviceDelegate {
 public:
  virtual ~AudioDeviceDelegate() = default;

  // Captured audio for the peer: 480 frames whose first was captured at `timeStamp.hostTime`. The device
  // calls this only for steps that took a chunk; it never passes silence in place of missing audio.
  virtual int deliverRecordedData(std::uint32_t actionFlags, const AudioTimeStamp& timeStamp, int bus,
                                  std::uint32_t frames, const RecordedAudioRender& render) = 0;

  // Audio received from the peer, to fill `buffers` (one buffer, 2 channels, 1,920 bytes, zeroed) with
  // 480 frames; `timeStamp.hostTime` is the current host time. Returns kAudioNoError when filled.
  virtual int fillPlayoutData(std::uint32_t actionFlags, const AudioTimeStamp& timeStamp, int bus,
                              std::uint32_t frames, std::span<AudioBufferView> buffers) = 0;
};

}  // namespace varnex::runtime
