/*
 * Wraps the library's peer-connection factory. Connections, video sources and sender codecs pass
 * straight through to it. Audio sources and the received-audio sink are tied to the shared
 * transport, and the device's recording or playout side is started as each is asked for.
 */
#include "runtime/system_audio_factory.h"

#include "runtime/rtc_audio_transport.h"
#include "runtime/vx_system_audio_device.h"

namespace varnex::runtime {

SystemAudioFactory::SystemAudioFactory(std::shared_ptr<VXSystemAudioDevice> device,
                                       std::shared_ptr<RtcAudioTransport> transport,
                                       std::unique_ptr<rtc::PeerConnectionFactory> library)
    : device_(std::move(device)), transport_(std::move(transport)), library_(std::move(library)) {}

// The device is terminated when the factory goes, whichever of its sides were started.
SystemAudioFactory::~SystemAudioFactory() { device_->terminate(); }

std::expected<std::unique_ptr<rtc::PeerConnection>, rtc::RtcError> SystemAudioFactory::createPeerConnection(
    const rtc::PeerConnectionConfiguration& configuration, rtc::PeerConnectionObserver* observer) {
  return library_->createPeerConnection(configuration, observer);
}

std::shared_ptr<rtc::VideoSource> SystemAudioFactory::createVideoSource() {
  return library_->createVideoSource();
}

std::shared_ptr<rtc::AudioSource> SystemAudioFactory::createAudioSource() {
  auto source = library_->createAudioSource();
  // A null source from the library is returned before the transport or the device is touched, so
  // recording starts only once a source exists.
  if (!source) return nullptr;
  // The transport gets the source before recording is started. The start's result is not checked.
  transport_->setSource(source);
  (void)device_->startRecording();
  return source;
}

std::vector<rtc::RtpCodec> SystemAudioFactory::senderCodecs(rtc::MediaKind kind) const {
  return library_->senderCodecs(kind);
}

rtc::AudioSink SystemAudioFactory::receivedAudioSink() {
  (void)device_->startPlayout();
  return transport_->sink();
}

}  // namespace varnex::runtime
