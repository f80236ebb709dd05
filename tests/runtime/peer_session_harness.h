#pragma once

#include "platform/fake/fake_pointer_monitor.h"
#include "rtc/fake/fake_peer_connection.h"
#include "runtime/fake/fake_session_parts.h"
#include "runtime/peer_session.h"
#include "session/json.h"
#include "support/logging_peer_connection.h"
#include "support/started_task.h"
#include "support/stepped_clock.h"

#include <qcoro/qcorotask.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A live session on the fake peer connection, with every companion part faked, a stepped uptime clock
// and a settable wall clock. Nothing here needs an event loop except the screening's posted jobs.
namespace varnex::runtime::test_support {

using testing_support::started;

inline rtc::FakeDataChannel& fake(const std::shared_ptr<rtc::DataChannel>& channel) {
  return static_cast<rtc::FakeDataChannel&>(
      *static_cast<testing_support::LoggingDataChannel&>(*channel).inner());
}

// A description shaped like the ones our connection makes, with one host candidate line per address.
inline std::string descriptionWithCandidates(const std::vector<std::string>& candidateLines) {
  std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:video0\r\na=sendonly\r\n"
      "a=fingerprint:sha-256 AB:CD\r\na=extmap:4 "
      "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
      "a=rtpmap:96 H264/90000\r\n";
  for (const auto& line : candidateLines) sdp += "a=" + line + "\r\n";
  return sdp;
}

inline constexpr const char* kHostCandidate = "candidate:1 1 UDP 2015363327 192.0.2.2 40000 typ host";
inline constexpr const char* kRelayCandidate =
    "candidate:3 1 UDP 8265727 203.0.113.9 50000 typ relay raddr 0.0.0.0 rport 0";

// The desktop's mouse as the session watches it: a fake that logs when the session starts and stops it.
class LoggedPointerMonitor final : public platform::PointerMonitor {
 public:
  explicit LoggedPointerMonitor(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  std::expected<void, platform::PlatformError> start(Handler handler) override {
    log_->add("pointerMonitor.start");
    return fake.start(std::move(handler));
  }
  void stop() override {
    log_->add("pointerMonitor.stop");
    fake.stop();
  }
  platform::FakePointerMonitor fake;

 private:
  std::shared_ptr<EventLog> log_;
};

// The text of `message`, padded with an unknown key (which readers ignore) to exactly `bytes` when given.
inline std::string paddedJson(const session::Json& message, std::optional<std::size_t> bytes = std::nullopt) {
  auto text = session::encodeJson(message);
  if (!text) std::abort();
  if (!bytes) return *text;
  const std::string key = "\"zzPadding\":\"\",";
  if (*bytes < text->size() + key.size()) std::abort();
  const std::string padded =
      "\"zzPadding\":\"" + std::string(*bytes - text->size() - key.size(), 'p') + "\",";
  return text->insert(1, padded);
}

struct Harness {
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  testing_support::SteppedClock timers{100};
  double wallClock = 1'800'000'000;
  std::shared_ptr<RecordingInputSink> sink = std::make_shared<RecordingInputSink>(log);
  std::shared_ptr<RecordingChannelHandlers> handlers = std::make_shared<RecordingChannelHandlers>();
  std::shared_ptr<FakeSessionActivities> activities = std::make_shared<FakeSessionActivities>(log);
  std::shared_ptr<FakeDesktopAudioDevice> audioDevice;
  bool audioDeviceDeclines = false;
  int libraryFactoriesMade = 0;
  std::vector<rtc::FakePeerConnectionFactory*> fakeFactories;  // valid while the session holds them
  std::vector<std::shared_ptr<FakeFileDeliverySender>> senders;
  std::set<std::string> detectedTunnels{"100.101.102.103"};
  std::set<std::string> usbAddresses;
  int pointerMonitorsMade = 0;
  LoggedPointerMonitor* pointerMonitor = nullptr;  // the last one made; valid while the session keeps it

  PeerSession::Environment environment() {
    PeerSession::Environment environment;
    environment.sink = sink;
    environment.timers = &timers;
    environment.wallClock = [this] { return wallClock; };
    environment.makeLibraryFactory = [this]() -> std::unique_ptr<rtc::PeerConnectionFactory> {
      ++libraryFactoriesMade;
      auto inner = std::make_unique<rtc::FakePeerConnectionFactory>();
      fakeFactories.push_back(inner.get());
      return std::make_unique<testing_support::LoggingPeerConnectionFactory>(std::move(inner), log);
    };
    environment.makeAudioDevice = [this] {
      audioDevice = std::make_shared<FakeDesktopAudioDevice>(log);
      audioDevice->declinesFactory = audioDeviceDeclines;
      return audioDevice;
    };
    environment.tunnelAddresses = [this] { return detectedTunnels; };
    environment.usbInterfaceAddresses = [this] { return usbAddresses; };
    environment.makeFileSender = [this](std::shared_ptr<rtc::DataChannel> channel, std::string) {
      senders.push_back(std::make_shared<FakeFileDeliverySender>(log, std::move(channel)));
      return senders.back();
    };
    environment.channelHandlers = handlers;
    environment.activities = activities;
    environment.makePointerMonitor = [this]() -> std::unique_ptr<platform::PointerMonitor> {
      ++pointerMonitorsMade;
      auto made = std::make_unique<LoggedPointerMonitor>(log);
      pointerMonitor = made.get();
      return made;
    };
    return environment;
  }

  std::shared_ptr<PeerSession> make(PeerSession::Parameters parameters = {}) {
    return PeerSession::create(std::move(parameters), environment());
  }

  // The fake connection under the session's logging wrapper.
  static rtc::FakePeerConnection& connection(PeerSession& session) {
    return static_cast<rtc::FakePeerConnection&>(
        static_cast<testing_support::LoggingPeerConnection&>(*session.peer()).inner());
  }

  // Runs an offer to its end: completions, and without trickle the gathering it waits for.
  PeerSession::OfferResult offer(PeerSession& session, bool control = true, bool trickle = true,
                                 session::DisplayGeometry geometry = {1, 1920, 1080}) {
    auto& peer = connection(session);
    peer.offerSdp = descriptionWithCandidates({});
    auto result = started(
        session.makeOffer("0b7f3a2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b", "Desk", geometry, control, trickle));
    peer.runPending();
    if (!trickle) {
      peer.simulateLocalDescriptionCandidates(std::string("a=") + kHostCandidate + "\r\n");
      peer.simulateGatheringState(rtc::IceGatheringState::complete);
      timers.advance(0.1);
      peer.runPending();
    }
    return result->value_or(std::unexpected(PeerSessionFailure{session::ProtocolFailure::unavailable}));
  }

  // The viewer's answer to the session's offer, as a viewer echoes it.
  std::string answerFor(const PeerSession& session, bool control = true,
                        std::optional<session::RemoteMicrophoneDestination> microphone = std::nullopt,
                        std::optional<std::string> sessionID = std::nullopt) const {
    const auto& offer = *session.offer();
    session::PairingDescription answer({.kind = "answer",
                                        .hostID = offer.hostID,
                                        .hostName = offer.hostName,
                                        .sessionID = sessionID.value_or(offer.sessionID),
                                        .expiresAt = offer.expiresAt,
                                        .geometry = offer.geometry,
                                        .control = control && offer.control,
                                        .fileTransfer = offer.fileTransfer,
                                        .audio = offer.audio.value_or(false),
                                        .microphone = microphone,
                                        .clipboard = offer.clipboard.value_or(false),
                                        .trickle = offer.trickle.value_or(false),
                                        .hideCapturedCursor = std::nullopt,
                                        .sdp = descriptionWithCandidates({kHostCandidate})});
    return *answer.encoded();
  }

  PeerSession::StepResult approve(PeerSession& session, const std::string& answer) {
    auto result = started(session.approve(answer));
    connection(session).runPending();
    return result->value_or(std::unexpected(PeerSessionFailure{session::ProtocolFailure::unavailable}));
  }

  // Offered, answered and the control channel open: a running session with an input authority.
  void connect(PeerSession& session, bool control = true) {
    (void)offer(session, control);
    (void)approve(session, answerFor(session, control));
    fake(session.channel()).simulateState(rtc::DataChannelState::open);
  }

  // The viewer's next input message for `session`, as the viewer numbers them.
  session::InputMessage message(const PeerSession& session, std::string kind,
                                const std::function<void(session::InputMessage&)>& fill = {}) {
    session::InputMessage m;
    m.sessionID = session.id();
    m.geometryRevision = session.offer()->geometry.revision;
    m.sequence = ++viewerSequence;
    m.kind = std::move(kind);
    if (fill) fill(m);
    return m;
  }
  // A pointer sample following the viewer's last reliable input.
  session::PointerSample sample(const PeerSession& session, double x, double y) {
    return {session.id(),
            session.offer()->geometry.revision,
            ++viewerSamples,
            session.authority()->lastReliableInteraction(),
            x,
            y};
  }
  std::uint64_t viewerSequence = 0;
  std::uint64_t viewerSamples = 0;
};

}  // namespace varnex::runtime::test_support
