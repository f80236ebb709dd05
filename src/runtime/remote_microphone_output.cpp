/*
 * Plays the viewer's microphone on a local output device. Incoming audio, two samples per frame,
 * is written into a locked ring, and the audio server's playback pulls it out through render. The
 * output and the playback callbacks share the ring. Stopping it from either side empties it and
 * turns later writes and renders into no-ops.
 */
#include "runtime/remote_microphone_output.h"

#include <algorithm>

namespace varnex::runtime {

void RemoteMicrophoneOutput::Ring::write(const std::int16_t* frames, std::size_t frameCount) {
  std::lock_guard guard(lock_);
  if (stopped_ || frames == nullptr) return;
  // A write that would overflow first drops the oldest unread samples by advancing read_. For
  // example, with count_ at capacity minus 10, writing 8 frames (16 samples) drops 6. A block
  // longer than the ring keeps only its first kCapacitySamples samples.
  const std::size_t n = std::min(2 * frameCount, kCapacitySamples);
  const std::size_t excess = count_ + n > kCapacitySamples ? count_ + n - kCapacitySamples : 0;
  read_ = (read_ + excess) % kCapacitySamples;
  count_ -= excess;
  for (std::size_t i = 0; i < n; ++i) samples_[(read_ + count_ + i) % kCapacitySamples] = frames[i];
  count_ += n;
}

std::size_t RemoteMicrophoneOutput::Ring::render(std::span<std::int16_t> out) {
  // Zeroing comes first, so a stopped ring or an unfilled tail plays silence. Only whole frames
  // are copied: 5 unread samples give 2 frames and leave one sample. The return value is the
  // number of frames copied.
  std::fill(out.begin(), out.end(), std::int16_t{0});
  std::lock_guard guard(lock_);
  if (stopped_) return 0;
  const std::size_t frames = std::min(out.size() / 2, count_ / 2);
  for (std::size_t i = 0; i < 2 * frames; ++i) out[i] = samples_[(read_ + i) % kCapacitySamples];
  read_ = (read_ + 2 * frames) % kCapacitySamples;
  count_ -= 2 * frames;
  return frames;
}

void RemoteMicrophoneOutput::Ring::stop() {
  std::lock_guard guard(lock_);
  stopped_ = true;
  count_ = 0;
}

bool RemoteMicrophoneOutput::Ring::stopped() const {
  std::lock_guard guard(lock_);
  return stopped_;
}

std::size_t RemoteMicrophoneOutput::Ring::unreadSamples() const {
  std::lock_guard guard(lock_);
  return count_;
}

std::vector<platform::AudioOutputDevice> RemoteMicrophoneOutput::devices(platform::AudioServer& server,
                                                                         bool virtualDevices) {
  return server.outputDevices(virtualDevices);
}

std::expected<std::unique_ptr<RemoteMicrophoneOutput>, platform::AudioServerError>
RemoteMicrophoneOutput::create(platform::AudioServer& server, const std::optional<std::string>& uid,
                               bool virtualDevices, std::function<void()> onStopped) {
  std::unique_ptr<RemoteMicrophoneOutput> output(new RemoteMicrophoneOutput());
  // The stream holds the ring, never the output: it may call in after the output is gone.
  auto render = [ring = output->ring_](std::span<std::int16_t> out) { return ring->render(out); };
  // When playback ends on its own, the ring stops first, so later writes are dropped, and then the
  // owner's onStopped runs.
  auto ended = [ring = output->ring_, onStopped = std::move(onStopped)] {
    ring->stop();
    if (onStopped) onStopped();
  };
  auto playback = server.startPlayback(uid, virtualDevices, std::move(render), std::move(ended));
  // On failure the output is destroyed here; its destructor's stop then finds no playback and only
  // stops the ring.
  if (!playback) return std::unexpected(playback.error());
  output->playback_ = std::move(*playback);
  return output;
}

RemoteMicrophoneOutput::~RemoteMicrophoneOutput() { stop(); }

void RemoteMicrophoneOutput::stop() {
  // The ring stops before the playback, so a render that overlaps the stop already yields silence.
  ring_->stop();
  if (playback_) playback_->stop();
}

}  // namespace varnex::runtime
