#pragma once

#include "rtc/peer_connection.h"

namespace varnex::rtc {

// Connections on GStreamer 1.22's webrtcbin: one pipeline per connection, started at once. Qt's event
// loop runs the GLib main context, so no GMainLoop is needed; webrtcbin's own threads hop to the main
// thread through postToMainThread.
class WebrtcbinPeerConnectionFactory final : public PeerConnectionFactory {
 public:
  WebrtcbinPeerConnectionFactory();

  [[nodiscard]] std::expected<std::unique_ptr<PeerConnection>, RtcError> createPeerConnection(
      const PeerConnectionConfiguration& configuration, PeerConnectionObserver* observer) override;
  [[nodiscard]] std::shared_ptr<VideoSource> createVideoSource() override;
  [[nodiscard]] std::shared_ptr<AudioSource> createAudioSource() override;
  [[nodiscard]] std::vector<RtpCodec> senderCodecs(MediaKind kind) const override;
};

}  // namespace varnex::rtc
