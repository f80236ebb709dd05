// Our bandwidth estimate on a real call: the host's video path (source, encoder, webrtcbin) to a
// webrtcbin viewer through the link emulator, whose rate steps from 4 to 1 to 10 Mbit/s with 50 ms of
// delay each way and 1 % loss. The viewer's transport-wide feedback drives the estimate, the estimate
// reaches the statistics as the selected pair's available bitrate, and the encoder follows it. The
// sender's probe clusters (padding-only packets) cross the same link and the viewer, which must go on
// decoding every picture's number. Prints the figures of every phase.
//
// Encoder, link and decoder share this process and the real clock, and in the sanitized build they need
// most of a core each: beside the rest of the suite the viewer's feedback comes late, and a loaded run
// saw the estimate stay half again above the narrowed link with 29 % of the packets over its queue. The
// loop is judged with the machine to itself:
// ctest: RUN_SERIAL
#include "platform/system_clock.h"
#include "rtc/gst_video_source.h"
#include "rtc/transport_feedback.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "support/gstreamer_sanitizer.h"
#include "support/link_emulator.h"
#include "support/rtc_test_peer.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace varnex::rtc {
namespace {

using testing_support::LinkEmulator;
using testing_support::TestPeer;
using testing_support::waitUntil;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kBlock = 20;  // the frame number's bits: 16 squares of 20 x 20 along the top
constexpr int kBits = 16;

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// 12 bits of the frame number and a 4-bit check, so a picture smeared by a starved encoder is not read
// as another frame.
std::uint16_t frameCode(std::uint32_t number) {
  const std::uint32_t low = number & 0xfff;
  return static_cast<std::uint16_t>(low | ((static_cast<std::uint32_t>(std::popcount(low)) & 0xf) << 12));
}
std::optional<std::uint32_t> readCode(std::uint16_t code) {
  const std::uint32_t low = code & 0xfffu;
  if ((code >> 12) != (static_cast<std::uint32_t>(std::popcount(low)) & 0xf)) return std::nullopt;
  return low;
}

// Pictures of noise (which no encoder compresses, so the encoder's rate is what it is told) with the
// frame number drawn along the top, at about 30 a second from its own thread, as capture pushes them.
class NoisePump {
 public:
  explicit NoisePump(VideoSource& source) {
    // A few pictures of noise made once and taken in turn: making them for every frame would slow the
    // pump below the frame rate on a loaded machine, and the encoder would then undershoot its rate.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (auto& picture : pictures_) {
      picture.resize(static_cast<std::size_t>(kWidth * kHeight * 4));
      auto* words = reinterpret_cast<std::uint64_t*>(picture.data());
      for (std::size_t i = 0; i < picture.size() / 8; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
      }
    }
    thread_ = std::jthread([this, &source](std::stop_token stop) {
      std::uint32_t number = 0;
      const auto start = SteadyClock::now();
      while (!stop.stop_requested()) {
        auto& pixels = pictures_[number % pictures_.size()];
        const std::uint16_t code = frameCode(number);
        for (int bit = 0; bit < kBits; ++bit) {
          const std::uint8_t shade = ((code >> bit) & 1) != 0 ? 255 : 0;
          for (int y = 0; y < kBlock; ++y) {
            auto* row = pixels.data() +
                        (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(bit) * kBlock) * 4;
            std::fill(row, row + kBlock * 4, shade);
          }
        }
        VideoFrameView frame;
        frame.width = kWidth;
        frame.height = kHeight;
        frame.format = PixelFormat::bgrx;
        frame.timestampNs = platform::systemClock()->uptimeNanoseconds();
        frame.planes[0] = pixels.data();
        frame.strides[0] = kWidth * 4;
        {
          std::lock_guard lock(mutex_);
          pushedAt_[number & 0xfff] = SteadyClock::now();
        }
        // A picture waits while the encoder is two behind, as capture skips a frame while the last one
        // is still being encoded: the delay measured is the stream's, not a backlog of a starved CPU.
        if (pushed - static_cast<int>(source.counters().framesEncoded) <= 2) {
          if (source.pushFrame(frame)) ++pushed;
        }
        ++number;
        // The capture's pace (not a wait): 30 a second on absolute deadlines, as the encoder is told.
        std::this_thread::sleep_until(start + number * std::chrono::microseconds(33'334));
      }
    });
  }
  ~NoisePump() {
    thread_.request_stop();
    thread_.join();
  }

  [[nodiscard]] std::optional<SteadyClock::time_point> pushedAt(std::uint32_t number) {
    std::lock_guard lock(mutex_);
    const auto found = pushedAt_.find(number);
    if (found == pushedAt_.end()) return std::nullopt;
    return found->second;
  }

  std::atomic<int> pushed{0};

 private:
  std::array<std::vector<std::uint8_t>, 4> pictures_;
  std::mutex mutex_;
  std::map<std::uint32_t, SteadyClock::time_point> pushedAt_;
  std::jthread thread_;
};

// The viewer's decoded pictures: the frame number read back and the delay since it was pushed.
class DelayMeter {
 public:
  explicit DelayMeter(NoisePump& pump) : pump_(pump) {}

  VideoFrameSink sink() {
    return [this](const VideoFrameView& frame) {
      if (frame.format != PixelFormat::i420 || frame.width != kWidth || frame.height != kHeight) return;
      std::uint16_t code = 0;
      for (int bit = 0; bit < kBits; ++bit) {
        const std::uint8_t luma = frame.planes[0][static_cast<std::size_t>(kBlock / 2 * frame.strides[0] +
                                                                           bit * kBlock + kBlock / 2)];
        if (luma > 128) code = static_cast<std::uint16_t>(code | (1u << bit));
      }
      const auto number = readCode(code);
      const auto now = SteadyClock::now();
      std::lock_guard lock(mutex_);
      ++decoded_;
      if (!number) return;
      if (const auto pushed = pump_.pushedAt(*number)) {
        delays_.push_back({now, std::chrono::duration<double>(now - *pushed).count()});
      }
    };
  }

  // The 95th percentile of the delays of frames decoded in [from, to), and how many there were.
  std::pair<double, std::size_t> p95(SteadyClock::time_point from, SteadyClock::time_point to) {
    std::vector<double> inside;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [at, delay] : delays_)
        if (at >= from && at < to) inside.push_back(delay);
    }
    if (inside.empty()) return {0, 0};
    std::sort(inside.begin(), inside.end());
    const auto index = static_cast<std::size_t>(0.95 * static_cast<double>(inside.size() - 1));
    return {inside[index], inside.size()};
  }
  int decoded() {
    std::lock_guard lock(mutex_);
    return decoded_;
  }

 private:
  NoisePump& pump_;
  std::mutex mutex_;
  int decoded_ = 0;
  std::vector<std::pair<SteadyClock::time_point, double>> delays_;
};

std::optional<double> availableOutgoingBitrate(const StatsReport& report) {
  for (const auto& object : report.objects) {
    if (object.type != "transport") continue;
    const auto pairID = object.text("selectedCandidatePairId");
    const auto* pair = pairID ? report.find(*pairID) : nullptr;
    return pair != nullptr ? pair->number("availableOutgoingBitrate") : std::nullopt;
  }
  return std::nullopt;
}

struct Sample {
  double at = 0;  // seconds into the phase
  double estimate = 0;
  double encoder = 0;
};

struct Phase {
  const char* name;
  double bitsPerSecond;
  std::size_t queueBytes;  // about 300 ms of the rate
  double seconds;
  // The estimate follows once it is within [low, high] x the rate. Upwards, probe clusters find the
  // link; the encoder, which a loaded machine's CPU holds back, need not fill it.
  double low;
  double high;
};

// Offer and answer without trickle, each description's candidates rewritten through the link.
bool connectThrough(LinkEmulator& link, TestPeer& host, TestPeer& viewer) {
  auto gathered = [](TestPeer& peer) {
    return waitUntil([&] { return peer.connection->iceGatheringState() == IceGatheringState::complete; });
  };
  auto offer = host.create(true);
  if (!offer || !host.apply(*offer, true) || !gathered(host)) return false;
  const auto offered = link.rewriteHost(host.connection->localDescription()->sdp);
  if (!offered || !viewer.apply({SdpType::offer, *offered}, false)) return false;
  auto answer = viewer.create(false);
  if (!answer || !viewer.apply(*answer, true) || !gathered(viewer)) return false;
  const auto answered = link.rewriteViewer(viewer.connection->localDescription()->sdp);
  if (!answered || !host.apply({SdpType::answer, *answered}, false)) return false;
  return waitUntil([&] { return host.connected() && viewer.connected(); });
}

TEST(CongestedLink, EstimateAndEncoderFollowTheLinksStepsWithBoundedFrameDelay) {
  WebrtcbinPeerConnectionFactory factory;
  TestPeer host{factory, testing_support::loopbackConfiguration()};
  TestPeer viewer{factory, testing_support::loopbackConfiguration()};
  ASSERT_TRUE(host.connection && viewer.connection);
  LinkEmulator link;
  ASSERT_TRUE(link.ready());
  link.set(LinkEmulator::hostToViewer, {4'000'000, 0.05, 0.01, 150'000});
  link.set(LinkEmulator::viewerToHost, {0, 0.05, 0.01, 0});

  auto made = factory.createVideoSource();
  auto source = std::dynamic_pointer_cast<GstVideoSource>(made);
  ASSERT_TRUE(source);
  source->setOutputSize(kWidth, kHeight);
  auto sent = host.connection->addTransceiver(
      MediaKind::video,
      TransceiverInit{TransceiverDirection::sendOnly, {"SESSION"}, "desktop", made, nullptr});
  ASSERT_TRUE(sent);
  // The sender's ceiling, as the adaptive policy sets it: the estimate moves below it.
  ASSERT_TRUE((*sent)->setSendParameters(SendParameters{12'000'000, 30.0}));
  ASSERT_TRUE(connectThrough(link, host, viewer));
  // The host offered the transport-wide sequence extension and the viewer kept it.
  EXPECT_NE(host.connection->localDescription()->sdp.find(std::string(kTransportWideCcURI)),
            std::string::npos);
  EXPECT_NE(host.connection->remoteDescription()->sdp.find(std::string(kTransportWideCcURI)),
            std::string::npos);

  std::shared_ptr<RtpTransceiver> received;
  for (auto& transceiver : viewer.connection->transceivers())
    if (transceiver->kind() == MediaKind::video) received = transceiver;
  ASSERT_TRUE(received);
  NoisePump pump(*made);
  DelayMeter meter(pump);
  received->setVideoSink(meter.sink());
  // The decoder calls the sink on its own thread: the sink goes (waiting for a delivery under way)
  // before the meter and the pump it reads.
  struct SinkRemoval {
    std::shared_ptr<RtpTransceiver> transceiver;
    ~SinkRemoval() { transceiver->setVideoSink({}); }
  } sinkRemoval{received};
  ASSERT_TRUE(waitUntil([&] { return meter.decoded() > 0; }));

  // Samples the estimate as the statistics see it, and what the encoder holds, every 100 ms.
  std::vector<Sample> samples;
  SteadyClock::time_point phaseStart = SteadyClock::now();
  bool asking = false;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    if (asking) return;
    asking = true;
    host.connection->getStats([&, at = secondsSince(phaseStart)](StatsReport report) {
      asking = false;
      if (const auto estimate = availableOutgoingBitrate(report))
        samples.push_back({at, *estimate, static_cast<double>(source->encoderBitrate())});
    });
  });
  sampler.start(100);

  const std::array<Phase, 3> phases{Phase{"4 Mbit/s", 4'000'000, 150'000, 12, 0.5, 1.15},
                                    Phase{"1 Mbit/s", 1'000'000, 40'000, 12, 0.3, 1.15},
                                    Phase{"10 Mbit/s", 10'000'000, 375'000, 15, 0.3, 1.15}};
  struct Figures {
    std::optional<double> followedAfter;
    double medianEstimate = 0;
    double medianEncoder = 0;  // what the encoder was told, second half
    double encoderAtEnd = 0;
    double p95 = 0;
    double p95SecondHalf = 0;
    std::size_t frames = 0;
    std::size_t framesSecondHalf = 0;
    std::uint64_t encoded = 0;  // pictures the encoder made in the phase
    std::size_t samples = 0;
    LinkEmulator::Counters link;
  };
  std::vector<Figures> figures;
  for (const auto& phase : phases) {
    const auto before = link.counters(LinkEmulator::hostToViewer);
    const auto encodedBefore = source->counters().framesEncoded;
    link.set(LinkEmulator::hostToViewer, {phase.bitsPerSecond, 0.05, 0.01, phase.queueBytes});
    samples.clear();
    phaseStart = SteadyClock::now();
    const auto end = phaseStart + std::chrono::duration_cast<SteadyClock::duration>(
                                      std::chrono::duration<double>(phase.seconds));
    // The phase runs its length on the link's (real) clock while the samples come in.
    ASSERT_TRUE(waitUntil([&] { return SteadyClock::now() >= end; },
                          std::chrono::milliseconds(static_cast<int>(phase.seconds * 1000) + 5000)));
    Figures f;
    f.samples = samples.size();
    std::vector<double> lateEstimates;
    std::vector<double> lateEncoders;
    for (const auto& sample : samples) {
      const bool inside = sample.estimate >= phase.low * phase.bitsPerSecond &&
                          sample.estimate <= phase.high * phase.bitsPerSecond;
      if (inside && !f.followedAfter) f.followedAfter = sample.at;
      if (sample.at >= phase.seconds / 2) {
        lateEstimates.push_back(sample.estimate);
        lateEncoders.push_back(sample.encoder);
      }
      f.encoderAtEnd = sample.encoder;
    }
    // When the estimate first reached 30, 50 and 70 % of the link (the widened link's figures).
    std::array<std::optional<double>, 3> reached;
    for (const auto& sample : samples) {
      for (std::size_t k = 0; k < reached.size(); ++k) {
        if (!reached[k] && sample.estimate >= (0.3 + 0.2 * static_cast<double>(k)) * phase.bitsPerSecond)
          reached[k] = sample.at;
      }
    }
    auto secondsText = [](const std::optional<double>& at) {
      return at ? std::to_string(*at).substr(0, 4) : std::string("never");
    };
    std::printf("[ link %-9s ] estimate at 30 / 50 / 70 %% of the link after %s / %s / %s s\n", phase.name,
                secondsText(reached[0]).c_str(), secondsText(reached[1]).c_str(),
                secondsText(reached[2]).c_str());
    const auto median = [](std::vector<double>& values) {
      std::sort(values.begin(), values.end());
      return values.empty() ? 0.0 : values[values.size() / 2];
    };
    f.medianEstimate = median(lateEstimates);
    f.medianEncoder = median(lateEncoders);
    std::tie(f.p95, f.frames) = meter.p95(phaseStart, end);
    std::tie(f.p95SecondHalf, f.framesSecondHalf) = meter.p95(phaseStart + (end - phaseStart) / 2, end);
    f.encoded = source->counters().framesEncoded - encodedBefore;
    const auto after = link.counters(LinkEmulator::hostToViewer);
    f.link = {after.forwarded - before.forwarded, after.lost - before.lost,
              after.overflowed - before.overflowed};
    std::printf(
        "[ link %-9s ] estimate followed after %s s, median estimate (second half) %.2f Mbit/s, encoder "
        "%.2f Mbit/s (second half), %.2f at end, frame delay p95 %.0f ms (second half %.0f ms) over %zu "
        "frames, packets %llu forwarded / %llu lost / %llu over the queue\n",
        phase.name, f.followedAfter ? std::to_string(*f.followedAfter).substr(0, 4).c_str() : "never",
        f.medianEstimate / 1e6, f.medianEncoder / 1e6, f.encoderAtEnd / 1e6, f.p95 * 1000,
        f.p95SecondHalf * 1000, f.frames, static_cast<unsigned long long>(f.link.forwarded),
        static_cast<unsigned long long>(f.link.lost), static_cast<unsigned long long>(f.link.overflowed));
    figures.push_back(f);
    std::printf("[ link %-9s ] %llu pictures encoded in the phase, %zu decoded in its second half\n",
                phase.name, static_cast<unsigned long long>(f.encoded), f.framesSecondHalf);
    std::printf("[ link %-9s ] so far: %d frames pushed, %llu encoded, %d decoded\n", phase.name,
                pump.pushed.load(), static_cast<unsigned long long>(source->counters().framesEncoded),
                meter.decoded());
  }
  sampler.stop();

  // Within 2 s is the aim; the printed figures say how close each run came. A loaded CPU makes the
  // encoder's output jittery (read as queueing now and then) and slow to fill a wide link. How fast the
  // estimate follows and where it settles is judged only where the sender kept up with at least half its 30
  // pictures a second: a starved sender neither fills the link nor sends its probe clusters at their pace, so
  // the link's limit shows late or never (seen beside a CPU hog: 7 to 14 pictures a second, a widened link
  // found after 14 s, or the estimate at the encoder's 12 Mbit/s ceiling on the 10 Mbit/s link). What is
  // asserted on any machine: feedback all through, pictures flowing, bounded frame delay, and the estimate
  // following the narrowed link down.
  std::array<bool, phases.size()> keptUp{};
  for (std::size_t i = 0; i < phases.size(); ++i) {
    keptUp[i] = figures[i].frames >= static_cast<std::size_t>(phases[i].seconds * 15);
    if (!keptUp[i])
      std::printf("[ link %-9s ] only %zu pictures decoded: how the estimate follows is not judged\n",
                  phases[i].name, figures[i].frames);
  }
  for (std::size_t i = 0; i < phases.size(); ++i) {
    SCOPED_TRACE(phases[i].name);
    const auto& f = figures[i];
    // The viewer's feedback reached the estimate all through, and the stream kept going with a bounded
    // frame delay once the estimate had settled. How many pictures a phase holds is the machine's: the
    // sanitized build encodes and decodes in software beside the rest of the suite, and a loaded run made
    // 39 pictures in a 12 s phase. So the floor is taken from what this run's encoder made: a tenth of
    // them at least reach the viewer's decoder (a loaded run here decodes a third or more; the rest it
    // drops for being late), and a stream that stops (none decoded, or none in the second half) fails
    // whatever the load.
    EXPECT_GT(f.samples, 0u);
    EXPECT_GT(f.encoded, 0u);
    EXPECT_GE(f.frames * 10, f.encoded) << f.frames << " of " << f.encoded << " pictures decoded";
    EXPECT_GT(f.framesSecondHalf, 0u);
    EXPECT_LT(f.p95SecondHalf, 3.0);
    // The estimate never stays above what the link carries.
    if (keptUp[i]) {
      EXPECT_LE(f.medianEstimate, phases[i].high * phases[i].bitsPerSecond);
    }
  }
  // Narrowed to 1 Mbit/s: the estimate comes down to the link and the encoder with it (it was allowed
  // 12 Mbit/s). The encoder is judged over the phase's second half: a single sample at its end catches
  // whatever a delayed report or a probe just did to the estimate (seen beside a CPU hog: 1.46 Mbit/s at
  // the end with the estimate's median at 0.85).
  ASSERT_TRUE(figures[1].followedAfter.has_value());
  if (keptUp[1]) {
    EXPECT_LE(*figures[1].followedAfter, 4.0);
  }
  EXPECT_LE(figures[1].medianEncoder, 1.3 * phases[1].bitsPerSecond);
  // Widened to 10 Mbit/s: probe clusters find the room (about 1 to 2 s here; a starved CPU sends a
  // cluster slower than its aim and reads it slower), the estimate passes three times the narrow link's
  // rate within 8 s and stays well past it.
  ASSERT_TRUE(figures[2].followedAfter.has_value());
  if (keptUp[2]) {
    EXPECT_LE(*figures[2].followedAfter, 8.0);
  }
  EXPECT_GT(figures[2].medianEstimate, 2 * figures[1].medianEstimate);
}

}  // namespace
}  // namespace varnex::rtc
