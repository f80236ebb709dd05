#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// How captured audio is described when it is handed to the desktop audio device: the stream's layout
// (rate, sample type, interleaving) and the buffers that hold one callback's frames. `StereoPcmView` is
// a checked reading of such buffers as the device's format: stereo, signed 16-bit.
namespace varnex::runtime {

enum class PcmFormatId { linearPcm, compressed };

// Bits of `PcmStreamDescription::formatFlags`.
inline constexpr std::uint32_t kPcmFlagFloat = 1u << 0;
inline constexpr std::uint32_t kPcmFlagBigEndian = 1u << 1;
inline constexpr std::uint32_t kPcmFlagSignedInteger = 1u << 2;
inline constexpr std::uint32_t kPcmFlagNonInterleaved = 1u << 5;

struct PcmStreamDescription {
  PcmFormatId formatId = PcmFormatId::linearPcm;
  double sampleRate = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t framesPerPacket = 0;
  // Of one buffer: both channels when interleaved, one channel when not.
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
};

// One buffer of a callback's audio: all channels interleaved, or one channel of a non-interleaved stream.
struct PcmBuffer {
  std::uint32_t channels = 0;
  std::size_t byteSize = 0;
  const void* data = nullptr;
};

// The most frames one append may carry: the whole ring (160 ms).
inline constexpr std::size_t kMaxAppendFrames = 7'680;

// Reads `frames` frames of checked buffers as stereo signed 16-bit. Never allocates.
class StereoPcmView {
 public:
  // The view when every rule holds, else nullopt: linear PCM at exactly 48,000 Hz; 1 to 7,680 frames of
  // exactly 2 channels; little-endian; 32-bit float or 16-bit signed integer samples; bytes per frame
  // matching the interleaving and one frame per packet; one interleaved buffer of 2 channels or two
  // buffers of 1 channel, each with data for all the frames.
  [[nodiscard]] static std::optional<StereoPcmView> make(std::span<const PcmBuffer> buffers,
                                                         const PcmStreamDescription* format,
                                                         std::size_t frames);

  [[nodiscard]] std::size_t frames() const { return frames_; }
  // Frame `index`'s left (channel 0) or right (channel 1) sample. 16-bit samples as they are; a float is
  // clamped to -1..1, scaled by 32,767 and truncated toward zero, and a non-finite float reads as 0.
  [[nodiscard]] std::int16_t sample(std::size_t index, int channel) const;

 private:
  StereoPcmView() = default;

  std::size_t frames_ = 0;
  bool isFloat_ = false;
  bool interleaved_ = true;
  const unsigned char* left_ = nullptr;
  const unsigned char* right_ = nullptr;  // the second buffer when not interleaved
};

// A float sample in the device's 16-bit form (see `StereoPcmView::sample`).
[[nodiscard]] std::int16_t floatSampleToInt16(float value);

}  // namespace varnex::runtime
