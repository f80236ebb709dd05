/*
 * Checks one audio callback's stream description and buffers against the device's format, then
 * reads the samples as stereo signed 16-bit. `make` validates everything once and keeps only the
 * frame count, sample type, interleaving and two base pointers. `sample` relies on those checks to
 * compute each sample's byte position, and converts floats through `floatSampleToInt16`.
 */
#include "runtime/pcm_layout.h"

#include "runtime/audio_host_time.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace varnex::runtime {

std::optional<StereoPcmView> StereoPcmView::make(std::span<const PcmBuffer> buffers,
                                                 const PcmStreamDescription* format, std::size_t frames) {
  if (format == nullptr || format->formatId != PcmFormatId::linearPcm ||
      format->sampleRate != static_cast<double>(kAudioSampleRate)) {
    return std::nullopt;
  }
  if (frames < 1 || frames > kMaxAppendFrames || format->channelsPerFrame != 2) return std::nullopt;
  const std::uint32_t flags = format->formatFlags;
  if ((flags & kPcmFlagBigEndian) != 0) return std::nullopt;
  const bool isFloat = (flags & kPcmFlagFloat) != 0 && format->bitsPerChannel == 32;
  const bool isInt16 = (flags & kPcmFlagSignedInteger) != 0 && format->bitsPerChannel == 16;
  if (!isFloat && !isInt16) return std::nullopt;
  const bool interleaved = (flags & kPcmFlagNonInterleaved) == 0;
  const std::uint32_t sampleBytes = format->bitsPerChannel / 8;
  // bytesPerFrame is per buffer. For example, interleaved float needs 4*2=8, non-interleaved float
  // 4, interleaved int16 4 and non-interleaved int16 2.
  if (format->bytesPerFrame != (interleaved ? sampleBytes * 2 : sampleBytes) ||
      format->framesPerPacket != 1) {
    return std::nullopt;
  }
  if (buffers.size() != (interleaved ? 1u : 2u)) return std::nullopt;
  // Example: 480 interleaved float frames need 480*8=3,840 bytes in the single buffer.
  const std::size_t needed = frames * format->bytesPerFrame;
  for (const PcmBuffer& buffer : buffers) {
    if (buffer.data == nullptr || buffer.byteSize < needed || buffer.channels != (interleaved ? 2u : 1u)) {
      return std::nullopt;
    }
  }
  StereoPcmView view;
  view.frames_ = frames;
  view.isFloat_ = isFloat;
  view.interleaved_ = interleaved;
  view.left_ = static_cast<const unsigned char*>(buffers[0].data);
  // Interleaved data has both channels in one buffer, so right_ equals left_ and the channel only
  // shifts the position.
  view.right_ = interleaved ? view.left_ : static_cast<const unsigned char*>(buffers[1].data);
  return view;
}

std::int16_t StereoPcmView::sample(std::size_t index, int channel) const {
  const unsigned char* base = channel == 0 ? left_ : right_;
  // Example: interleaved, index 10, channel 1 gives position 21; a float sample is then read from
  // bytes 84 to 87.
  const std::size_t position = interleaved_ ? 2 * index + static_cast<std::size_t>(channel) : index;
  // Capture buffers carry no alignment promise: read through memcpy.
  if (isFloat_) {
    float value = 0;
    std::memcpy(&value, base + position * sizeof(float), sizeof(float));
    return floatSampleToInt16(value);
  }
  std::int16_t value = 0;
  std::memcpy(&value, base + position * sizeof(std::int16_t), sizeof(std::int16_t));
  return value;
}

std::int16_t floatSampleToInt16(float value) {
  if (!std::isfinite(value)) return 0;
  const double clamped = std::clamp(static_cast<double>(value), -1.0, 1.0);
  // Example: 0.5 gives 16,383.5, which becomes 16,383; -1.0 gives -32,767, so -32,768 is never
  // produced.
  return static_cast<std::int16_t>(clamped * 32'767.0);  // conversion truncates toward zero
}

}  // namespace varnex::runtime
