#include "runtime/desktop_audio_tap.h"

#include "runtime/pcm_layout.h"
#include "runtime/vx_system_audio_device.h"

#include <algorithm>

namespace varnex::runtime {
namespace {

PcmStreamDescription interleavedStereo16() {
  PcmStreamDescription format;
  format.sampleRate = 48'000;
  format.formatFlags = kPcmFlagSignedInteger;
  format.framesPerPacket = 1;
  format.bytesPerFrame = 4;
  format.channelsPerFrame = 2;
  format.bitsPerChannel = 16;
  return format;
}

}  // namespace

std::expected<std::unique_ptr<DesktopAudioTap>, platform::AudioServerError> DesktopAudioTap::start(
    platform::AudioServer& server, std::weak_ptr<VXSystemAudioDevice> destination, bool keepLocalPlayback) {
  auto sink = [destination = std::move(destination),
               format = interleavedStereo16()](std::span<const std::int16_t> interleaved) {
    const auto device = destination.lock();
    if (!device) return;
    // One append takes at most the ring's size; a longer read (after a stall) goes in pieces, and the
    // device keeps the newest.
    for (std::size_t at = 0; at + 1 < interleaved.size(); at += 2 * kMaxAppendFrames) {
      const std::size_t frames = std::min((interleaved.size() - at) / 2, kMaxAppendFrames);
      const PcmBuffer buffer{2, frames * 4, interleaved.data() + at};
      // Refused appends (device not recording yet) drop this audio, as a live source does.
      if (!device->appendPCM(std::span(&buffer, 1), &format, frames)) return;
    }
  };
  auto tap = server.startDesktopTap(std::move(sink), keepLocalPlayback);
  if (!tap) return std::unexpected(tap.error());
  return std::unique_ptr<DesktopAudioTap>(new DesktopAudioTap(std::move(*tap)));
}

void DesktopAudioTap::stop() {
  if (tap_) tap_->stop();
}

}  // namespace varnex::runtime
