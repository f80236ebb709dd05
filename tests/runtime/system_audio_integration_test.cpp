// The desktop audio device between two of our webrtcbin peers on loopback, through real Opus: a tone
// captured on the host comes out of the viewer's decoder at its frequency, and a tone the viewer sends
// comes out of the device's remote microphone handler at its own.
#include "rtc/webrtcbin_peer_connection.h"
#include "runtime/system_audio_factory.h"
#include "runtime/vx_system_audio_device.h"
#include "support/gstreamer_sanitizer.h"
#include "support/rtc_test_peer.h"
#include "support/stereo_test_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

namespace varnex::runtime {
namespace {

using testing_support::TestPeer;
using testing_support::waitUntil;

constexpr double kDesktopTone = 1'000.0;
constexpr double kViewerTone = 440.0;
constexpr std::uint64_t kMs = 1'000'000;

float toneSample(double frequency, std::uint64_t frame) {
  return static_cast<float>(0.5 *
                            std::sin(2 * std::numbers::pi * frequency * static_cast<double>(frame) / 48'000));
}

// Collects interleaved stereo audio from any thread.
struct Heard {
  std::mutex mutex;
  std::vector<std::int16_t> samples;

  void add(const std::int16_t* data, std::size_t count) {
    std::lock_guard guard(mutex);
    samples.insert(samples.end(), data, data + count);
  }
  // Frames with sound in them (the playout side hands out silence until audio arrives).
  std::size_t audibleFrames() {
    std::lock_guard guard(mutex);
    std::size_t audible = 0;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) audible += std::abs(samples[i]) > 1000 ? 1 : 0;
    return audible;
  }
  std::vector<double> lastLeft(std::size_t frames) {
    std::lock_guard guard(mutex);
    std::vector<double> left;
    const std::size_t total = samples.size() / 2;
    for (std::size_t i = total > frames ? total - frames : 0; i < total; ++i) left.push_back(samples[2 * i]);
    return left;
  }
};

// Power of `signal` at `frequency` (Goertzel).
double powerAt(const std::vector<double>& signal, double frequency) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / 48'000);
  double previous = 0;
  double beforePrevious = 0;
  for (const double sample : signal) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

// The strongest frequency from 100 Hz to 4 kHz, in 5 Hz steps.
double dominantFrequency(const std::vector<double>& signal) {
  double best = 0;
  double bestPower = -1;
  for (double frequency = 100; frequency <= 4'000; frequency += 5) {
    const double power = powerAt(signal, frequency);
    if (power > bestPower) {
      bestPower = power;
      best = frequency;
    }
  }
  return best;
}

std::shared_ptr<rtc::RtpTransceiver> audioTransceiver(rtc::PeerConnection& connection) {
  for (auto& transceiver : connection.transceivers()) {
    if (transceiver->kind() == rtc::MediaKind::audio && transceiver->mid()) return transceiver;
  }
  return nullptr;
}

TEST(DesktopAudioOverOpus, EachSideHearsTheOthersToneAtItsFrequency) {
  // Before the device and the peers, whose threads write into them until they are gone.
  Heard atViewer;
  Heard atHandler;
  const auto device = VXSystemAudioDevice::create();
  const auto factory = device->makeFactory(std::make_unique<rtc::WebrtcbinPeerConnectionFactory>());
  ASSERT_TRUE(factory);
  rtc::WebrtcbinPeerConnectionFactory viewerFactory;
  TestPeer host{*factory, testing_support::loopbackConfiguration()};
  TestPeer viewer{viewerFactory, testing_support::loopbackConfiguration()};
  ASSERT_TRUE(host.connection && viewer.connection);

  const auto desktopAudio = factory->createAudioSource();
  ASSERT_TRUE(desktopAudio);
  ASSERT_TRUE(host.connection->addTransceiver(
      rtc::MediaKind::audio,
      rtc::TransceiverInit{
          rtc::TransceiverDirection::sendRecv, {"SESSION"}, "desktop-audio", nullptr, desktopAudio}));
  const auto microphone = viewerFactory.createAudioSource();
  ASSERT_TRUE(microphone);
  ASSERT_TRUE(viewer.connection->addTransceiver(
      rtc::MediaKind::audio,
      rtc::TransceiverInit{
          rtc::TransceiverDirection::sendRecv, {"VIEWER"}, "microphone", nullptr, microphone}));
  ASSERT_TRUE(testing_support::negotiate(host, viewer, true));

  const auto viewerAudio = audioTransceiver(*viewer.connection);
  const auto hostAudio = audioTransceiver(*host.connection);
  ASSERT_TRUE(viewerAudio && hostAudio);
  viewerAudio->setAudioSink([&](std::span<const std::int16_t> pcm) { atViewer.add(pcm.data(), pcm.size()); });
  hostAudio->setAudioSink(factory->receivedAudioSink());
  device->setRemoteMicrophoneHandler(
      [&](const std::int16_t* frames, std::size_t count) { atHandler.add(frames, 2 * count); });

  // The host's capture: float, one buffer per channel, 10 ms at a time, stamped when captured.
  std::jthread capture([&](std::stop_token stop) {
    const auto clock = monotonicAudioClock();
    const auto format = testing_support::nonInterleavedFloatFormat();
    std::vector<float> left(480);
    std::vector<float> right(480);
    const std::uint64_t start = clock->now();
    for (std::uint64_t chunk = 0; !stop.stop_requested(); ++chunk) {
      clock->sleepUntil(start + chunk * 10 * kMs);
      for (std::uint64_t i = 0; i < 480; ++i) left[i] = right[i] = toneSample(kDesktopTone, chunk * 480 + i);
      const PcmBuffer buffers[] = {{1, 480 * sizeof(float), left.data()},
                                   {1, 480 * sizeof(float), right.data()}};
      (void)device->appendPCM(buffers, &format, 480, start + chunk * 10 * kMs);
    }
  });
  // The viewer's microphone, at the same pace.
  std::jthread speaking([&](std::stop_token stop) {
    const auto clock = monotonicAudioClock();
    std::vector<std::int16_t> step(960);
    const std::uint64_t start = clock->now();
    for (std::uint64_t chunk = 0; !stop.stop_requested(); ++chunk) {
      clock->sleepUntil(start + chunk * 10 * kMs);
      for (std::uint64_t i = 0; i < 480; ++i) {
        step[2 * i] = step[2 * i + 1] =
            static_cast<std::int16_t>(32'767 * toneSample(kViewerTone, chunk * 480 + i));
      }
      (void)microphone->pushPcm(step);
    }
  });

  // Half a second of sound each way.
  ASSERT_TRUE(waitUntil([&] {
    return atViewer.audibleFrames() >= 24'000 && atHandler.audibleFrames() >= 24'000;
  })) << "viewer heard "
      << atViewer.audibleFrames() << " frames, handler " << atHandler.audibleFrames();
  capture.request_stop();
  speaking.request_stop();

  EXPECT_NEAR(dominantFrequency(atViewer.lastLeft(9'600)), kDesktopTone, 5.0);
  EXPECT_NEAR(dominantFrequency(atHandler.lastLeft(9'600)), kViewerTone, 5.0);
  // The handler is handed whole 10 ms steps.
  std::lock_guard guard(atHandler.mutex);
  EXPECT_EQ(atHandler.samples.size() % 960, 0u);
}

}  // namespace
}  // namespace varnex::runtime
