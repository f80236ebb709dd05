/*
 * Runs one pump step: take a chunk and flags from the device, deliver the chunk as recorded data,
 * pull one step of playout into the microphone handler, then advance the sample time and the
 * deadline. The buffer is shared by both halves, so recording is handled first and the buffer is
 * cleared again before playout.
 */
#include "runtime/system_audio_pump.h"

#include "runtime/vx_system_audio_device.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace varnex::runtime {
namespace {

constexpr std::uint32_t kStepFrames = DesktopAudioRing::kChunkFrames;
// 480 frames × 2 channels × 2 bytes.
constexpr std::uint32_t kStepBytes = kStepFrames * 2 * sizeof(std::int16_t);  // 1,920

// Hands one recorded chunk to whoever asks during the recorded-data call.
class ChunkRender final : public RecordedAudioRender {
 public:
  explicit ChunkRender(std::span<const std::int16_t, DesktopAudioRing::kChunkSamples> chunk)
      : chunk_(chunk) {}

  int render(std::uint32_t frames, std::span<AudioBufferView> buffers) const override {
    // Only a request for exactly one step into a single buffer of at least one step's bytes is
    // served; anything else gets a parameter error and nothing is copied.
    if (frames != kStepFrames || buffers.size() != 1 || buffers[0].data == nullptr ||
        buffers[0].byteSize < kStepBytes) {
      return kAudioParameterError;
    }
    std::memcpy(buffers[0].data, chunk_.data(), kStepBytes);
    return kAudioNoError;
  }

 private:
  std::span<const std::int16_t, DesktopAudioRing::kChunkSamples> chunk_;
};

}  // namespace

bool SystemAudioPump::step(VXSystemAudioDevice& device) {
  // Cleared first so that whatever the take leaves unwritten is silence rather than the last
  // step's samples.
  buffer_.fill(0);
  const auto input = device.takePumpInput(buffer_);
  // Returns before any delegate call and before the sample time advances.
  if (input.invalidated) return false;

  AudioTimeStamp timeStamp;
  timeStamp.sampleTime = static_cast<double>(sampleTime_);
  timeStamp.sampleTimeValid = true;
  timeStamp.hostTimeValid = true;
  // The recorded chunk carries the host time it was taken at. Sample time still advances when no
  // chunk was delivered.
  if (input.chunkTaken && input.delegate) {
    timeStamp.hostTime = input.chunkHostTime;
    (void)input.delegate->deliverRecordedData(0, timeStamp, 0, kStepFrames, ChunkRender(buffer_));
  }

  if (input.delegate && input.playing) {
    // Cleared again because it still holds the recorded chunk.
    buffer_.fill(0);
    timeStamp.hostTime = hostTimeNow(clock_);
    AudioBufferView playout{2, kStepBytes, buffer_.data()};
    const int status = input.delegate->fillPlayoutData(0, timeStamp, 0, kStepFrames, std::span(&playout, 1));
    // The handler sees samples only when the delegate filled them without error.
    if (status == kAudioNoError && input.handler) (*input.handler)(buffer_.data(), kStepFrames);
  }

  sampleTime_ += kStepFrames;
  const std::uint64_t now = hostTimeNow(clock_);
  deadline_ += kPeriod;
  // For example, with a 10 ms period, a deadline of 100 ms and a step ending at 125 ms: 110 ≤ 125,
  // so the next deadline becomes 135 ms.
  if (deadline_ <= now) deadline_ = now + kPeriod;
  return true;
}

}  // namespace varnex::runtime
