#include "runtime/peer_session.h"

#include "platform/network_interfaces.h"

#include "rtc/offline_usb_webrtc.h"
#include "runtime/peer_session_internal.h"
#include "session/identifier.h"
#include "session/tailscale_route.h"

#include <algorithm>
#include <utility>

namespace varnex::runtime {

Q_LOGGING_CATEGORY(connectionRouteLog, "app.orvanta.ConnectionRoute")

namespace {

constexpr double kTickSeconds = 0.5;

// A step of the connection's setup the session goes on without; the log says what it lacks.
template <class T>
void logRefused(const char* what, const std::expected<T, rtc::RtcError>& result) {
  if (!result) qCWarning(connectionRouteLog, "%s refused: %s", what, result.error().message.c_str());
}

// The factory's sender codecs with every H.264 entry first, each group in the library's order.
std::vector<rtc::RtpCodec> h264First(std::vector<rtc::RtpCodec> codecs) {
  std::stable_partition(codecs.begin(), codecs.end(),
                        [](const rtc::RtpCodec& codec) { return codec.name == "H264"; });
  return codecs;
}

}  // namespace

std::shared_ptr<PeerSession> PeerSession::create(SessionParameters parameters, Environment environment) {
  auto session = std::make_shared<PeerSession>(Passkey{}, std::move(parameters), std::move(environment));
  session->construct();
  return session;
}

// The record and the defaults first; `construct` does the rest once the session can hand out weak
// references to itself.
PeerSession::PeerSession(Passkey, SessionParameters parameters, Environment environment)
    : id_(session::makeLowercaseUUID()),
      parameters_(std::move(parameters)),
      environment_(std::move(environment)),
      timers_(*environment_.timers) {
  // A session without a desktop to act on still screens and answers input; the sink refuses it.
  sink_ = environment_.sink ? environment_.sink : std::make_shared<UnavailableInputSink>();
  makeInputChannels();
  registerOwnChannels();
}

void PeerSession::construct() {
  const SessionParameters& parameters = parameters_;
  // Candidate routing: which local candidates the viewer sees at once and which wait for a better road.
  bool prefersUSB = false;
  bool advertisesUSB = false;
  if (parameters.trickle) {
    directFirst_ = !parameters.relayOnly && !parameters.directOnly;
    usbDisplay_ = parameters.extendedDisplaySize.has_value() && parameters.usbDisplay.has_value();
    if (usbDisplay_) {
      advertisesUSB = true;
      prefersUSB = *parameters.usbDisplay == session::USBDisplayAvailability::ready &&
                   environment_.usbInterfaceAddresses && !environment_.usbInterfaceAddresses().empty();
    }
  }
  relayCandidates_ =
      session::RelayCandidateGate::make(timers_, {.holdRelay = directFirst_,
                                                     .preferredTunnel = parameters.tunnelAddresses,
                                                     .prefersUSB = prefersUSB,
                                                     .advertisesUSB = advertisesUSB});
  if (!environment_.tunnelAddresses) {
    environment_.tunnelAddresses = [] {
      return session::TailscaleRoute::tunnelAddresses(platform::interfaceAddresses());
    };
  }
  tunnelAddresses_ =
      !parameters.tunnelAddresses.empty() ? parameters.tunnelAddresses : environment_.tunnelAddresses();

  // The factory: the audio device's when the session has one that can serve, else the library's own.
  if (parameters.microphone || parameters.sharesDesktopAudio) {
    if (environment_.makeAudioDevice) audioDevice_ = environment_.makeAudioDevice();
    if (audioDevice_ && environment_.makeLibraryFactory) {
      factory_ = audioDevice_->makeFactory(environment_.makeLibraryFactory());
    }
  }
  if (!factory_ && environment_.makeLibraryFactory) factory_ = environment_.makeLibraryFactory();
  if (!factory_) {
    qCWarning(connectionRouteLog, "No peer-connection factory; the session cannot connect");
    armTickTimer();
    return;
  }
  videoSource_ = factory_->createVideoSource();

  // Connection configuration. Relay servers are never reached by a direct-only session.
  rtc::PeerConnectionConfiguration configuration;
  std::vector<session::IceServer> servers = parameters.iceServers;
  if ((parameters.trickle && !parameters.relayOnly) || parameters.directOnly) {
    servers = session::IceServer::sanitized(servers, parameters.directOnly);
  }
  std::ranges::copy_if(servers, std::back_inserter(configuration.iceServers),
                       [](const session::IceServer& server) { return server.isValid(); });
  if (parameters.relayOnly && !parameters.directOnly) {
    configuration.iceTransportPolicy = rtc::IceTransportPolicy::relay;
  }
  configuration.localAddresses = environment_.localAddresses;
  if (parameters.offlineUSBPort) rtc::OfflineUSBWebRTC::configure(configuration);

  auto made = factory_->createPeerConnection(configuration, this);
  if (!made) {
    qCWarning(connectionRouteLog, "The peer connection could not be made: %s", made.error().message.c_str());
    armTickTimer();
    return;
  }
  peer_ = std::move(*made);

  // Video: the desktop, under the session's identifier. Codec preferences put H.264 first; a refusal
  // leaves the library's order.
  rtc::TransceiverInit video{.direction = rtc::TransceiverDirection::sendOnly,
                             .streamIds = {id_},
                             .trackId = "desktop",
                             .videoSource = videoSource_,
                             .audioSource = nullptr};
  if (auto transceiver = peer_->addTransceiver(rtc::MediaKind::video, std::move(video))) {
    videoTransceiver_ = std::move(*transceiver);
    logRefused(
        "H.264 first in the codec preferences",
        videoTransceiver_->setCodecPreferences(h264First(factory_->senderCodecs(rtc::MediaKind::video))));
  }

  // Audio: the desktop's, in its own stream when it must not be synchronised with the video; or only a
  // receiving path for the viewer's microphone.
  if (parameters.sharesDesktopAudio) {
    const bool separateStream = parameters.extendedDisplaySize.has_value() || allowsCablePlayoutHint();
    rtc::TransceiverInit audio{.direction = parameters.microphone ? rtc::TransceiverDirection::sendRecv
                                                                  : rtc::TransceiverDirection::sendOnly,
                               .streamIds = {separateStream ? id_ + "-audio" : id_},
                               .trackId = "desktop-audio",
                               .videoSource = nullptr,
                               .audioSource = factory_->createAudioSource()};
    if (auto transceiver = peer_->addTransceiver(rtc::MediaKind::audio, std::move(audio))) {
      desktopAudioTransceiver_ = std::move(*transceiver);
    }
  } else if (parameters.microphone) {
    logRefused("The microphone's receiving transceiver",
               peer_->addTransceiver(
                   rtc::MediaKind::audio,
                   rtc::TransceiverInit{rtc::TransceiverDirection::recvOnly, {}, {}, nullptr, nullptr}));
  }
  if (parameters.microphone && audioDevice_) {
    for (auto& transceiver : peer_->transceivers()) {
      if (transceiver->kind() == rtc::MediaKind::audio) {
        transceiver->setAudioSink(audioDevice_->receivedAudioSink());
        break;
      }
    }
  }

  if (auto control = peer_->createDataChannel(std::string(kControlChannelLabel), rtc::DataChannelInit{})) {
    channel_ = std::move(*control);
    attach(channel_);
  }
  if (auto performance = peer_->createDataChannel(std::string(kPerformanceChannelLabel),
                                                  {.ordered = false, .maxRetransmits = 0})) {
    performanceChannel_ = std::move(*performance);
    attach(performanceChannel_);
  }
  armTickTimer();
}

PeerSession::~PeerSession() {
  // No screening call may run into a session that is going away.
  detachAll();
}

void PeerSession::armTickTimer() {
  tickTimer_ = timers_.after(session::ClockKind::uptime, kTickSeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->tickTimer_) return;
    self->armTickTimer();
    self->tick();
  });
}

bool PeerSession::controlChannelReady() const {
  return !closed_ && approved_ && !transportInterrupted_ && channel_ &&
         channel_->state() == rtc::DataChannelState::open;
}

void PeerSession::setObserver(std::weak_ptr<PeerSessionObserver> observer) {
  observer_ = std::move(observer);
  if (appliedVideoResolution_) report([&](auto& o) { o.onVideoResolution(*appliedVideoResolution_); });
}

std::shared_ptr<PeerSessionObserver> PeerSession::observer() const {
  // Shared by every session: it keeps no state, so one instance answers for all of them.
  struct Silent final : PeerSessionObserver {};
  static const auto silent = std::make_shared<Silent>();
  if (auto installed = observer_.lock()) return installed;
  return silent;
}

void PeerSession::reportStatus(std::string_view text) {
  report([text](auto& o) { o.onStatus(std::string(text)); });
}

void PeerSession::emitCandidate(const session::SignalCandidate& candidate) {
  report([&](auto& o) { o.onCandidate(candidate); });
}

void PeerSession::stopScrollPlayback() { performance_->stopScrollPlayback(); }

void PeerSession::releaseHeldInput() {
  stopScrollPlayback();
  if (sink_) sink_->releaseAll();
}

}  // namespace varnex::runtime
