#pragma once

#include "platform/audio_server.h"

#include <expected>
#include <memory>

namespace varnex::runtime {

class VXSystemAudioDevice;

// The desktop's sound for the viewer: every other program's playback is taken by the sound server's
// tap (off the speakers for remote-only audio, or played on to them as well when audio is simply shared)
// and appended, as 48 kHz stereo, to the session's audio device. The sound server converts the programs'
// formats, so what arrives here is already the device's own. This process's streams (the viewer's
// microphone played here) are never tapped, so the viewer never hears itself. The capture makes one when
// it starts sharing audio and stops it when that ends; a tap cannot be restarted. Main thread; the audio
// arrives on the sound server's thread.
class DesktopAudioTap {
 public:
  // The device is held weakly: audio that arrives after it is gone is dropped. With `keepLocalPlayback`
  // the desktop's sound also stays audible here (shared audio); without it, only the viewer hears it.
  [[nodiscard]] static std::expected<std::unique_ptr<DesktopAudioTap>, platform::AudioServerError> start(
      platform::AudioServer& server, std::weak_ptr<VXSystemAudioDevice> destination,
      bool keepLocalPlayback = false);
  ~DesktopAudioTap() { stop(); }
  DesktopAudioTap(const DesktopAudioTap&) = delete;
  DesktopAudioTap& operator=(const DesktopAudioTap&) = delete;

  // Every tapped stream goes back to its output and the tap's output is removed. Idempotent.
  void stop();
  [[nodiscard]] std::string outputName() const { return tap_ ? tap_->outputName() : std::string(); }

 private:
  explicit DesktopAudioTap(std::unique_ptr<platform::DesktopAudioTap> tap) : tap_(std::move(tap)) {}
  std::unique_ptr<platform::DesktopAudioTap> tap_;
};

}  // namespace varnex::runtime
