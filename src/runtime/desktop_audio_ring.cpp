#include "runtime/desktop_audio_ring.h"

#include "runtime/audio_host_time.h"

#include <algorithm>

namespace varnex::runtime {
namespace {

constexpr std::uint64_t kJumpTolerance = hostTimeForFrames(1'920);     // 40 ms
constexpr std::uint64_t kOldestPlausible = hostTimeForFrames(48'000);  // 1 s

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

void DesktopAudioRing::write(const StereoPcmView& pcm, std::uint64_t hostTime, std::uint64_t now) {
  const std::uint64_t frames = pcm.frames();
  const std::uint64_t duration = hostTimeForFrames(frames);
  // Unknown or implausible capture times: treat the audio as just captured.
  if (hostTime == 0 || hostTime > now + kJumpTolerance ||
      (now > kOldestPlausible && hostTime < now - kOldestPlausible)) {
    hostTime = now > duration ? now - duration : 0;
  }

  std::uint64_t unread = count_;
  if (unread > 0) {
    const std::uint64_t expected = readHostTime_ + hostTimeForFrames(unread);
    if (distance(hostTime, expected) > kJumpTolerance) {
      // A gap or a jump: what is buffered no longer lines up with the new audio. Start over from here.
      readHostTime_ = hostTime;
      primed_ = false;
      unread = 0;
      count_ = 0;
    }
  } else {
    readHostTime_ = hostTime;
  }

  if (unread + frames > kCapacityFrames) {
    // Keep at most 30 ms of backlog ahead of the new audio so the latency comes back down at once.
    const std::uint64_t beyondBacklog = unread > kOverflowKeepFrames ? unread - kOverflowKeepFrames : 0;
    const std::uint64_t beyondCapacity = unread + frames - kCapacityFrames;
    drop(std::min(std::max(beyondBacklog, beyondCapacity), unread));
    unread = count_;
  }

  for (std::uint64_t i = 0; i < frames; ++i) {
    const std::uint64_t position = (read_ + unread + i) % kCapacityFrames;
    samples_[2 * position] = pcm.sample(i, 0);
    samples_[2 * position + 1] = pcm.sample(i, 1);
  }
  count_ = unread + frames;
}

bool DesktopAudioRing::takeChunk(std::span<std::int16_t, kChunkSamples> chunk, std::uint64_t& chunkHostTime) {
  if (count_ < kChunkFrames) {
    primed_ = false;
    return false;
  }
  if (count_ < kPrimingFrames && !primed_) return false;
  primed_ = true;
  const std::uint64_t first = std::min(kChunkFrames, kCapacityFrames - read_);
  std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(2 * read_), 2 * first, chunk.begin());
  std::copy_n(samples_.begin(), 2 * (kChunkFrames - first),
              chunk.begin() + static_cast<std::ptrdiff_t>(2 * first));
  read_ = (read_ + kChunkFrames) % kCapacityFrames;
  count_ -= kChunkFrames;
  chunkHostTime = readHostTime_;
  readHostTime_ += hostTimeForFrames(kChunkFrames);
  return true;
}

void DesktopAudioRing::reset() {
  count_ = 0;
  primed_ = false;
}

void DesktopAudioRing::clear() {
  reset();
  samples_.fill(0);
}

void DesktopAudioRing::drop(std::uint64_t frames) {
  read_ = (read_ + frames) % kCapacityFrames;
  count_ -= frames;
  readHostTime_ += hostTimeForFrames(frames);
}

}  // namespace varnex::runtime
