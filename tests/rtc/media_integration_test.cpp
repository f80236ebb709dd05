// Video and audio between two of our webrtcbin peers on loopback: decoded frames at the source's size,
// the playout-delay extension negotiated and carried, runtime encoder changes, Opus audio, statistics,
// and our own candidate checks.
#include "rtc/offline_usb_webrtc.h"
#include "rtc/sdp_text.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "support/gstreamer_sanitizer.h"
#include "support/named_case.h"
#include "support/rtc_test_peer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <thread>

namespace varnex::rtc {
namespace {

using testing_support::TestPeer;
using testing_support::waitUntil;

std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Feeds BGRx pictures at about 30 per second from its own thread, as capture does.
class FramePump {
 public:
  FramePump(VideoSource& source, int width, int height)
      : pixels_(static_cast<std::size_t>(width * height * 4)) {
    thread_ = std::jthread([this, &source, width, height](std::stop_token stop) {
      std::uint8_t shade = 0;
      while (!stop.stop_requested()) {
        std::fill(pixels_.begin(), pixels_.end(), shade);
        shade = static_cast<std::uint8_t>(shade + 3);
        VideoFrameView frame;
        frame.width = width;
        frame.height = height;
        frame.format = PixelFormat::bgrx;
        frame.timestampNs = monotonicNs();
        frame.planes[0] = pixels_.data();
        frame.strides[0] = width * 4;
        if (source.pushFrame(frame)) ++pushed;
        std::this_thread::sleep_for(std::chrono::milliseconds(33));  // the capture's pace, not a wait
      }
    });
  }

  std::atomic<int> pushed{0};

 private:
  std::vector<std::uint8_t> pixels_;
  std::jthread thread_;
};

// What the viewer's video sink saw (library thread).
struct ReceivedVideo {
  std::mutex mutex;
  int frames = 0;
  int width = 0;
  int height = 0;
  std::optional<PlayoutDelay> playoutDelay;

  VideoFrameSink sink() {
    return [this](const VideoFrameView& frame) {
      std::lock_guard lock(mutex);
      ++frames;
      width = frame.width;
      height = frame.height;
      playoutDelay = frame.playoutDelay;
    };
  }
  bool sawSize(int w, int h) {
    std::lock_guard lock(mutex);
    return frames > 0 && width == w && height == h;
  }
};

std::shared_ptr<RtpTransceiver> firstOfKind(PeerConnection& connection, MediaKind kind) {
  for (auto& transceiver : connection.transceivers()) {
    if (transceiver->kind() == kind) return transceiver;
  }
  return nullptr;
}

bool offersPlayoutDelay(const std::string& sdp) {
  return sdp.find(std::string("a=extmap:")) != std::string::npos &&
         sdp.find(std::string(session::kPlayoutDelayURI)) != std::string::npos;
}

struct PlayoutCase {
  const char* name;
  bool negotiated;
  friend void PrintTo(const PlayoutCase& c, std::ostream* os) { *os << c.name; }
};

class VideoCall : public testing::TestWithParam<PlayoutCase> {
 protected:
  WebrtcbinPeerConnectionFactory factory;
  TestPeer host{factory, testing_support::loopbackConfiguration()};
  TestPeer viewer{factory, testing_support::loopbackConfiguration()};
};

TEST_P(VideoCall, DecodedFramesArriveAtTheSourceSizeWithThePlayoutDelayAsNegotiated) {
  ASSERT_TRUE(host.connection && viewer.connection);
  auto source = factory.createVideoSource();
  ASSERT_TRUE(source);
  source->setOutputSize(640, 360);
  auto sent = host.connection->addTransceiver(
      MediaKind::video,
      TransceiverInit{TransceiverDirection::sendOnly, {"SESSION"}, "desktop", source, nullptr});
  ASSERT_TRUE(sent);
  ASSERT_TRUE(OfflineUSBWebRTC::setPlayoutNegotiation(GetParam().negotiated, **sent));
  EXPECT_EQ((*sent)->headerExtensionsToNegotiate().front().direction,
            GetParam().negotiated ? TransceiverDirection::sendOnly : TransceiverDirection::stopped);

  const auto negotiated = testing_support::negotiate(host, viewer, true);
  ASSERT_TRUE(negotiated);
  EXPECT_EQ(offersPlayoutDelay(negotiated->offer.sdp), GetParam().negotiated);
  EXPECT_EQ(offersPlayoutDelay(negotiated->answer.sdp), GetParam().negotiated);
  EXPECT_NE(negotiated->offer.sdp.find("a=sendonly"), std::string::npos);
  EXPECT_NE(negotiated->offer.sdp.find("profile-level-id=42c034"), std::string::npos);
  EXPECT_EQ((*sent)->currentDirection(), TransceiverDirection::sendOnly);

  auto received = firstOfKind(*viewer.connection, MediaKind::video);
  ASSERT_TRUE(received);
  ReceivedVideo video;
  received->setVideoSink(video.sink());

  // Captured pictures are larger than the stream: the source scales them.
  FramePump pump(*source, 1280, 720);
  ASSERT_TRUE(waitUntil([&] { return video.sawSize(640, 360); }));
  {
    std::lock_guard lock(video.mutex);
    if (GetParam().negotiated) {
      EXPECT_EQ(video.playoutDelay, (PlayoutDelay{10, 80}));
    } else {
      EXPECT_EQ(video.playoutDelay, std::nullopt);
    }
  }

  // Size, bitrate and frame-rate changes at run time, without renegotiation; a key frame on request.
  ASSERT_TRUE((*sent)->setSendParameters(SendParameters{500'000, 15.0}));
  // Limits the encoder cannot take are refused, not silently dropped: the caller writes again later.
  for (const SendParameters& refused :
       {SendParameters{0, 15.0}, SendParameters{4'000'000'000u, 15.0}, SendParameters{500'000, 0.0},
        SendParameters{500'000, std::nan("")}}) {
    const auto written = (*sent)->setSendParameters(refused);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, RtcErrorKind::invalidParameter);
  }
  const auto keyFramesBefore = source->counters().keyFramesEncoded;
  source->requestKeyFrame();
  ASSERT_TRUE(waitUntil([&] { return source->counters().keyFramesEncoded > keyFramesBefore; }));
  source->setOutputSize(320, 180);
  ASSERT_TRUE(waitUntil([&] { return video.sawSize(320, 180); }));
  const auto counters = source->counters();
  EXPECT_EQ(counters.frameWidth, 320);
  EXPECT_EQ(counters.frameHeight, 180);
  EXPECT_GT(counters.rtpBytesSent, 0u);
  // The encoder's time is counted (its output is matched to its input although x264 moves the PTS).
  EXPECT_GT(counters.totalEncodeSeconds, 0);
  EXPECT_LT(counters.totalEncodeSeconds, static_cast<double>(counters.framesEncoded) * 0.5);
}

const PlayoutCase kPlayoutCases[] = {{"PlayoutDelayOffered", true}, {"PlayoutDelayStopped", false}};
INSTANTIATE_TEST_SUITE_P(Table, VideoCall, testing::ValuesIn(kPlayoutCases), testing_support::NamedCase{});

TEST(MediaCall, OpusAudioArrivesDecodedAndStatisticsNameTheSelectedPairFromItsCandidates) {
  WebrtcbinPeerConnectionFactory factory;
  TestPeer host{factory, testing_support::loopbackConfiguration()};
  TestPeer viewer{factory, testing_support::loopbackConfiguration()};
  ASSERT_TRUE(host.connection && viewer.connection);
  auto video = factory.createVideoSource();
  auto audio = factory.createAudioSource();
  ASSERT_TRUE(video && audio);
  video->setOutputSize(640, 360);
  ASSERT_TRUE(host.connection->addTransceiver(
      MediaKind::video,
      TransceiverInit{TransceiverDirection::sendOnly, {"SESSION"}, "desktop", video, nullptr}));
  const auto sentAudio = host.connection->addTransceiver(
      MediaKind::audio,
      TransceiverInit{TransceiverDirection::sendOnly, {"SESSION-audio"}, "desktop-audio", nullptr, audio});
  ASSERT_TRUE(sentAudio);
  // Video limits on an audio sender are refused, not reported as applied.
  const auto audioLimits = (*sentAudio)->setSendParameters(SendParameters{500'000, 15.0});
  ASSERT_FALSE(audioLimits);
  EXPECT_EQ(audioLimits.error().kind, RtcErrorKind::invalidState);
  const auto negotiated = testing_support::negotiate(host, viewer, true);
  ASSERT_TRUE(negotiated);
  EXPECT_NE(negotiated->offer.sdp.find("OPUS/48000/2"), std::string::npos);
  EXPECT_NE(negotiated->offer.sdp.find("msid:SESSION-audio"), std::string::npos);

  auto receivedAudio = firstOfKind(*viewer.connection, MediaKind::audio);
  ASSERT_TRUE(receivedAudio);
  std::mutex mutex;
  double energy = 0;
  std::size_t samples = 0;
  receivedAudio->setAudioSink([&](std::span<const std::int16_t> pcm) {
    std::lock_guard lock(mutex);
    for (const auto sample : pcm) energy += static_cast<double>(sample) * sample;
    samples += pcm.size();
  });

  // A 1 kHz tone at half scale in 10 ms steps, as the audio device delivers.
  std::jthread tone([&audio](std::stop_token stop) {
    std::vector<std::int16_t> step(960);
    std::size_t frame = 0;
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < 480; ++i, ++frame) {
        const auto value = static_cast<std::int16_t>(
            16000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(frame) / 48000));
        step[2 * i] = value;
        step[2 * i + 1] = value;
      }
      audio->pushPcm(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the device's pace
    }
  });
  FramePump pump(*video, 640, 360);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return samples >= 48000;  // half a second of stereo
  }));
  {
    std::lock_guard lock(mutex);
    const double rms = std::sqrt(energy / static_cast<double>(samples));
    EXPECT_GT(rms, 3000.0);  // a decoded tone, not silence (a full-scale half-amplitude sine is ~11300)
  }

  ASSERT_TRUE(waitUntil([&] { return video->counters().framesEncoded >= 5; }));
  std::optional<StatsReport> report;
  host.connection->getStats([&](StatsReport value) { report = std::move(value); });
  ASSERT_TRUE(waitUntil([&] { return report.has_value(); }));

  const StatsObject* transport = nullptr;
  const StatsObject* outbound = nullptr;
  for (const auto& object : report->objects) {
    if (object.type == "transport" && object.text("selectedCandidatePairId")) transport = &object;
    if (object.type == "outbound-rtp" && object.text("kind") == "video") outbound = &object;
  }
  ASSERT_NE(transport, nullptr);
  ASSERT_NE(outbound, nullptr);
  EXPECT_GE(outbound->number("framesEncoded").value_or(0), 5.0);
  EXPECT_GT(outbound->number("bytesSent").value_or(0), 0.0);
  EXPECT_EQ(outbound->number("frameWidth"), 640.0);
  const auto* pair = report->find(*transport->text("selectedCandidatePairId"));
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->type, "candidate-pair");
  EXPECT_GT(pair->number("bytesSent").value_or(0), 0.0);
  EXPECT_GT(pair->number("bytesReceived").value_or(0), 0.0);
  const auto* local = report->find(pair->text("localCandidateId").value_or(""));
  const auto* remote = report->find(pair->text("remoteCandidateId").value_or(""));
  ASSERT_NE(local, nullptr);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(local->type, "local-candidate");
  EXPECT_EQ(remote->type, "remote-candidate");
  EXPECT_EQ(local->text("address"), "127.0.0.1");
  EXPECT_EQ(remote->text("address"), "127.0.0.1");
  EXPECT_EQ(local->text("candidateType"), "host");
  // The pair is named after its two candidates, so a new path gives a new id.
  EXPECT_NE(pair->id.find(local->id.substr(std::string("candidate-").size())), std::string::npos);
  EXPECT_NE(pair->id.find(remote->id.substr(std::string("candidate-").size())), std::string::npos);
}

struct CandidateCase {
  const char* name;
  std::function<IceCandidate(const IceCandidate& valid)> make;
  bool accepted;
  friend void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }
};

const CandidateCase kCandidateCases[] = {
    {"Valid", [](const IceCandidate& valid) { return valid; }, true},
    {"WithoutMid",
     [](const IceCandidate& valid) {
       return IceCandidate{valid.sdp, std::nullopt, valid.mlineIndex};
     },
     true},
    {"MalformedLine",
     [](const IceCandidate& valid) {
       return IceCandidate{"candidate:1 1 UDP", valid.mid, 0};
     },
     false},
    {"UnknownType",
     [](const IceCandidate& valid) {
       return IceCandidate{"candidate:1 1 UDP 2015364095 127.0.0.1 5000 typ bogus", valid.mid, 0};
     },
     false},
    {"NoSuchMLine",
     [](const IceCandidate& valid) {
       return IceCandidate{valid.sdp, std::nullopt, 7};
     },
     false},
    {"NegativeMLine",
     [](const IceCandidate& valid) {
       return IceCandidate{valid.sdp, std::nullopt, -1};
     },
     false},
    {"MidOfAnotherMLine",
     [](const IceCandidate& valid) {
       return IceCandidate{valid.sdp, "nope", 0};
     },
     false},
    {"ControlCharacter",
     [](const IceCandidate& valid) {
       return IceCandidate{valid.sdp + "\n", valid.mid, valid.mlineIndex};
     },
     false},
};

class RemoteCandidates : public testing::TestWithParam<CandidateCase> {};

TEST_P(RemoteCandidates, AreCheckedBeforeTheLibrarySeesThem) {
  WebrtcbinPeerConnectionFactory factory;
  TestPeer host{factory, testing_support::loopbackConfiguration()};
  TestPeer viewer{factory, testing_support::loopbackConfiguration()};
  ASSERT_TRUE(host.connection && viewer.connection);
  (void)host.open("brevont.control.v1", DataChannelInit{});
  auto offer = host.create(true);
  ASSERT_TRUE(offer);
  ASSERT_TRUE(host.apply(*offer, true));
  ASSERT_TRUE(waitUntil([&] { return !host.candidates.empty(); }));
  // Local candidates carry the mid of their m-line, which webrtcbin leaves out.
  const auto& local = host.candidates.front();
  const auto sections = sdpMediaSections(offer->sdp);
  ASSERT_LT(static_cast<std::size_t>(local.mlineIndex), sections.size());
  EXPECT_EQ(local.mid, sections[static_cast<std::size_t>(local.mlineIndex)].mid);
  EXPECT_TRUE(local.sdp.starts_with("candidate:"));

  // Before the remote description, every candidate is refused.
  const auto early = viewer.addCandidate(local);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, RtcErrorKind::invalidState);

  ASSERT_TRUE(viewer.apply(*offer, false));
  const auto result = viewer.addCandidate(GetParam().make(local));
  EXPECT_EQ(result.has_value(), GetParam().accepted);
  if (!GetParam().accepted) {
    EXPECT_EQ(result.error().kind, RtcErrorKind::invalidCandidate);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RemoteCandidates, testing::ValuesIn(kCandidateCases),
                         testing_support::NamedCase{});

TEST(OfflineUSBConfiguration, GathersOnLoopbackOnlyIntoOneBundle) {
  PeerConnectionConfiguration configuration;
  configuration.iceServers = {session::IceServer{{"stun:stun.invalid:3478"}, std::nullopt, std::nullopt},
                              session::IceServer{{"turn:turn.invalid:3478?transport=udp"}, "user", "secret"}};
  configuration.bundlePolicy = BundlePolicy::balanced;
  configuration.tcpCandidates = true;
  OfflineUSBWebRTC::configure(configuration);
  EXPECT_TRUE(configuration.iceServers.empty());
  EXPECT_EQ(configuration.bundlePolicy, BundlePolicy::maxBundle);
  EXPECT_FALSE(configuration.tcpCandidates);

  WebrtcbinPeerConnectionFactory factory;
  TestPeer host{factory, configuration};
  ASSERT_TRUE(host.connection);
  auto source = factory.createVideoSource();
  ASSERT_TRUE(host.connection->addTransceiver(
      MediaKind::video,
      TransceiverInit{TransceiverDirection::sendOnly, {"SESSION"}, "desktop", source, nullptr}));
  (void)host.open("brevont.control.v1", DataChannelInit{});
  auto offer = host.create(true);
  ASSERT_TRUE(offer);
  ASSERT_TRUE(host.apply(*offer, true));
  ASSERT_TRUE(waitUntil([&] { return host.connection->iceGatheringState() == IceGatheringState::complete; }));
  const auto full = host.connection->localDescription();
  ASSERT_TRUE(full);
  const auto sections = sdpMediaSections(full->sdp);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_NE(full->sdp.find("a=group:BUNDLE " + *sections[0].mid + " " + *sections[1].mid), std::string::npos);
  ASSERT_FALSE(host.candidates.empty());
  for (const auto& candidate : host.candidates) {
    const auto line = parseCandidateLine(candidate.sdp);
    ASSERT_TRUE(line) << candidate.sdp;
    EXPECT_EQ(line->address, "127.0.0.1");
    EXPECT_EQ(line->transport, "udp");
    EXPECT_EQ(line->type, "host");
  }
}

}  // namespace
}  // namespace varnex::rtc
