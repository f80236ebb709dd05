#pragma once

#include "platform/audio_server.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varnex::runtime {

// Plays the viewer's microphone on one output of this computer: a sound card (talking back through the
// speakers) or a virtual output whose recording side programs use as their microphone. The audio device's
// pump writes 480 frames every 10 ms into a 100 ms ring; the sound server's playback stream pulls from it.
// The controller makes one per session while microphone routing is on and stops it when the session ends.
//
// Playing on the default output, it follows the default: when another output becomes the default the
// sound server moves the playback there and it goes on. It stops by itself, for good, when a chosen
// output disappears, or when the default output goes and none is left to move to: writes are then
// ignored and playback is silent. A new output must be made to play again.
//
// Threads: `write` on the pump thread, the render step on the sound server's thread, the rest on the main
// thread. The ring sits behind one lock held only for the copies.
class RemoteMicrophoneOutput {
 public:
  static constexpr std::size_t kCapacitySamples = 9'600;  // 4,800 stereo frames, 100 ms

  // The ring and its stop flag, shared with the playback stream so that the stream never outlives what
  // it reads.
  class Ring {
   public:
    // Appends at most 4,800 frames of `frames`, dropping the oldest unread audio on overflow. Ignored
    // once stopped.
    void write(const std::int16_t* frames, std::size_t frameCount);
    // Takes up to out.size() / 2 frames; the rest of `out` is zeroed. Returns the frames taken; 0 means
    // the output was silence.
    std::size_t render(std::span<std::int16_t> out);
    // Terminal: unread audio is dropped.
    void stop();
    [[nodiscard]] bool stopped() const;
    [[nodiscard]] std::size_t unreadSamples() const;

   private:
    mutable std::mutex lock_;
    std::array<std::int16_t, kCapacitySamples> samples_{};
    std::size_t read_ = 0;
    std::size_t count_ = 0;
    bool stopped_ = false;
  };

  // The outputs of the wanted kind (virtual ones for programs' microphones, or sound cards), sorted by
  // name. Never fails: empty when the sound server cannot be reached.
  [[nodiscard]] static std::vector<platform::AudioOutputDevice> devices(platform::AudioServer& server,
                                                                        bool virtualDevices);

  // Starts playing on the output `uid` of the wanted kind, or on the default output when absent. Fails
  // with deviceNotFound when no such output exists or the stream did not end up on it. `onStopped`,
  // when given, hears once (on the sound server's thread) that the output stopped by itself.
  [[nodiscard]] static std::expected<std::unique_ptr<RemoteMicrophoneOutput>, platform::AudioServerError>
  create(platform::AudioServer& server, const std::optional<std::string>& uid, bool virtualDevices,
         std::function<void()> onStopped = {});

  ~RemoteMicrophoneOutput();
  RemoteMicrophoneOutput(const RemoteMicrophoneOutput&) = delete;
  RemoteMicrophoneOutput& operator=(const RemoteMicrophoneOutput&) = delete;

  // Interleaved stereo 16-bit frames from the audio device's pump thread.
  void write(const std::int16_t* frames, std::size_t frameCount) { ring_->write(frames, frameCount); }
  // Stops writing and playing; may be called more than once.
  void stop();
  [[nodiscard]] bool stopped() const { return ring_->stopped(); }

 private:
  RemoteMicrophoneOutput() = default;

  std::shared_ptr<Ring> ring_ = std::make_shared<Ring>();
  std::unique_ptr<platform::AudioPlayback> playback_;
};

}  // namespace varnex::runtime
