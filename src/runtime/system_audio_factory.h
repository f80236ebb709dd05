#pragma once

#include "rtc/peer_connection.h"

#include <memory>

namespace varnex::runtime {

class RtcAudioTransport;
class VXSystemAudioDevice;

// The peer-connection factory of a session with a desktop audio device: connections, video sources and
// codecs come from the library's factory it wraps; audio goes through the device.
// - `createAudioSource` gives the library's Opus source, fed from now on by the device's recorded chunks,
//   and starts the device's recording side.
// - `receivedAudioSink` gives the sink to set on the receiving audio transceiver; what it receives is
//   what the device's playout steps hand to the remote microphone handler. It starts the playout side.
// Releasing the factory terminates the device, as a media stack does with its audio device.
// Main thread, like every factory.
class SystemAudioFactory final : public rtc::PeerConnectionFactory {
 public:
  SystemAudioFactory(std::shared_ptr<VXSystemAudioDevice> device,
                     std::shared_ptr<RtcAudioTransport> transport,
                     std::unique_ptr<rtc::PeerConnectionFactory> library);
  ~SystemAudioFactory() override;

  [[nodiscard]] std::expected<std::unique_ptr<rtc::PeerConnection>, rtc::RtcError> createPeerConnection(
      const rtc::PeerConnectionConfiguration& configuration, rtc::PeerConnectionObserver* observer) override;
  [[nodiscard]] std::shared_ptr<rtc::VideoSource> createVideoSource() override;
  [[nodiscard]] std::shared_ptr<rtc::AudioSource> createAudioSource() override;
  [[nodiscard]] std::vector<rtc::RtpCodec> senderCodecs(rtc::MediaKind kind) const override;

  [[nodiscard]] rtc::AudioSink receivedAudioSink();

 private:
  std::shared_ptr<VXSystemAudioDevice> device_;
  std::shared_ptr<RtcAudioTransport> transport_;
  std::unique_ptr<rtc::PeerConnectionFactory> library_;
};

}  // namespace varnex::runtime
