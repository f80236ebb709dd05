/*
 * Moves audio both ways between the desktop audio device and the connection. Each recorded 10 ms
 * step is rendered into a fixed buffer and pushed to whichever source is current. Decoded peer
 * audio lands in a frame ring that each playout step drains. One mutex guards the source pointer
 * and the ring, whose state is a read index and a count of unread frames: writes land at read +
 * count and reads advance read.
 */
#include "runtime/rtc_audio_transport.h"

#include <algorithm>
#include <cstring>

namespace varnex::runtime {

void RtcAudioTransport::setSource(std::shared_ptr<rtc::AudioSource> source) {
  std::lock_guard guard(mutex_);
  // Swapping leaves the old source in the parameter, which is destroyed after the guard has
  // unlocked, so releasing it never happens under the lock.
  source_.swap(source);
}

void RtcAudioTransport::receive(std::span<const std::int16_t> interleaved) {
  std::size_t frames = interleaved.size() / 2;  // a stray half frame is ignored
  // Of a packet longer than the ring only its newest part can be kept.
  if (frames > kPlayoutCapacityFrames) {
    // Example: a 5,000-frame packet skips its first 200 frames (400 samples) and keeps the newest
    // 4,800.
    interleaved = interleaved.subspan(2 * (frames - kPlayoutCapacityFrames));
    frames = kPlayoutCapacityFrames;
  }
  std::lock_guard guard(mutex_);
  // Example: 4,500 frames unread plus 480 arriving makes 4,980, so the 180 oldest are dropped by
  // moving the read index past them.
  if (playoutCount_ + frames > kPlayoutCapacityFrames) {
    const std::size_t dropped = playoutCount_ + frames - kPlayoutCapacityFrames;
    playoutRead_ = (playoutRead_ + dropped) % kPlayoutCapacityFrames;
    playoutCount_ -= dropped;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    // New frames go right after the unread ones, wrapping around the ring.
    const std::size_t position = (playoutRead_ + playoutCount_ + i) % kPlayoutCapacityFrames;
    playout_[2 * position] = interleaved[2 * i];
    playout_[2 * position + 1] = interleaved[2 * i + 1];
  }
  playoutCount_ += frames;
}

rtc::AudioSink RtcAudioTransport::sink() {
  // The sink holds the transport only weakly, so it never keeps it alive; packets arriving after
  // it is gone are dropped.
  return [weak = weak_from_this()](std::span<const std::int16_t> interleaved) {
    if (const auto self = weak.lock()) self->receive(interleaved);
  };
}

int RtcAudioTransport::deliverRecordedData(std::uint32_t /*actionFlags*/, const AudioTimeStamp& /*timeStamp*/,
                                           int /*bus*/, std::uint32_t frames,
                                           const RecordedAudioRender& render) {
  // Only whole 480-frame steps are accepted, because `recorded_` holds exactly one step.
  if (frames != kStepFrames) return kAudioParameterError;
  AudioBufferView buffer{2, static_cast<std::uint32_t>(recorded_.size() * sizeof(std::int16_t)),
                         recorded_.data()};
  if (const int status = render.render(frames, std::span(&buffer, 1)); status != kAudioNoError) return status;
  // The pointer is copied under the lock and used outside it, so `setSource` never waits on the
  // push.
  std::shared_ptr<rtc::AudioSource> source;
  {
    std::lock_guard guard(mutex_);
    source = source_;
  }
  if (!source) return kAudioUnavailable;
  // The source stamps the chunk on arrival; it arrives at the pump's 10 ms pace.
  return source->pushPcm(recorded_) ? kAudioNoError : kAudioUnavailable;
}

int RtcAudioTransport::fillPlayoutData(std::uint32_t /*actionFlags*/, const AudioTimeStamp& /*timeStamp*/,
                                       int /*bus*/, std::uint32_t frames,
                                       std::span<AudioBufferView> buffers) {
  // Example: 480 frames need 480 × 2 × 2 = 1,920 bytes.
  const std::size_t bytes = std::size_t{frames} * 2 * sizeof(std::int16_t);
  if (frames == 0 || buffers.size() != 1 || buffers[0].data == nullptr || buffers[0].byteSize < bytes ||
      buffers[0].channels != 2) {
    return kAudioParameterError;
  }
  auto* out = static_cast<std::int16_t*>(buffers[0].data);
  std::lock_guard guard(mutex_);
  // Playback begins only once 960 frames (20 ms) are buffered.
  if (!playoutStarted_ && playoutCount_ >= kPlayoutStartFrames) playoutStarted_ = true;
  const std::size_t taken = playoutStarted_ ? std::min<std::size_t>(frames, playoutCount_) : 0;
  for (std::size_t i = 0; i < taken; ++i) {
    const std::size_t position = (playoutRead_ + i) % kPlayoutCapacityFrames;
    out[2 * i] = playout_[2 * position];
    out[2 * i + 1] = playout_[2 * position + 1];
  }
  std::fill(out + 2 * taken, out + 2 * std::size_t{frames}, std::int16_t{0});
  playoutRead_ = (playoutRead_ + taken) % kPlayoutCapacityFrames;
  playoutCount_ -= taken;
  // After an underrun the ring must fill to 960 frames again, so the next steps are silent until
  // it does.
  if (taken < frames) playoutStarted_ = false;  // ran dry: build up again before playing on
  return kAudioNoError;
}

std::size_t RtcAudioTransport::bufferedPlayoutFrames() const {
  std::lock_guard guard(mutex_);
  return playoutCount_;
}

}  // namespace varnex::runtime
