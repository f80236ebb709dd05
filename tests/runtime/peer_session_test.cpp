// The live session against the fake peer connection: construction, offer, answer and candidates, the
// tick, the close order, the channel intake and the connection's events.
#include "attachments/attachment_records.h"
#include "peer_session_harness.h"
#include "runtime/fake/recording_session_observer.h"
#include "runtime/workspace/host_attachment_bridge.h"
#include "session/identifier.h"
#include "support/captured_log.h"
#include "support/event_loop.h"
#include "support/json_keys.h"
#include "support/named_case.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace varnex::runtime {
namespace {

using rtc::DataBuffer;
using rtc::DataChannelState;
using rtc::FakeDataChannel;
using rtc::IceConnectionState;
using rtc::MediaKind;
using rtc::TransceiverDirection;
using session::ProtocolFailure;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using namespace runtime::test_support;

// The viewer's cable answer as the routing table writes it: ready or merely supported.
std::optional<session::USBDisplayAvailability> usbAvailability(std::optional<bool> ready) {
  // Maps the table's three-way column onto an optional availability: no value means the viewer
  // gave no cable answer, true gives ready and false gives supported. So a row with false still
  // hands the session an availability, which is what "UsbOptionFalseStillMarksAUsbSession" relies
  // on.
  if (!ready) return std::nullopt;
  return *ready ? session::USBDisplayAvailability::ready : session::USBDisplayAvailability::supported;
}

// Extracts only the ProtocolFailure alternative. Any other failure kind, such as a library error
// or a cancellation, comes back empty, so an EXPECT_EQ against a ProtocolFailure fails instead of
// matching by accident.
std::optional<ProtocolFailure> protocolFailure(const PeerSessionFailure& failure) {
  if (const auto* value = std::get_if<ProtocolFailure>(&failure)) return *value;
  return std::nullopt;
}

// A recording observer set on `session`, which holds its observer only weakly: the caller keeps it.
std::shared_ptr<RecordingSessionObserver> observe(PeerSession& session) {
  auto observer = std::make_shared<RecordingSessionObserver>();
  session.setObserver(observer);
  return observer;
}

// ---------------------------------------------------------------------------------------------------
// Construction

struct ConstructionCase {
  const char* name;
  // Inputs come first, in the order the table rows give them: the session parameters, then whether
  // the harness's audio device declines to build a factory.
  bool sharesDesktopAudio;
  std::optional<session::RemoteMicrophoneDestination> microphone;
  bool extendedDisplay;
  std::optional<std::uint16_t> offlineUSBPort;
  bool allowsCablePlayoutHintParameter;
  bool deviceDeclinesFactory;
  // Expected.
  bool audioDevice;
  // Expected results. factoryFromDevice means the session's factory is the very object the audio
  // device built. libraryFactories counts the factories the harness built from the library.
  bool factoryFromDevice;
  int libraryFactories;
  std::optional<TransceiverDirection> audioDirection;  // absent: no audio transceiver
  const char* audioStreamSuffix;                       // appended to the session id; nullptr: no track
  bool allowsCablePlayoutHint;
  // Prints only the row name, so a failing parameter is reported by its name rather than as raw
  // bytes.
  friend void PrintTo(const ConstructionCase& c, std::ostream* os) { *os << c.name; }
};

constexpr auto kTalkback = session::RemoteMicrophoneDestination::talkback;

// Each row lists the struct's fields in order. Two rows isolate the cable playout hint: port 50000
// with the hint parameter keeps the hint and splits the audio stream, while the same parameter
// without a port keeps neither. The last row is the only one expecting two library factories
// rather than one, and there the session's factory is not the device's.
const ConstructionCase kConstruction[] = {
    {"NoAudioUsesTheLibraryFactory", false, std::nullopt, false, std::nullopt, false, false, false, false, 1,
     std::nullopt, nullptr, false},
    {"MicrophoneOnlyReceives", false, kTalkback, false, std::nullopt, false, false, true, true, 1,
     TransceiverDirection::recvOnly, nullptr, false},
    {"DesktopAudioSends", true, std::nullopt, false, std::nullopt, false, false, true, true, 1,
     TransceiverDirection::sendOnly, "", false},
    {"DesktopAudioAndMicrophoneSendAndReceive", true, kTalkback, false, std::nullopt, false, false, true,
     true, 1, TransceiverDirection::sendRecv, "", false},
    {"ExtendedDisplayPutsAudioInItsOwnStream", true, std::nullopt, true, std::nullopt, false, false, true,
     true, 1, TransceiverDirection::sendOnly, "-audio", false},
    {"CablePlayoutHintPutsAudioInItsOwnStream", true, std::nullopt, false, 50000, true, false, true, true, 1,
     TransceiverDirection::sendOnly, "-audio", true},
    {"PlayoutHintWithoutAPortIsNotKept", true, std::nullopt, false, std::nullopt, true, false, true, true, 1,
     TransceiverDirection::sendOnly, "", false},
    {"DeviceWithoutAFactoryFallsBackToTheLibrary", true, std::nullopt, false, std::nullopt, false, true, true,
     false, 2, TransceiverDirection::sendOnly, "", false},
};

class Construction : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(Construction, BuildsTheMediaChannelsAndFactoryTheParametersAskFor) {
  const auto& c = GetParam();
  Harness harness;
  // Must be set before make(), which builds the session together with its factory.
  harness.audioDeviceDeclines = c.deviceDeclinesFactory;
  std::optional<session::AdaptiveDesktopSize> extended;
  // Any size marks the session as one for an extended display; the rows only vary whether a size
  // is given at all.
  if (c.extendedDisplay) extended = session::AdaptiveDesktopSize{1280, 800};
  auto session = harness.make({.sharesDesktopAudio = c.sharesDesktopAudio,
                               .microphone = c.microphone,
                               .extendedDisplaySize = extended,
                               .offlineUSBPort = c.offlineUSBPort,
                               .allowsCablePlayoutHint = c.allowsCablePlayoutHintParameter});

  // The device's existence and the factory's origin are checked separately. Every row that shares
  // desktop audio or has a microphone expects a device. Whether that device also supplied the
  // factory then depends only on deviceDeclinesFactory.
  EXPECT_EQ(session->audioDevice() != nullptr, c.audioDevice);
  EXPECT_EQ(harness.libraryFactoriesMade, c.libraryFactories);
  // Whenever a device exists it is asked for a factory exactly once, even in the row where it
  // declines.
  if (harness.audioDevice) {
    EXPECT_EQ(harness.audioDevice->makeFactoryCalls, 1);
  }
  // Compares through the device's weak reference to the factory it built, so an absent device and
  // a declined factory both read as false.
  EXPECT_EQ(harness.audioDevice && harness.audioDevice->madeFactory.lock() == session->factory(),
            c.factoryFromDevice);
  EXPECT_EQ(session->allowsCablePlayoutHint(), c.allowsCablePlayoutHint);

  auto& peer = Harness::connection(*session);
  // In every row the first transceiver is the video one: send-only, carrying the desktop track on
  // the session's own stream id, with H264 as its first codec preference.
  ASSERT_GE(peer.fakeTransceivers.size(), 1u);
  const auto& video = *peer.fakeTransceivers[0];
  EXPECT_EQ(video.kind(), MediaKind::video);
  EXPECT_EQ(video.direction(), TransceiverDirection::sendOnly);
  EXPECT_EQ(video.trackId, "desktop");
  EXPECT_THAT(video.streamIds(), ElementsAre(session->id()));
  EXPECT_EQ(video.videoSource, session->videoSource());
  ASSERT_FALSE(video.codecPreferences().empty());
  EXPECT_EQ(video.codecPreferences().front().name, "H264");

  // No audio direction means neither desktop audio nor a microphone was asked for, so the video
  // transceiver stays the only one.
  if (!c.audioDirection) {
    EXPECT_EQ(peer.fakeTransceivers.size(), 1u);
  } else {
    ASSERT_EQ(peer.fakeTransceivers.size(), 2u);
    const auto& audio = *peer.fakeTransceivers[1];
    EXPECT_EQ(audio.kind(), MediaKind::audio);
    EXPECT_EQ(audio.direction(), *c.audioDirection);
    // A null suffix marks the microphone-only row: the audio transceiver only receives, so it has
    // no source and belongs to no stream. An empty suffix puts audio on the video's stream id,
    // while "-audio" gives it a stream of its own, "<id>-audio".
    if (c.audioStreamSuffix == nullptr) {
      EXPECT_EQ(audio.audioSource, nullptr);
      EXPECT_TRUE(audio.streamIds().empty());
    } else {
      EXPECT_NE(audio.audioSource, nullptr);
      EXPECT_EQ(audio.trackId, "desktop-audio");
      EXPECT_THAT(audio.streamIds(), ElementsAre(session->id() + c.audioStreamSuffix));
    }
    // The viewer's microphone goes to the device's playout side.
    EXPECT_EQ(static_cast<bool>(audio.audioSink), c.microphone.has_value() && c.audioDevice);
  }

  // Exactly two channels exist before any offer. The control channel is ordered with no retransmit
  // limit (no value). The performance channel is unordered with zero retransmits, so a lost packet
  // is never resent.
  ASSERT_EQ(peer.channels.size(), 2u);
  EXPECT_EQ(peer.channels[0]->label(), "brevont.control.v1");
  EXPECT_TRUE(peer.channels[0]->ordered());
  EXPECT_EQ(peer.channels[0]->maxRetransmits(), std::nullopt);
  EXPECT_EQ(peer.channels[1]->label(), "varnex.performance.v1");
  EXPECT_FALSE(peer.channels[1]->ordered());
  EXPECT_EQ(peer.channels[1]->maxRetransmits(), std::optional<std::uint16_t>(0));
  // The session's timer exists from construction on; the close test later expects it to be gone.
  EXPECT_TRUE(session->hasTimer());
}

INSTANTIATE_TEST_SUITE_P(Table, Construction, ::testing::ValuesIn(kConstruction),
                         testing_support::NamedCase{});

struct RoutingCase {
  const char* name;
  // Inputs: how candidates flow, and the cable options. usbDisplayOption reaches the session
  // through usbAvailability.
  bool trickle;
  bool relayOnly;
  bool directOnly;
  bool extendedDisplay;
  std::optional<bool> usbDisplayOption;
  bool usbInterfacePresent;
  // Expected.
  bool directFirst;
  // directFirst and usbDisplay are read back from the session. The policy and the server list come
  // from the configuration the session handed its connection.
  bool usbDisplay;
  rtc::IceTransportPolicy policy;
  bool serversSanitised;  // the TURN server is dropped (direct only) or kept with a STUN default added
  friend void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.name; }
};

// Worked from the rows: directFirst is true exactly where trickle is on and directOnly is off. All
// three cable rows have a cable interface. So each row that fails to mark a USB session does so
// for lack of an extended display or of trickle, and a false option still counts as an answer.
const RoutingCase kRouting[] = {
    {"NonTrickleKeepsTheListAsGiven", false, false, false, false, std::nullopt, false, false, false,
     rtc::IceTransportPolicy::all, false},
    {"TrickleHoldsRelayAndAddsStun", true, false, false, false, std::nullopt, false, true, false,
     rtc::IceTransportPolicy::all, true},
    {"DirectOnlyNeverHoldsAndDropsTurn", true, false, true, false, std::nullopt, false, false, false,
     rtc::IceTransportPolicy::all, true},
    {"RelayOnlyTurnsTheTransportPolicy", false, true, false, false, std::nullopt, false, false, false,
     rtc::IceTransportPolicy::relay, false},
    {"UsbOptionFalseStillMarksAUsbSession", true, false, false, true, false, true, true, true,
     rtc::IceTransportPolicy::all, true},
    {"UsbOptionNeedsAnExtendedDisplay", true, false, false, false, true, true, true, false,
     rtc::IceTransportPolicy::all, true},
    {"UsbOptionNeedsTrickle", false, false, false, true, true, true, false, false,
     rtc::IceTransportPolicy::all, false},
};

class Routing : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(Routing, CandidateRoutingAndIceConfigurationFollowTheParameters) {
  const auto& c = GetParam();
  Harness harness;
  if (c.usbInterfacePresent) harness.usbAddresses = {"172.20.10.2"};
  // Two servers go in: a valid TURN entry and one whose URL is not an ICE scheme. This lets every
  // row check that the invalid one is dropped.
  const session::IceServer turn{{"turn:turn.example.net:3478"}, "user", "secret"};
  const session::IceServer broken{{"http://not-ice"}, std::nullopt, std::nullopt};
  std::optional<session::AdaptiveDesktopSize> extended;
  if (c.extendedDisplay) extended = session::AdaptiveDesktopSize{1280, 800};
  auto session = harness.make({.iceServers = {turn, broken},
                               .relayOnly = c.relayOnly,
                               .directOnly = c.directOnly,
                               .trickle = c.trickle,
                               .extendedDisplaySize = extended,
                               .usbDisplay = usbAvailability(c.usbDisplayOption)});

  EXPECT_EQ(session->directFirst(), c.directFirst);
  EXPECT_EQ(session->usbDisplay(), c.usbDisplay);
  const auto& configuration = Harness::connection(*session).configuration;
  EXPECT_EQ(configuration.iceTransportPolicy, c.policy);
  // The invalid server never reaches the connection.
  for (const auto& server : configuration.iceServers) EXPECT_TRUE(server.isValid());
  // Server count worked through. A trickle row without directOnly keeps TURN and gains a STUN
  // default, giving 2. The directOnly row drops TURN but keeps the default, giving 1. A
  // non-trickle row keeps TURN alone, giving 1.
  const bool hasTurn = std::ranges::find(configuration.iceServers, turn) != configuration.iceServers.end();
  EXPECT_EQ(hasTurn, !c.directOnly);
  EXPECT_EQ(configuration.iceServers.size(), c.serversSanitised && !c.directOnly ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Routing, ::testing::ValuesIn(kRouting), testing_support::NamedCase{});

TEST(PeerSessionConstruction, StoresDetectedTunnelsWhenNoneArePreferredButGivesTheGateTheEmptySet) {
  Harness harness;
  // Without preferred tunnels, the session stores exactly what the harness detected. With a
  // preferred address, only that address is kept.
  auto detected = harness.make({.trickle = true});
  EXPECT_EQ(detected->tunnelAddresses(), harness.detectedTunnels);
  auto preferred = harness.make({.trickle = true, .tunnelAddresses = {"100.64.0.7"}});
  EXPECT_EQ(preferred->tunnelAddresses(), std::set<std::string>{"100.64.0.7"});

  // The gate of the first session prefers no tunnel: a host candidate on a detected tunnel address flows
  // at once; the second holds direct candidates that are not on its tunnel.
  auto firstObserver = std::make_shared<RecordingSessionObserver>();
  auto secondObserver = std::make_shared<RecordingSessionObserver>();
  detected->setObserver(firstObserver);
  preferred->setObserver(secondObserver);
  const auto& first = firstObserver->candidates;
  const auto& second = secondObserver->candidates;
  const rtc::IceCandidate lan{kHostCandidate, "video0", 0};
  Harness::connection(*detected).simulateLocalCandidate(lan);
  Harness::connection(*preferred).simulateLocalCandidate(lan);
  // One candidate reached the first observer and none reached the second. Nothing in this test
  // releases the held one.
  EXPECT_EQ(first.size(), 1u);
  EXPECT_TRUE(second.empty());
}

TEST(PeerSessionConstruction, NoConnectionMeansEveryOfferFailsAsUnavailable) {
  Harness harness;
  auto environment = harness.environment();
  // Replaces the library factory with one whose next connection fails, so create() meets the
  // failure while building its peer connection.
  environment.makeLibraryFactory = [] {
    auto factory = std::make_unique<rtc::FakePeerConnectionFactory>();
    factory->failNextConnection = rtc::RtcError{rtc::RtcErrorKind::libraryFailure, "no"};
    return factory;
  };
  // Creation still succeeds, with a null peer. The failure only surfaces when an offer is asked
  // for.
  auto session = PeerSession::create({}, std::move(environment));
  EXPECT_EQ(session->peer(), nullptr);
  // With no connection, the offer completes at once, with no pending work run and no timer
  // advanced, and fails as unavailable.
  auto offer = started(session->makeOffer("h", "n", {1, 100, 100}, true, true));
  ASSERT_TRUE(offer->has_value());
  ASSERT_FALSE(**offer);
  EXPECT_EQ(protocolFailure((*offer)->error()), ProtocolFailure::unavailable);
}

// The session identifier: a new lower-case UUID per session, the video's stream identifier, and the
// exact text a viewer must echo. An answer that echoes it in another letter case belongs to no session.
TEST(PeerSessionIdentifier, IsANewLowerCaseUuidThatAnswersMustEchoExactly) {
  Harness harness;
  auto first = harness.make();
  auto second = harness.make();
  EXPECT_NE(first->id(), second->id());
  for (const auto& id : {first->id(), second->id()}) {
    EXPECT_TRUE(session::isIdentifierText(id));
    // The pattern requires lower-case hex, a version nibble of 4 and a variant nibble of 8, 9, a
    // or b: the layout of a random UUID.
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
  }
  ASSERT_TRUE(harness.offer(*first));
  EXPECT_EQ(first->offer()->sessionID, first->id());

  // Upper-casing changes only the letter digits, so this text names the same session in everything
  // but case. The session must still refuse it with wrongSession and stay unapproved. The exact
  // answer that follows is then approved normally.
  std::string upper = first->id();
  std::ranges::transform(upper, upper.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const auto refused = harness.approve(*first, harness.answerFor(*first, true, std::nullopt, upper));
  ASSERT_FALSE(refused);
  EXPECT_EQ(protocolFailure(refused.error()), ProtocolFailure::wrongSession);
  EXPECT_FALSE(first->approved());
  EXPECT_TRUE(harness.approve(*first, harness.answerFor(*first)));
  EXPECT_TRUE(first->approved());
}

// ---------------------------------------------------------------------------------------------------
// Offer

TEST(PeerSessionOffer, CarriesTheSessionAndOnlyTheFeaturesItHas) {
  Harness harness;
  auto session = harness.make();
  const auto observer = observe(*session);
  auto& statuses = observer->statuses;
  // Offers with control and trickle on display 3 at 2560 by 1440. The geometry passed here becomes
  // the session's active geometry.
  const auto encoded = harness.offer(*session, /*control=*/true, /*trickle=*/true, {3, 2560, 1440});
  ASSERT_TRUE(encoded);
  const auto json = session::Json::parse(*encoded);
  // This is the exact key set of the offer. There are no audio or clipboard keys, because this
  // session shares no audio and enabled no clipboard.
  EXPECT_THAT(testing_support::keysOf(json),
              ElementsAre("control", "expiresAt", "fileTransfer", "geometry", "hostID", "hostName", "kind",
                          "sdp", "sessionID", "trickle", "version"));
  EXPECT_EQ(json["kind"], "offer");
  EXPECT_EQ(json["sessionID"], session->id());
  // The expiry is the harness wall clock plus 300 seconds, which matches the five minutes in the
  // status text. For a wall clock of 1000 it would be 1300.
  EXPECT_EQ(json["expiresAt"].get<double>(), harness.wallClock + 300);
  EXPECT_EQ(session->activeGeometry(), (session::DisplayGeometry{3, 2560, 1440}));
  EXPECT_THAT(statuses, ElementsAre("Invitation ready. It expires in five minutes."));
  // Control with trickle keeps the playout-delay extension, sent by the video only.
  EXPECT_THAT(json["sdp"].get<std::string>(), HasSubstr("playout-delay"));
  const auto& video = *Harness::connection(*session).fakeTransceivers[0];
  EXPECT_EQ(video.headerExtensionsToNegotiate().front().direction, TransceiverDirection::sendOnly);
}

TEST(PeerSessionOffer, WithoutControlAndTrickleDropsThePlayoutDelayAndStopsTheExtension) {
  Harness harness;
  auto session = harness.make();
  // The same offer without control removes the playout-delay line from the SDP. It also marks the
  // video's first extension as stopped, rather than merely leaving it out.
  const auto encoded = harness.offer(*session, /*control=*/false, /*trickle=*/true);
  ASSERT_TRUE(encoded);
  EXPECT_THAT(session::Json::parse(*encoded)["sdp"].get<std::string>(), Not(HasSubstr("playout-delay")));
  EXPECT_EQ(
      Harness::connection(*session).fakeTransceivers[0]->headerExtensionsToNegotiate().front().direction,
      TransceiverDirection::stopped);
}

TEST(PeerSessionOffer, AudioStreamLeavesTheVideoStreamWhenControlIsOffered) {
  Harness harness;
  auto session = harness.make({.sharesDesktopAudio = true});
  // Index 1 is the audio transceiver, present because desktop audio is shared. Before any offer it
  // shares the session's stream id with the video. Offering with control moves it to "<id>-audio",
  // and the stored offer then announces audio.
  const auto& audio = *Harness::connection(*session).fakeTransceivers[1];
  EXPECT_THAT(audio.streamIds(), ElementsAre(session->id()));
  ASSERT_TRUE(harness.offer(*session, /*control=*/true));
  EXPECT_THAT(audio.streamIds(), ElementsAre(session->id() + "-audio"));
  EXPECT_EQ(session->offer()->audio, true);
}

constexpr const char* kOfferHostID = "0b7f3a2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b";  // the harness offer's host

// A "share" announcement of `name` on the session's attachments channel, for this host and session.
std::string shareAnnouncement(const PeerSession& session, double wallClock, std::string name = "Photos") {
  // The grant binds the host the harness offer uses, this session's id, the share's name and the
  // current wall clock. value() throws if the announcement cannot be encoded, which fails the test
  // loudly.
  const auto grant = attachments::AttachmentGrant::make(kOfferHostID, session.id(), std::move(name), wallClock);
  return attachments::encode(attachments::AttachmentAnnouncement{"share", grant}.toJson()).value();
}

TEST(PeerSessionOffer, OpensTheAttachmentsChannelOnceAndNeverForAnExtendedDisplay) {
  testing_support::application();
  Harness harness;
  auto session = harness.make();
  const auto observer = observe(*session);
  const auto& workspaces = observer->workspaces;
  // Two offers in a row still leave exactly one attachments channel: a repeated offer opens no
  // second one.
  ASSERT_TRUE(harness.offer(*session));
  ASSERT_TRUE(harness.offer(*session));
  auto& peer = Harness::connection(*session);
  EXPECT_EQ(std::ranges::count_if(peer.channels,
                                  [](const auto& c) { return c->label() == "brevont.attachments.v1"; }),
            1);
  ASSERT_NE(session->attachmentBridge(), nullptr);
  EXPECT_EQ(session->attachmentBridge()->channel(), session->attachmentChannel());

  // The bridge serves the channel through the session: a share for this host and session starts a
  // loopback workspace and the session reports it.
  auto& attachments = fake(session->attachmentChannel());
  attachments.simulateState(DataChannelState::open);
  attachments.simulateMessage(DataBuffer::text(shareAnnouncement(*session, harness.wallClock)));
  // The workspace appears asynchronously, so the test polls until the observer holds two reports.
  // The first carries no URL; the second carries a loopback URL and the announced name.
  ASSERT_TRUE(testing_support::waitUntil([&] { return workspaces.size() == 2; }));
  EXPECT_EQ(workspaces[0].url, std::nullopt);
  ASSERT_TRUE(workspaces[1].url);
  EXPECT_TRUE(workspaces[1].url->string().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(workspaces[1].name, "Photos");

  // An extended-display session offered without control gets neither an attachments channel nor a
  // bridge.
  auto extended = harness.make({.extendedDisplaySize = session::AdaptiveDesktopSize{1280, 800}});
  ASSERT_TRUE(harness.offer(*extended, /*control=*/false));
  EXPECT_EQ(extended->attachmentChannel(), nullptr);
  EXPECT_EQ(extended->attachmentBridge(), nullptr);
}

// The attachments channel is screened by the session with the bridge's own limits.
TEST(PeerSessionChannels, AttachmentsChannelTakes65536BytesAndClosesOnMoreOrOnBinary) {
  testing_support::application();
  Harness harness;
  auto session = harness.make();
  ASSERT_TRUE(harness.offer(*session));
  auto& attachments = fake(session->attachmentChannel());
  attachments.simulateState(DataChannelState::open);
  // A real announcement padded with spaces to exactly 65,536 bytes stays parseable. It therefore
  // sits precisely at the limit and must be accepted without a close.
  auto text = shareAnnouncement(*session, harness.wallClock);
  text.resize(65'536, ' ');  // JSON allows trailing white space
  attachments.simulateMessage(DataBuffer::text(text));
  EXPECT_EQ(attachments.closeCalls, 0);
  ASSERT_TRUE(testing_support::waitUntil([&] { return session->attachmentBridge()->workspace() != nullptr; }));

  // One more byte, 65,537 in all, closes the channel synchronously, before any event is drained. A
  // one-byte binary message then closes it again, counted as a second close call.
  text.push_back(' ');
  attachments.simulateMessage(DataBuffer::text(text));
  EXPECT_EQ(attachments.closeCalls, 1);  // on the library's thread, at once
  const std::uint8_t byte = 1;
  attachments.simulateMessage(DataBuffer::binaryBytes({&byte, 1}));
  EXPECT_EQ(attachments.closeCalls, 2);
  // The channel's close closes the bridge, which ends its workspace.
  attachments.simulateState(DataChannelState::closed);
  EXPECT_TRUE(session->attachmentBridge()->closed());
  EXPECT_EQ(session->attachmentBridge()->workspace(), nullptr);
}

TEST(PeerSessionChannels, NinthUnhandledAttachmentsMessageClosesTheChannel) {
  testing_support::application();
  Harness harness;
  auto session = harness.make();
  ASSERT_TRUE(harness.offer(*session));
  auto& attachments = fake(session->attachmentChannel());
  attachments.simulateState(DataChannelState::open);
  // An announcement of kind "other" with no grant is a message the bridge does not handle, so each
  // copy keeps its place until it is processed.
  const auto text =
      attachments::encode(attachments::AttachmentAnnouncement{"other", std::nullopt}.toJson()).value();
  // Eight such messages in flight are tolerated; the ninth closes the channel before the event
  // loop has processed any of them.
  for (int i = 0; i < 8; ++i) attachments.simulateMessage(DataBuffer::text(text));
  EXPECT_EQ(attachments.closeCalls, 0);
  attachments.simulateMessage(DataBuffer::text(text));
  EXPECT_EQ(attachments.closeCalls, 1);
  // Running the event loop for 50 ms lets the queued messages be processed before the next eight
  // arrive.
  testing_support::drainEvents(std::chrono::milliseconds(50));
  // Handled messages give their places back; the other channels never had this bound.
  for (int i = 0; i < 8; ++i) attachments.simulateMessage(DataBuffer::text(text));
  EXPECT_EQ(attachments.closeCalls, 1);
  testing_support::drainEvents(std::chrono::milliseconds(50));
  // The bridge is still open at the end: the channel was asked to close, but no closed state was
  // ever reported in this test.
  EXPECT_FALSE(session->attachmentBridge()->closed());
}

struct ExtendedRefusalCase {
  const char* name;
  bool control;
  bool fileReceiver;
  bool clipboard;
  bool microphone;
  friend void PrintTo(const ExtendedRefusalCase& c, std::ostream* os) { *os << c.name; }
};

// Each row enables exactly one feature an extended display cannot carry, so every refusal traces
// back to that single feature.
const ExtendedRefusalCase kExtendedRefusals[] = {
    {"Control", true, false, false, false},
    {"FileReceiver", false, true, false, false},
    {"Clipboard", false, false, true, false},
    {"Microphone", false, false, false, true},
};

class ExtendedDisplayOffer : public ::testing::TestWithParam<ExtendedRefusalCase> {};

TEST_P(ExtendedDisplayOffer, RefusesWhatAnExtendedDisplayCannotCarry) {
  const auto& c = GetParam();
  Harness harness;
  std::optional<session::RemoteMicrophoneDestination> microphone;
  if (c.microphone) microphone = kTalkback;
  auto session = harness.make(
      {.microphone = microphone, .extendedDisplaySize = session::AdaptiveDesktopSize{1280, 800}});
  // Enabling file receiving or the clipboard is accepted on an extended-display session; the
  // refusal only comes when the offer is made.
  if (c.fileReceiver) {
    ASSERT_TRUE(session->enableFileReceiving(std::make_shared<FakeFileReceiver>(harness.log)));
  }
  if (c.clipboard) {
    ASSERT_TRUE(session->enableClipboard(std::make_shared<FakeClipboardExchange>(harness.log)));
  }
  const auto offer = harness.offer(*session, c.control);
  ASSERT_FALSE(offer);
  // The refused offer fails as unavailable and leaves no stored offer on the session.
  EXPECT_EQ(protocolFailure(offer.error()), ProtocolFailure::unavailable);
  EXPECT_FALSE(session->offer());
}

INSTANTIATE_TEST_SUITE_P(Table, ExtendedDisplayOffer, ::testing::ValuesIn(kExtendedRefusals),
                         testing_support::NamedCase{});

struct CandidateWaitCase {
  const char* name;
  bool candidateInDescription;
  std::optional<double> closeAfterSeconds;
  std::optional<ProtocolFailure> failure;
  friend void PrintTo(const CandidateWaitCase& c, std::ostream* os) { *os << c.name; }
};

// A close at 5 seconds is seen by the wait and reported as unavailable. The first row shows that a
// candidate in the description is enough once the wait runs out, even though gathering never
// completes.
const CandidateWaitCase kCandidateWaits[] = {
    {"GatheringNeverEndsButACandidateIsThere", true, std::nullopt, std::nullopt},
    {"GatheringNeverEndsAndNoCandidate", false, std::nullopt, ProtocolFailure::networkSetupTimedOut},
    {"ClosedWhileWaiting", true, 5.0, ProtocolFailure::unavailable},
    // The last pause ends the wait without a further check; the close is then found by the checks after it.
    {"ClosedDuringTheLastPause", true, 9.95, ProtocolFailure::networkSetupTimedOut},
};

class CandidateWait : public ::testing::TestWithParam<CandidateWaitCase> {};

TEST_P(CandidateWait, WaitsAtMostAHundredStepsForGathering) {
  const auto& c = GetParam();
  Harness harness;
  auto session = harness.make();
  auto& peer = Harness::connection(*session);
  // The offer's SDP starts without candidates, so only the candidates simulated below can satisfy
  // the wait.
  peer.offerSdp = descriptionWithCandidates({});
  // Trickle is off, so the offer has to wait for candidates in the local description before it can
  // finish.
  auto result = started(session->makeOffer("h-id", "Desk", {1, 800, 600}, false, /*trickle=*/false));
  // Runs the connection's queued work so the offer reaches its wait on gathering.
  peer.runPending();
  // Candidates appear in the local description, but gathering is never marked complete, so only
  // the end of the wait can release the offer.
  if (c.candidateInDescription)
    peer.simulateLocalDescriptionCandidates(std::string("a=") + kHostCandidate + "\r\n");
  const double closeAt = c.closeAfterSeconds.value_or(9.95);
  harness.timers.advance(closeAt);
  EXPECT_FALSE(result->has_value()) << "still waiting";
  if (c.closeAfterSeconds) session->close("Stopped sharing.");
  // The total advance is always 10.01 seconds. For the default 9.95 the second step is 0.06; for
  // the 5-second close it is 5.01. Either way the timers land just past the ten seconds that the
  // wait's hundred steps add up to.
  harness.timers.advance(10.0 - closeAt + 0.01);
  ASSERT_TRUE(result->has_value());
  if (c.failure) {
    ASSERT_FALSE(**result);
    EXPECT_EQ(protocolFailure((*result)->error()), c.failure);
  } else {
    // With a candidate present, the offer is built after the last step, and its SDP carries the
    // candidate found in the description.
    ASSERT_TRUE(**result) << "offer built after the last step";
    EXPECT_THAT(session->offer()->sdp, HasSubstr("a=candidate:"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CandidateWait, ::testing::ValuesIn(kCandidateWaits),
                         testing_support::NamedCase{});

TEST(PeerSessionOffer, CancellingTheWaitEndsTheOfferWithTheCancellation) {
  Harness harness;
  auto session = harness.make();
  auto& peer = Harness::connection(*session);
  // The stop token goes into the offer. Requesting stop and then advancing a tenth of a second
  // lets the wait see it, so the offer fails with OperationCancelled, which is not a
  // ProtocolFailure.
  std::stop_source stop;
  auto result = started(session->makeOffer("h-id", "Desk", {1, 800, 600}, false, false, stop.get_token()));
  peer.runPending();
  stop.request_stop();
  harness.timers.advance(0.1);
  ASSERT_TRUE(result->has_value());
  ASSERT_FALSE(**result);
  EXPECT_TRUE(std::holds_alternative<OperationCancelled>((*result)->error()));
}

TEST(PeerSessionOffer, DirectOnlyStripsRelayLinesAndFileAndClipboardAreAnnounced) {
  Harness harness;
  auto session = harness.make({.directOnly = true});
  ASSERT_TRUE(session->enableFileReceiving(std::make_shared<FakeFileReceiver>(harness.log)));
  ASSERT_TRUE(session->enableClipboard(std::make_shared<FakeClipboardExchange>(harness.log)));
  auto& peer = Harness::connection(*session);
  // The SDP starts empty. Then host and relay candidates both appear and gathering completes, so
  // the short advance after that lets the waiting offer finish.
  peer.offerSdp = descriptionWithCandidates({});
  auto result = started(session->makeOffer("h-id", "Desk", {1, 800, 600}, false, false));
  peer.runPending();
  peer.simulateLocalDescriptionCandidates(std::string("a=") + kHostCandidate + "\r\na=" + kRelayCandidate +
                                          "\r\n");
  peer.simulateGatheringState(rtc::IceGatheringState::complete);
  harness.timers.advance(0.1);
  ASSERT_TRUE(result->has_value() && **result);
  EXPECT_THAT(session->offer()->sdp, HasSubstr(kHostCandidate));
  EXPECT_THAT(session->offer()->sdp, Not(HasSubstr("typ relay")));
  // File transfer and clipboard are announced because both were enabled before the offer was made.
  EXPECT_TRUE(session->offer()->fileTransfer);
  EXPECT_EQ(session->offer()->clipboard, true);
  // Both are only possible before the offer.
  EXPECT_FALSE(session->enableFileReceiving(std::make_shared<FakeFileReceiver>(harness.log)));
  EXPECT_FALSE(session->enableClipboard(std::make_shared<FakeClipboardExchange>(harness.log)));
}

// ---------------------------------------------------------------------------------------------------
// Answer and remote candidates

TEST(PeerSessionAnswer, RefusedAnswersLeaveTheSessionOpenAndASecondApprovalIsUnavailable) {
  Harness harness;
  auto session = harness.make();
  ASSERT_TRUE(harness.offer(*session));
  // An empty JSON object is no answer. It fails as invalidInvitation but leaves the session open
  // and unapproved, so a correct answer can still follow.
  const auto garbage = harness.approve(*session, "{}");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(protocolFailure(garbage.error()), ProtocolFailure::invalidInvitation);
  EXPECT_FALSE(session->approved());
  EXPECT_FALSE(session->closed());

  ASSERT_TRUE(harness.approve(*session, harness.answerFor(*session)));
  EXPECT_TRUE(session->approved());
  // Approval starts the performance task exactly once and installs the remote description as an
  // answer.
  EXPECT_EQ(harness.activities->performanceTasksStarted, 1);
  EXPECT_EQ(Harness::connection(*session).remoteDescription()->type, rtc::SdpType::answer);
  // A second approval of an already approved session fails as unavailable instead of replacing the
  // remote description.
  const auto again = harness.approve(*session, harness.answerFor(*session));
  ASSERT_FALSE(again);
  EXPECT_EQ(protocolFailure(again.error()), ProtocolFailure::unavailable);
}

TEST(PeerSessionAnswer, ARefusedRemoteDescriptionClosesTheSession) {
  Harness harness;
  auto session = harness.make();
  const auto observer = observe(*session);
  auto& statuses = observer->statuses;
  ASSERT_TRUE(harness.offer(*session));
  // Makes the next remote description the connection is given fail, so approval runs into the
  // library's refusal.
  Harness::connection(*session).failNextDescription =
      rtc::RtcError{rtc::RtcErrorKind::invalidDescription, "bad"};
  const auto result = harness.approve(*session, harness.answerFor(*session));
  ASSERT_FALSE(result);
  // The library error comes back as is, not as a ProtocolFailure. Unlike the refusals in the test
  // above, the session closes and reports that the answer was rejected.
  EXPECT_TRUE(std::holds_alternative<rtc::RtcError>(result.error()));
  EXPECT_TRUE(session->closed());
  EXPECT_EQ(statuses.back(), "Browser answer was rejected. Create a new invitation.");
}

TEST(PeerSessionAnswer, ExpiredOfferIsReportedAndDoesNotClose) {
  Harness harness;
  auto session = harness.make();
  ASSERT_TRUE(harness.offer(*session));
  const auto answer = harness.answerFor(*session);
  // Adding exactly 300 seconds puts the wall clock on the expiry, so an answer at that moment is
  // already refused. Unlike a refused remote description, this refusal leaves the session open.
  harness.wallClock += 300;
  const auto result = harness.approve(*session, answer);
  ASSERT_FALSE(result);
  EXPECT_FALSE(session->closed());
}

TEST(PeerSessionAnswer, CableSessionPointsTheAnswerAtTheLoopbackBridge) {
  Harness harness;
  // A cable session on port 50123: its connection is limited to loopback, and the answer's
  // loopback candidate is pointed at that port.
  auto session = harness.make({.offlineUSBPort = 50123});
  ASSERT_TRUE(harness.offer(*session));
  const auto& offer = *session->offer();
  // Built by hand so that the answer carries a single loopback host candidate on port 61000.
  session::PairingDescription answer(
      {.kind = "answer",
       .hostID = offer.hostID,
       .hostName = offer.hostName,
       .sessionID = offer.sessionID,
       .expiresAt = offer.expiresAt,
       .geometry = offer.geometry,
       .control = true,
       .fileTransfer = false,
       .trickle = true,
       .sdp = descriptionWithCandidates({"candidate:9 1 udp 2130706431 127.0.0.1 61000 typ host"})});
  ASSERT_TRUE(harness.approve(*session, *answer.encoded()));
  const auto remote = Harness::connection(*session).remoteDescription();
  // The remote description holds the same candidate with port 61000 replaced by the cable port
  // 50123.
  EXPECT_THAT(remote->sdp, HasSubstr("candidate:9 1 udp 2130706431 127.0.0.1 50123 typ host"));
  // The cable configuration: loopback only, no servers.
  EXPECT_THAT(Harness::connection(*session).configuration.localAddresses, ElementsAre("127.0.0.1"));

  // An answer without a loopback candidate cannot be bridged: rejected and closed.
  auto other = harness.make({.offlineUSBPort = 50123});
  ASSERT_TRUE(harness.offer(*other));
  const auto refused = harness.approve(*other, harness.answerFor(*other));
  ASSERT_FALSE(refused);
  // The failure is reported as networkSetupTimedOut, the same kind as a gathering wait that ran
  // out.
  EXPECT_EQ(protocolFailure(refused.error()), ProtocolFailure::networkSetupTimedOut);
  EXPECT_TRUE(other->closed());
}

struct MicrophoneCase {
  const char* name;
  std::optional<session::RemoteMicrophoneDestination> answered;
  std::optional<TransceiverDirection> negotiated;
  bool answerAccepted;
  bool canReceive;
  friend void PrintTo(const MicrophoneCase& c, std::ostream* os) { *os << c.name; }
};

// Only the first row receives. The answer must name talkback, the offered destination, and the
// audio must have negotiated as receiving. Naming another destination rejects the whole answer.
// Declining, an inactive direction or an unknown one each accept the answer but without the
// microphone.
const MicrophoneCase kMicrophone[] = {
    {"SameDestinationReceiving", kTalkback, TransceiverDirection::recvOnly, true, true},
    {"OtherDestinationIsNoAnswerToThisOffer", session::RemoteMicrophoneDestination::macApps,
     TransceiverDirection::recvOnly, false, false},
    {"Declined", std::nullopt, TransceiverDirection::recvOnly, true, false},
    {"NegotiatedInactive", kTalkback, TransceiverDirection::inactive, true, false},
    {"DirectionUnknown", kTalkback, std::nullopt, true, false},
};

class Microphone : public ::testing::TestWithParam<MicrophoneCase> {};

TEST_P(Microphone, IsReceivedOnlyWhenTheAnswerNamesTheSameDestinationAndTheAudioReceives) {
  const auto& c = GetParam();
  Harness harness;
  auto session = harness.make({.microphone = kTalkback});
  ASSERT_TRUE(harness.offer(*session));
  // The negotiated direction is set on the audio transceiver before approval, so the outcome of
  // approval reflects it.
  Harness::connection(*session).fakeTransceivers[1]->simulateNegotiated("audio1", c.negotiated);
  EXPECT_EQ(harness.approve(*session, harness.answerFor(*session, true, c.answered)).has_value(),
            c.answerAccepted);
  EXPECT_EQ(session->canReceiveMicrophone(), c.canReceive);
}

INSTANTIATE_TEST_SUITE_P(Table, Microphone, ::testing::ValuesIn(kMicrophone), testing_support::NamedCase{});

TEST(PeerSessionCandidates, QueuedBeforeTheAnswerAtMost128AndAppliedInOrderAfterIt) {
  Harness harness;
  auto session = harness.make();
  ASSERT_TRUE(harness.offer(*session));
  // Each candidate is distinct by foundation and port so the order of application can be checked:
  // i = 3 gives foundation 3 on port 40003.
  auto candidateAt = [](int i) {
    return session::SignalCandidate{"candidate:" + std::to_string(i) + " 1 udp 2130706431 192.0.2.7 " +
                                        std::to_string(40000 + i) + " typ host",
                                    "video0", 0, std::nullopt};
  };
  // Before the answer, each candidate's result is already successful on return, because the
  // candidate is only queued.
  for (int i = 0; i < 128; ++i) {
    auto queued = started(session->addRemoteCandidate(candidateAt(i)));
    ASSERT_TRUE(queued->has_value() && **queued) << i;
  }
  // The 129th candidate fails as invalidInvitation. The queue stays at 128 rather than dropping an
  // older entry.
  auto overflow = started(session->addRemoteCandidate(candidateAt(128)));
  ASSERT_TRUE(overflow->has_value());
  ASSERT_FALSE(**overflow);
  EXPECT_EQ(protocolFailure((*overflow)->error()), ProtocolFailure::invalidInvitation);
  EXPECT_EQ(session->queuedRemoteCandidates(), 128u);

  // Approval applies all 128 in the order they arrived, then empties the queue.
  ASSERT_TRUE(harness.approve(*session, harness.answerFor(*session)));
  const auto& added = Harness::connection(*session).addedCandidates;
  ASSERT_EQ(added.size(), 128u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(added[static_cast<std::size_t>(i)].sdp, candidateAt(i).sdp);
  EXPECT_EQ(session->queuedRemoteCandidates(), 0u);

  // After the answer a candidate goes straight to the connection.
  auto late = started(session->addRemoteCandidate(candidateAt(200)));
  // Unlike the queued candidates, this one's result only completes once the connection's pending
  // work runs.
  Harness::connection(*session).runPending();
  ASSERT_TRUE(late->has_value() && **late);
  EXPECT_EQ(Harness::connection(*session).addedCandidates.back().sdp, candidateAt(200).sdp);
}

TEST(PeerSessionCandidates, InvalidRefusedRelayIgnoredWhenDirectOnly) {
  Harness harness;
  auto session = harness.make({.directOnly = true});
  // Checked before any offer. Malformed text fails as invalidInvitation, while a relay candidate
  // on a direct-only session succeeds but is not queued.
  auto invalid = started(session->addRemoteCandidate({"not a candidate", std::nullopt, 0, std::nullopt}));
  ASSERT_TRUE(invalid->has_value());
  EXPECT_EQ(protocolFailure((*invalid)->error()), ProtocolFailure::invalidInvitation);
  auto relay = started(session->addRemoteCandidate({kRelayCandidate, "video0", 0, std::nullopt}));
  ASSERT_TRUE(relay->has_value() && **relay);
  EXPECT_EQ(session->queuedRemoteCandidates(), 0u);
}

TEST(PeerSessionCandidates, UsbSessionRecordsTheViewersCableEndpoints) {
  Harness harness;
  auto session = harness.make({.trickle = true,
                               .extendedDisplaySize = session::AdaptiveDesktopSize{1280, 800},
                               .usbDisplay = session::USBDisplayAvailability::ready});
  ASSERT_TRUE(harness.offer(*session, /*control=*/false));
  ASSERT_TRUE(harness.approve(*session, harness.answerFor(*session, false)));
  // The last field is the candidate's usbDisplay flag. The interface suffix "%en3" is stripped, so
  // the endpoint is recorded as address fe80::1 with port 62000.
  auto added = started(session->addRemoteCandidate(
      {"candidate:5 1 udp 2130706431 fe80::1%en3 62000 typ host", "video0", 0, true}));
  Harness::connection(*session).runPending();
  ASSERT_TRUE(added->has_value() && **added);
  EXPECT_TRUE(session->usbRoute().remoteEndpoints.contains({"fe80::1", 62000}));
}

// ---------------------------------------------------------------------------------------------------
// Tick and close

TEST(PeerSessionTick, AnUnansweredOrUnconnectedInvitationExpiresAfterFiveMinutes) {
  Harness harness;
  auto session = harness.make();
  const auto observer = observe(*session);
  auto& statuses = observer->statuses;
  ASSERT_TRUE(harness.offer(*session));
  ASSERT_TRUE(harness.approve(*session, harness.answerFor(*session)));  // approved, control never opens
  // Expiry runs on the wall clock and is checked as the timers advance. At 299.9 seconds the
  // session survives a tick; at exactly 300 it closes. Approval alone does not stop the expiry
  // while control never opens.
  harness.wallClock += 299.9;
  harness.timers.advance(0.5);
  EXPECT_FALSE(session->closed());
  harness.wallClock += 0.1;
  harness.timers.advance(0.5);
  EXPECT_TRUE(session->closed());
  EXPECT_EQ(statuses.back(), "Invitation expired. Create a new invitation.");
}

TEST(PeerSessionTick, TheControlChannelOpeningAsksTheEncoderForAKeyFrame) {
  Harness harness;
  auto session = harness.make();
  // The source must be the harness's own video source type so its key frame requests can be
  // counted.
  auto source = std::dynamic_pointer_cast<rtc::FakeVideoSource>(session->videoSource());
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(harness.offer(*session));
  ASSERT_TRUE(harness.approve(*session, harness.answerFor(*session)));
  // After approval, but before the control channel opens, no key frame is requested; the channel's
  // opening then asks exactly once.
  EXPECT_EQ(source->keyFrameRequests, 0);  // nothing reaches the viewer yet
  fake(session->channel()).simulateState(rtc::DataChannelState::open);
  EXPECT_EQ(source->keyFrameRequests, 1);
}

TEST(PeerSessionTick, OnceControlOpensOnlyTheHeartbeatEndsTheSessionAtMostHalfASecondLate) {
  Harness harness;
  auto session = harness.make();
  const auto observer = observe(*session);
  auto& statuses = observer->statuses;
  // After connect() the session has an authority, and its status names both screen and control.
  harness.connect(*session);
  ASSERT_TRUE(session->authority());
  EXPECT_EQ(statuses.back(), "Connected · screen and control");
  // The authority's deadline is on the uptime clock. Advancing to 0.01 s before it keeps the
  // session open, and one more half second closes it. Worked: with a deadline of 10 s and an
  // uptime of 2 s, the first advance is 7.99 s, and the close comes by 10.49 s.
  const double deadline = session->authority()->deadline();
  harness.wallClock += 1000;  // the invitation's expiry no longer applies
  harness.timers.advance(deadline - harness.timers.uptime() - 0.01);
  EXPECT_FALSE(session->closed());
  harness.timers.advance(0.5);
  EXPECT_TRUE(session->closed());
  EXPECT_TRUE(session->authority()->revoked());
  EXPECT_EQ(statuses.back(), "Session expired after losing the browser heartbeat.");
}

TEST(PeerSessionTick, ReportsTheFrontmostApplicationOnceThenOnlyOnChanges) {
  Harness harness;
  auto session = harness.make();
  harness.connect(*session);
  auto& control = fake(session->channel());
  // The viewer asks for the Mac controls; once they went out, the tick reports the frontmost application.
  session->control().handleMessage(paddedJson(
      harness.message(*session, "heartbeat", [](auto& m) { m.text = "mac-controls-v1"; }).toJson()));
  ASSERT_TRUE(session->control().sentControlCapabilities());
  // Counts sent control messages that contain a frontmostApplication key, so each report adds one.
  auto frontmostSent = [&] {
    return std::ranges::count_if(control.sent, [](const DataBuffer& m) {
      return std::string(m.textView()).find("\"frontmostApplication\"") != std::string::npos;
    });
  };
  harness.sink->frontmost = session::MacApplication{"org.gnome.TextEditor", "Text Editor"};
  // Two ticks with the same application send one report. Clearing the application sends a second,
  // since having none is itself a change. Setting it back sends a third.
  session->tick();
  session->tick();
  EXPECT_EQ(frontmostSent(), 1);
  harness.sink->frontmost.reset();
  session->tick();
  EXPECT_EQ(frontmostSent(), 2);
  harness.sink->frontmost = session::MacApplication{"org.gnome.TextEditor", "Text Editor"};
  session->tick();
  EXPECT_EQ(frontmostSent(), 3);
  // A failed send is retried on the next tick.
  control.simulateState(DataChannelState::closing);
  harness.sink->frontmost = session::MacApplication{"org.gnome.Calculator", "Calculator"};
  session->tick();
  EXPECT_EQ(session->control().frontmost.lastApplicationID, "org.gnome.TextEditor");
}

// The end of a session on the route channel: a cable session's in the wired display's own words, any
// other's with its tag. Said once, whatever closes it again.
TEST(PeerSessionClose, TheEndIsLoggedOnceOnTheRouteChannel) {
  // Runs the same check for a cable session and a network session, each with its own log capture
  // and harness.
  for (const bool wired : {true, false}) {
    SCOPED_TRACE(wired ? "over the cable" : "over the network");
    testing_support::CapturedLog routes("app.orvanta.ConnectionRoute");
    Harness harness;
    std::optional<std::uint16_t> port;
    if (wired) port = 50123;
    auto session = harness.make({.offlineUSBPort = port});
    // Two closes with different reasons must leave a single ending line, and that line carries
    // only the first reason.
    session->close("Cable disconnected.");
    session->close("Sharing stopped.");
    std::vector<std::string> ends;
    for (const auto& line : routes.lines())
      if (line.find("Cable disconnected.") != std::string::npos ||
          line.find("Sharing stopped.") != std::string::npos)
        ends.push_back(line);
    ASSERT_EQ(ends.size(), 1u) << ::testing::PrintToString(routes.lines());
    // The cable session's line is a fixed sentence. The network line wraps the session identifier
    // between "Session " and " closed:", so only its two ends are compared.
    if (wired) {
      EXPECT_EQ(ends[0], "Wired session ended: Cable disconnected.");
    } else {
      EXPECT_TRUE(ends[0].starts_with("Session ")) << ends[0];
      EXPECT_TRUE(ends[0].ends_with(" closed: Cable disconnected.")) << ends[0];
    }
  }
}

TEST(PeerSessionClose, TearsDownInOrderAndReportsOnce) {
  Harness harness;
  auto session = harness.make({.sharesDesktopAudio = true, .offlineUSBPort = std::nullopt});
  auto clipboard = std::make_shared<FakeClipboardExchange>(harness.log);
  ASSERT_TRUE(session->enableFileReceiving(std::make_shared<FakeFileReceiver>(harness.log)));
  ASSERT_TRUE(session->enableClipboard(clipboard));
  harness.connect(*session);
  (void)session->openDisplayChannel();
  auto& peer = Harness::connection(*session);
  peer.simulateRemoteDataChannel("varnex.file-delivery.v1", {});
  ASSERT_NE(session->fileSender(), nullptr);
  session->applyCursorOrder(/*hideCapturedCursor=*/true, /*automaticHandoff=*/true);
  ASSERT_TRUE(session->watchesLocalPointer());

  // This observer shares the harness log, so its status and close callbacks land in the same
  // ordered list as the teardown steps.
  auto observer = std::make_shared<RecordingSessionObserver>(harness.log);
  session->setObserver(observer);
  const int& closes = observer->closes;
  // Clearing the log first leaves only the entries the close itself produces.
  harness.log->entries.clear();
  session->close("Stopped sharing.");
  // The performance task and its channel stop first, then pointer watching, audio and held input.
  // The control and display channels close before the peer itself. Clipboard, file delivery, the
  // remaining channels and the file receiver follow. Network usage is recorded before the status
  // and the close notification, which come last.
  EXPECT_THAT(
      harness.log->entries,
      ElementsAre("activities.performanceTaskStopped", "channel.close varnex.performance.v1",
                  "pointerMonitor.stop", "audio.invalidate", "sink.stopTextFocus", "sink.releaseAll",
                  "channel.close brevont.control.v1", "channel.close varnex.displays.v1", "peer.close",
                  "clipboard.revoke", "channel.close brevont.clipboard.v1", "fileSender.cancel",
                  "fileSender.close", "channel.close varnex.file-delivery.v1",
                  "channel.close brevont.files.v1", "channel.close brevont.attachments.v1",
                  "fileReceiver.revoke", "fileReceiver.close",
                  "activities.recordNetworkUsage", "onStatus Stopped sharing.", "onClose"));
  EXPECT_TRUE(session->closed());
  EXPECT_TRUE(session->authority()->revoked());
  EXPECT_FALSE(session->watchesLocalPointer());
  EXPECT_FALSE(session->hasTimer());
  EXPECT_EQ(session->deliveryGrant(), std::nullopt);
  // Revoking the clipboard records no expiry on it.
  EXPECT_EQ(clipboard->expiredAt.size(), 0u);

  harness.log->entries.clear();
  // A second close logs nothing and does not notify again, so the close count stays at one.
  session->close("Again.");
  EXPECT_TRUE(harness.log->entries.empty());
  EXPECT_EQ(closes, 1);
  // The clipboard was forgotten; a tick on the closed session does nothing.
  session->tick();
  EXPECT_TRUE(harness.log->entries.empty());
}

// ---------------------------------------------------------------------------------------------------
// Intake

struct ScreeningCase {
  const char* name;
  const char* label;
  bool binary;
  std::size_t bytes;
  const char* handler;  // nullptr: not dispatched
  bool closesChannel;
  friend void PrintTo(const ScreeningCase& c, std::ostream* os) { *os << c.name; }
};

// The rows fix the limits: control, displays and performance text allow 4096 bytes; clipboard and
// files allow 16,384. One byte more closes the channel, and so does binary on the control channel.
// A binary packet over 512 bytes on the performance channel is dropped without a close.
const ScreeningCase kScreening[] = {
    {"ControlTextAtLimit", "brevont.control.v1", false, 4096, "control", false},
    {"ControlTextOverLimit", "brevont.control.v1", false, 4097, nullptr, true},
    {"ControlBinary", "brevont.control.v1", true, 10, nullptr, true},
    {"DisplaysOverLimit", "varnex.displays.v1", false, 4097, nullptr, true},
    {"DisplaysText", "varnex.displays.v1", false, 100, "display", false},
    {"ClipboardAtItsLimit", "brevont.clipboard.v1", false, 16384, "clipboard", false},
    {"ClipboardOverItsLimit", "brevont.clipboard.v1", false, 16385, nullptr, true},
    {"FilesAtItsLimit", "brevont.files.v1", false, 16384, "file", false},
    {"FeedbackText", "varnex.performance.v1", false, 4096, "feedback", false},
    {"FeedbackOverLimit", "varnex.performance.v1", false, 4097, nullptr, true},
    {"PointerPacketOverLimitDropped", "varnex.performance.v1", true, 513, nullptr, false},
};

class Screening : public ::testing::TestWithParam<ScreeningCase> {};

TEST_P(Screening, LimitsAndKindsDecideBetweenDispatchDropAndClose) {
  const auto& c = GetParam();
  testing_support::application();
  Harness harness;
  auto session = harness.make();
  // File receiving and the clipboard are enabled, and the display channel is opened, so that every
  // label in the table has a channel to find.
  ASSERT_TRUE(session->enableFileReceiving(std::make_shared<FakeFileReceiver>(harness.log)));
  ASSERT_TRUE(session->enableClipboard(std::make_shared<FakeClipboardExchange>(harness.log)));
  harness.connect(*session);
  const auto observer = observe(*session);
  const auto& inputs = observer->inputs;
  (void)session->openDisplayChannel();
  auto& peer = Harness::connection(*session);
  auto found =
      std::ranges::find_if(peer.channels, [&](const auto& channel) { return channel->label() == c.label; });
  ASSERT_NE(found, peer.channels.end());
  FakeDataChannel& channel = **found;
  channel.simulateState(DataChannelState::open);
  // The session's own channels act only on their own messages: text for them is a real message of the
  // case's size. Every other handler takes any text.
  const std::string label = c.label;
  std::vector<std::uint8_t> bytes(c.bytes, static_cast<std::uint8_t>('a'));
  // Control and performance text is parsed by the session itself, so it must be real JSON padded
  // to the case's exact size. Other handlers receive the repeated 'a' bytes as they are.
  if (!c.binary && (label == "brevont.control.v1" || label == "varnex.performance.v1")) {
    const auto text = label == "brevont.control.v1"
                          ? paddedJson(harness.message(*session, "heartbeat").toJson(), c.bytes)
                          : paddedJson(session::StreamFeedback::makeDefault(session->id()).toJson(), c.bytes);
    bytes.assign(text.begin(), text.end());
  }
  channel.simulateMessage(DataBuffer{bytes, c.binary});
  // Draining for 50 ms lets dispatched messages reach their handlers before the checks run.
  testing_support::drainEvents(std::chrono::milliseconds(50));

  // Only a control message yields an input, a heartbeat. Only a feedback message sets stream
  // feedback. A message for any other handler arrives once with its size unchanged. No case closes
  // the session, even when its channel closes.
  EXPECT_EQ(channel.closeCalls > 0, c.closesChannel);
  const std::string handler = c.handler == nullptr ? "" : c.handler;
  EXPECT_EQ(inputs.size(), handler == "control" ? 1u : 0u);
  if (handler == "control") {
    EXPECT_TRUE(std::holds_alternative<session::HeartbeatAction>(inputs[0]));
  }
  EXPECT_EQ(session->streamFeedback().has_value(), handler == "feedback");
  EXPECT_TRUE(harness.sink->handled.empty() || handler == "control");
  if (handler.empty() || handler == "control" || handler == "feedback") {
    EXPECT_TRUE(harness.handlers->messages.empty());
  } else {
    ASSERT_EQ(harness.handlers->messages.size(), 1u);
    EXPECT_EQ(harness.handlers->messages[0].handler, c.handler);
    EXPECT_EQ(harness.handlers->messages[0].payload.size(), c.bytes);
  }
  EXPECT_FALSE(session->closed());
}

INSTANTIATE_TEST_SUITE_P(Table, Screening, ::testing::ValuesIn(kScreening), testing_support::NamedCase{});

TEST(PeerSessionIntake, FivePacketsBeforeTheMainThreadRunsReachThePointerAsTheLastFourInOneBatch) {
  testing_support::application();
  Harness harness;
  auto session = harness.make();
  harness.connect(*session);
  auto& performance = fake(session->performanceChannel());
  // Builds a pointer sample at horizontal position x, optionally padded to a byte size, and sends
  // it as binary on the performance channel.
  auto packet = [&](double x, std::optional<std::size_t> bytes = std::nullopt) {
    const auto text = paddedJson(harness.sample(*session, x, 0.5).toJson(), bytes);
    return DataBuffer{{text.begin(), text.end()}, true};
  };
  // Five samples, at 0.1 through 0.5, arrive before the event loop runs at all.
  for (int i = 1; i <= 5; ++i) performance.simulateMessage(packet(0.1 * i));
  testing_support::drainEvents(std::chrono::milliseconds(50));
  // The oldest was dropped from the queue; the four others were counted and only the newest moved the
  // pointer.
  EXPECT_EQ(session->performance().pointerRateCount(), 4);
  ASSERT_EQ(harness.sink->handled.size(), 1u);
  // Of the four counted samples, only the newest, at 0.5, is applied to the pointer.
  EXPECT_EQ(harness.sink->handled[0], session::InputAction(session::PointerAction{0.5, 0.5}));

  // The next packet after the drain starts a new batch; a 512-byte one is accepted.
  performance.simulateMessage(packet(0.9, 512));
  testing_support::drainEvents(std::chrono::milliseconds(50));
  // A packet padded to exactly 512 bytes is accepted, one byte under the 513 that the screening
  // table drops. It starts a new batch, the count rises to 5, and the pointer moves to 0.9.
  EXPECT_EQ(session->performance().pointerRateCount(), 5);
  ASSERT_EQ(harness.sink->handled.size(), 2u);
  EXPECT_EQ(harness.sink->handled[1], session::InputAction(session::PointerAction{0.9, 0.5}));
  EXPECT_EQ(performance.closeCalls, 0);
}

TEST(PeerSessionIntake, The65thTextInFlightClosesItsChannelAndPermitsComeBackAfterDispatch) {
  testing_support::application();
  Harness harness;
  auto session = harness.make();
  ASSERT_TRUE(session->enableFileReceiving(std::make_shared<FakeFileReceiver>(harness.log)));
  auto& displays = fake(session->openDisplayChannel());
  auto& files = fake(session->fileChannel());
  // The 64 display messages take every permit. The bound is shared across channels, so the 65th
  // text, arriving on the files channel, closes that channel at once and is never dispatched.
  for (int i = 0; i < 64; ++i) displays.simulateMessage(DataBuffer::text("{}"));
  EXPECT_EQ(displays.closeCalls, 0);
  files.simulateMessage(DataBuffer::text("{\"late\":true}"));
  EXPECT_EQ(files.closeCalls, 1);
  testing_support::drainEvents(std::chrono::milliseconds(50));
  EXPECT_EQ(harness.handlers->payloadsOf("display").size(), 64u);
  EXPECT_TRUE(harness.handlers->payloadsOf("file").empty());
  // Every permit was returned: another 64 fit.
  for (int i = 0; i < 64; ++i) displays.simulateMessage(DataBuffer::text("{}"));
  // After the drain another 64 arrive without a close, bringing the display payloads to 128 in
  // all.
  EXPECT_EQ(displays.closeCalls, 0);
  testing_support::drainEvents(std::chrono::milliseconds(50));
  EXPECT_EQ(harness.handlers->payloadsOf("display").size(), 128u);
}

// A handler of the session's registry that keeps what reached it.
struct RecordingChannelHandler final : DataChannelHandler {
  void onOpen(const std::shared_ptr<rtc::DataChannel>&) override { ++opens; }
  void onMessage(const std::shared_ptr<rtc::DataChannel>& channel, std::string_view payload) override {
    messages.emplace_back(payload);
    channels.push_back(channel);
  }
  void onClose(const std::shared_ptr<rtc::DataChannel>&) override { ++closes; }
  // The counters and copies let the test check open, message and close callbacks separately, and
  // confirm that each message came with the channel it arrived on.
  int opens = 0;
  int closes = 0;
  std::vector<std::string> messages;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;
};

TEST(PeerSessionChannels, ARegisteredHandlerTakesOverItsLabelWithItsOwnSizeLimit) {
  testing_support::application();
  Harness harness;
  auto session = harness.make();
  auto handler = std::make_shared<RecordingChannelHandler>();
  // Registered before the display channel is opened, the handler takes over that label with an
  // 8192-byte limit, in place of the 4096 the screening table shows for displays.
  session->registerChannelHandler("varnex.displays.v1", handler, 8192);
  const auto channel = session->openDisplayChannel();
  auto& displays = fake(channel);
  displays.simulateState(DataChannelState::open);
  // 8192 bytes would close the channel under the default display limit but fit exactly under the
  // registered one.
  displays.simulateMessage(DataBuffer::text(std::string(8192, 'x')));
  testing_support::drainEvents(std::chrono::milliseconds(50));
  EXPECT_EQ(handler->opens, 1);
  ASSERT_EQ(handler->messages.size(), 1u);
  EXPECT_EQ(handler->messages[0].size(), 8192u);
  EXPECT_EQ(handler->channels[0], channel);
  // The handler it replaced hears nothing.
  EXPECT_TRUE(harness.handlers->payloadsOf("display").empty());
  // The default display handler neither received the payload nor requested the display list when
  // the channel opened.
  EXPECT_EQ(harness.handlers->displayListRequests, 0);

  // One byte over the registered limit closes the channel, as any oversized message does.
  displays.simulateMessage(DataBuffer::text(std::string(8193, 'x')));
  // The 8193-byte message closes the channel. After the closed state, the handler's close callback
  // runs once, and the oversized message never reaches it.
  EXPECT_EQ(displays.closeCalls, 1);
  displays.simulateState(DataChannelState::closed);
  EXPECT_EQ(handler->closes, 1);
  testing_support::drainEvents(std::chrono::milliseconds(50));
  EXPECT_EQ(handler->messages.size(), 1u);
}

TEST(PeerSessionIntake, DeliveryTextOnlyFromTheSessionsOwnDeliveryChannel) {
  testing_support::application();
  Harness harness;
  auto session = harness.make();
  harness.connect(*session);
  auto& peer = Harness::connection(*session);
  // Two delivery channels share the label. The second is closed at once, and only the first
  // channel's text reaches the delivery handler.
  auto first = peer.simulateRemoteDataChannel("varnex.file-delivery.v1", {});
  auto second = peer.simulateRemoteDataChannel("varnex.file-delivery.v1", {});
  EXPECT_EQ(second->closeCalls, 1);
  first->simulateMessage(DataBuffer::text("from-delivery"));
  second->simulateMessage(DataBuffer::text("from-impostor"));  // no observer: never screened
  testing_support::drainEvents(std::chrono::milliseconds(50));
  EXPECT_THAT(harness.handlers->payloadsOf("delivery"), ElementsAre("from-delivery"));
}

// ---------------------------------------------------------------------------------------------------
// Events

TEST(PeerSessionEvents, InterruptionAndRestorationReleaseInputTwiceAndReportBoth) {
  Harness harness;
  auto session = harness.make();
  harness.connect(*session);
  const auto observer = observe(*session);
  auto& statuses = observer->statuses;
  auto& peer = Harness::connection(*session);
  // A connected state reported while already connected produces no status.
  peer.simulateIceConnectionState(IceConnectionState::connected);
  EXPECT_TRUE(statuses.empty());
  const int releasesBefore = harness.sink->releaseAllCalls;
  // Disconnection interrupts the transport and marks control not ready; reconnecting clears the
  // interruption. Each transition releases all held input, two releases in all, and reports its
  // own status. The tunnel addresses stay the ones detected at construction.
  peer.simulateIceConnectionState(IceConnectionState::disconnected);
  EXPECT_TRUE(session->transportInterrupted());
  EXPECT_FALSE(session->controlChannelReady());
  peer.simulateIceConnectionState(IceConnectionState::connected);
  EXPECT_FALSE(session->transportInterrupted());
  EXPECT_THAT(statuses,
              ElementsAre("Network interrupted. Waiting briefly for the device…", "Connection restored"));
  EXPECT_EQ(harness.sink->releaseAllCalls - releasesBefore, 2);
  EXPECT_EQ(session->tunnelAddresses(), harness.detectedTunnels);
}

TEST(PeerSessionEvents, DisconnectionReleasesHeldRelayCandidatesOfAnApprovedDirectFirstSession) {
  Harness harness;
  auto session = harness.make({.trickle = true});
  const auto observer = observe(*session);
  const auto& sent = observer->candidates;
  harness.connect(*session);
  auto& peer = Harness::connection(*session);
  // In an approved trickle session that sends direct candidates first, a local relay candidate is
  // held rather than sent; the disconnection releases it to the observer.
  peer.simulateLocalCandidate({kRelayCandidate, "video0", 0});
  EXPECT_TRUE(sent.empty());
  peer.simulateIceConnectionState(IceConnectionState::disconnected);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sdp, kRelayCandidate);
}

struct PeerSessionEndingCase {
  const char* name;
  std::function<void(PeerSession&)> event;
  const char* status;
  friend void PrintTo(const PeerSessionEndingCase& c, std::ostream* os) { *os << c.name; }
};

// ICE failed and ICE closed share one sentence; a closed control channel has its own. Each ends
// the session with exactly one status and one close notification.
const PeerSessionEndingCase kEndings[] = {
    {"IceFailed",
     [](PeerSession& s) { Harness::connection(s).simulateIceConnectionState(IceConnectionState::failed); },
     "Connection lost. Waiting for a fresh trusted request."},
    {"IceClosed",
     [](PeerSession& s) { Harness::connection(s).simulateIceConnectionState(IceConnectionState::closed); },
     "Connection lost. Waiting for a fresh trusted request."},
    {"ControlChannelClosed",
     [](PeerSession& s) { fake(s.channel()).simulateState(DataChannelState::closed); },
     "Browser disconnected."},
};

class Ending : public ::testing::TestWithParam<PeerSessionEndingCase> {};

TEST_P(Ending, EndsTheSessionWithItsSentence) {
  Harness harness;
  auto session = harness.make();
  harness.connect(*session);
  const auto observer = observe(*session);
  const auto& statuses = observer->statuses;
  const int& closes = observer->closes;
  GetParam().event(*session);
  EXPECT_TRUE(session->closed());
  EXPECT_THAT(statuses, ElementsAre(GetParam().status));
  EXPECT_EQ(closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, Ending, ::testing::ValuesIn(kEndings), testing_support::NamedCase{});

TEST(PeerSessionEvents, ControlOpeningBeforeApprovalCreatesNoAuthority) {
  Harness harness;
  auto session = harness.make();
  const auto observer = observe(*session);
  auto& statuses = observer->statuses;
  ASSERT_TRUE(harness.offer(*session, /*control=*/false));
  // The offer's statuses are cleared so only the channel's effect is checked. Opening control
  // before approval creates no authority and reports nothing.
  statuses.clear();
  fake(session->channel()).simulateState(DataChannelState::open);
  EXPECT_FALSE(session->authority());
  EXPECT_TRUE(statuses.empty());

  auto viewOnly = harness.make();
  // A view-only connection gets an authority that refuses control, bound to this session's id, at
  // geometry revision 1.
  harness.connect(*viewOnly, /*control=*/false);
  ASSERT_TRUE(viewOnly->authority());
  EXPECT_FALSE(viewOnly->authority()->allowsControl());
  EXPECT_EQ(viewOnly->authority()->sessionID(), viewOnly->id());
  EXPECT_EQ(viewOnly->authority()->geometryRevision(), 1);
}

TEST(PeerSessionEvents, APipelineErrorReachesTheObserverUntilTheSessionCloses) {
  Harness harness;
  auto session = harness.make();
  const auto observer = observe(*session);
  harness.connect(*session);
  auto& peer = Harness::connection(*session);
  peer.simulatePipelineError({rtc::RtcErrorKind::libraryFailure, "x264enc0: not negotiated"});
  // The error text reaches the observer unchanged and does not close the session. After the close,
  // a later error is no longer reported.
  EXPECT_THAT(observer->pipelineErrors, ElementsAre("x264enc0: not negotiated"));
  EXPECT_FALSE(session->closed());

  session->close("Stopped sharing.");
  peer.simulatePipelineError({rtc::RtcErrorKind::libraryFailure, "late"});
  EXPECT_EQ(observer->pipelineErrors.size(), 1u);
}

TEST(PeerSessionObserverLifetime, HeldWeaklyTheQuestionsFallBackToTheDefaultsOnceItIsGone) {
  Harness harness;
  auto session = harness.make();
  auto first = std::make_shared<RecordingSessionObserver>();
  // While the observer lives, its answers are what the session gives when asked through
  // observer().
  first->extendedDisplay = true;
  first->frames = 12;
  session->setObserver(first);
  EXPECT_EQ(session->observer()->extendedDisplayAvailable(), std::optional<bool>(true));
  EXPECT_EQ(session->observer()->capturedFrameCount(), 12u);
  ASSERT_TRUE(harness.offer(*session));
  EXPECT_THAT(first->statuses, ElementsAre("Invitation ready. It expires in five minutes."));

  const std::weak_ptr<RecordingSessionObserver> gone = first;
  // Once its only owner drops it, observer() still returns an observer, now answering with
  // defaults: no extended display answer, no adaptive display requests, zero captured frames.
  first.reset();
  EXPECT_TRUE(gone.expired()) << "the session must not keep its observer alive";
  ASSERT_NE(session->observer(), nullptr);
  EXPECT_EQ(session->observer()->extendedDisplayAvailable(), std::nullopt);
  EXPECT_FALSE(session->observer()->takesAdaptiveDisplayRequests());
  EXPECT_EQ(session->observer()->capturedFrameCount(), 0u);
  // Nobody listens: the close still runs to its end.
  session->close("Stopped sharing.");
  EXPECT_TRUE(session->closed());
}

TEST(PeerSessionEvents, LocalCandidatesAreCheckedAndDirectOnlyNeverSendsRelay) {
  Harness harness;
  auto session = harness.make({.directOnly = true, .trickle = true});
  const auto observer = observe(*session);
  const auto& sent = observer->candidates;
  auto& peer = Harness::connection(*session);
  // Of three local candidates only the host one is sent. The relay one is dropped for direct only,
  // and the unparsable one fails the check. The sent candidate carries no usbDisplay flag.
  peer.simulateLocalCandidate({kRelayCandidate, "video0", 0});
  peer.simulateLocalCandidate({"garbage", "video0", 0});
  peer.simulateLocalCandidate({kHostCandidate, "video0", 0});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (session::SignalCandidate{kHostCandidate, "video0", 0, std::nullopt}));
}

TEST(PeerSessionEvents, UsbSessionGivesItsCableCandidatesTopPriority) {
  Harness harness;
  harness.usbAddresses = {"172.20.10.2"};
  auto session = harness.make({.trickle = true,
                               .extendedDisplaySize = session::AdaptiveDesktopSize{1280, 800},
                               .usbDisplay = session::USBDisplayAvailability::supported});
  const auto observer = observe(*session);
  const auto& sent = observer->candidates;
  Harness::connection(*session).simulateLocalCandidate(
      {"candidate:7 1 udp 2122260223 172.20.10.2 51000 typ host", "0", 0});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sdp, "candidate:7 1 udp 2130706431 172.20.10.2 51000 typ host");
  EXPECT_EQ(sent[0].usbDisplay, true);
}

struct ViewerChannelCase {
  const char* name;
  const char* label;
  bool approved;
  bool extendedDisplay;
  bool accepted;
  friend void PrintTo(const ViewerChannelCase& c, std::ostream* os) { *os << c.name; }
};

// Only the delivery label on an approved session without an extended display is kept. Anything
// else is closed at once and creates no sender.
const ViewerChannelCase kViewerChannels[] = {
    {"DeliveryAfterApproval", "varnex.file-delivery.v1", true, false, true},
    {"DeliveryBeforeApproval", "varnex.file-delivery.v1", false, false, false},
    {"DeliveryOnAnExtendedDisplay", "varnex.file-delivery.v1", true, true, false},
    {"AnyOtherLabel", "brevont.control.v1", true, false, false},
};

class ViewerChannel : public ::testing::TestWithParam<ViewerChannelCase> {};

TEST_P(ViewerChannel, OnlyTheFirstDeliveryChannelOfAnApprovedSessionIsKept) {
  const auto& c = GetParam();
  Harness harness;
  std::optional<session::AdaptiveDesktopSize> extended;
  if (c.extendedDisplay) extended = session::AdaptiveDesktopSize{1280, 800};
  auto session = harness.make({.extendedDisplaySize = extended});
  ASSERT_TRUE(harness.offer(*session, false));
  if (c.approved) {
    ASSERT_TRUE(harness.approve(*session, harness.answerFor(*session, false)));
  }
  auto channel = Harness::connection(*session).simulateRemoteDataChannel(c.label, {});
  EXPECT_EQ(channel->closeCalls, c.accepted ? 0 : 1);
  EXPECT_EQ(session->deliveryChannel() != nullptr, c.accepted);
  EXPECT_EQ(harness.senders.size(), c.accepted ? 1u : 0u);
  if (!c.accepted) return;
  // The availability request went out at once (the channel arrives open).
  ASSERT_EQ(channel->sent.size(), 1u);
  // Exactly one request went out: the JSON with kind "available", this session's id and version 1,
  // and nothing more.
  const auto request = session::Json::parse(channel->sent[0].textView());
  EXPECT_EQ(request, (session::Json{{"kind", "available"}, {"sessionID", session->id()}, {"version", 1}}));
}

INSTANTIATE_TEST_SUITE_P(Table, ViewerChannel, ::testing::ValuesIn(kViewerChannels),
                         testing_support::NamedCase{});

TEST(PeerSessionEvents, ClosedDeliveryChannelStopsDeliveryAndRefusesAReplacement) {
  Harness harness;
  auto session = harness.make();
  harness.connect(*session);
  const auto observer = observe(*session);
  const auto& states = observer->fileTransfers;
  auto& peer = Harness::connection(*session);
  auto delivery = peer.simulateRemoteDataChannel("varnex.file-delivery.v1", {});
  // The sender reports a busy transfer of a.txt before its channel closes.
  harness.senders[0]->simulateState({.busy = true, .name = "a.txt", .status = "Sending…"});
  harness.log->entries.clear();
  // Closing the delivery channel cancels the sender, then closes it. The observer sees the last
  // busy state followed by a state saying receiving is unavailable, and a later delivery channel
  // is refused.
  delivery->simulateState(DataChannelState::closed);
  EXPECT_THAT(harness.log->entries, ElementsAre("fileSender.cancel", "fileSender.close"));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].name, "a.txt");
  EXPECT_EQ(states[1], (HostFileTransferState{.status = "File receiving on the device is unavailable."}));
  auto replacement = peer.simulateRemoteDataChannel("varnex.file-delivery.v1", {});
  EXPECT_EQ(replacement->closeCalls, 1);
}

TEST(PeerSessionEvents, DeliveryPacingWaitsThirtyMillisecondsOnlyAfterRecentInput) {
  Harness harness;
  auto session = harness.make();
  harness.connect(*session);
  Harness::connection(*session).simulateRemoteDataChannel("varnex.file-delivery.v1", {});
  auto& sender = *harness.senders[0];

  // Wraps the sender's pace hook in a coroutine that completes once the hook's wait is over, so
  // the test can see exactly when pacing lets a transfer continue.
  auto paced = [&] {
    return started([](FileDeliverySender::PaceHook pace) -> QCoro::Task<bool> {
      auto waiting = pace();
      co_await waiting;
      co_return true;
    }(sender.pace));
  };
  // With no recent input and no configured delay, the pace completes at once.
  auto idle = paced();
  EXPECT_TRUE(idle->has_value()) << "no recent input: no wait";

  // Input at the current uptime makes the next pace wait 30 ms: it is not done after 29 ms and is
  // done after 31 ms.
  session->lastInputForBulkPacing = harness.timers.uptime();
  auto busy = paced();
  harness.timers.advance(0.029);
  EXPECT_FALSE(busy->has_value());
  harness.timers.advance(0.002);
  EXPECT_TRUE(busy->has_value());

  // With the input far in the past but a configured delay of 0.2 s, the wait lasts that delay
  // instead: not done at 0.19 s, done at 0.21 s.
  session->lastInputForBulkPacing = -1e9;
  session->bulkTransferDelaySeconds = 0.2;
  auto slowed = paced();
  harness.timers.advance(0.19);
  EXPECT_FALSE(slowed->has_value());
  harness.timers.advance(0.02);
  EXPECT_TRUE(slowed->has_value());
}

TEST(PeerSessionEvents, DisplaysChannelOpensOnceAndItsOpeningSendsTheDisplayList) {
  Harness harness;
  auto session = harness.make();
  harness.connect(*session);
  auto channel = session->openDisplayChannel();
  // A second call returns the same channel, so the display channel is opened only once. Its
  // opening requests the display list exactly once.
  EXPECT_EQ(session->openDisplayChannel(), channel);
  EXPECT_EQ(channel->label(), "varnex.displays.v1");
  EXPECT_TRUE(channel->ordered());
  fake(channel).simulateState(DataChannelState::open);
  EXPECT_EQ(harness.handlers->displayListRequests, 1);
}

}  // namespace
}  // namespace varnex::runtime
