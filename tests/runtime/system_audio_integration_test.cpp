// The desktop audio device between two of our webrtcbin peers on loopback, through real Opus: a tone
// captured on the host comes out of the viewer's decoder at its frequency, and a tone the viewer sends
// comes out of the device's remote microphone handler at its own.
#include "rtc/webrtcbin_peer_connection.h"
#include "platform/system_clock.h"
#include "runtime/system_audio_factory.h"
#include "runtime/vx_system_audio_device.h"
#include "support/gstreamer_sanitizer.h"
#include "support/rtc_test_peer.h"
#include "support/stereo_test_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

namespace varnex::runtime {
namespace {

using testing_support::TestPeer;
using testing_support::waitUntil;

constexpr double kTapDesktopTone = 1'000.0;
constexpr double kTapViewerTone = 440.0;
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
};

// The tone's frequency from the zero crossings of the left channel, counted inside the 10 ms stretches
// that have sound throughout. Stretches with a gap (where playout ran dry on a loaded machine) are left
// out, so gaps cannot pull the estimate; `stretches` says how many were used.
double toneFrequency(const std::vector<std::int16_t>& interleaved, std::size_t& stretches) {
  constexpr std::size_t kStretch = 480;
  constexpr std::size_t kQuarter = kStretch / 4;
  double halfCycles = 0;
  double span = 0;  // samples
  stretches = 0;
  for (std::size_t start = 0; (start + kStretch) * 2 <= interleaved.size(); start += kStretch) {
    bool audible = true;
    for (std::size_t quarter = 0; quarter < 4 && audible; ++quarter) {
      int loudest = 0;
      for (std::size_t i = 0; i < kQuarter; ++i) {
        loudest = std::max(loudest, std::abs(int{interleaved[2 * (start + quarter * kQuarter + i)]}));
      }
      audible = loudest > 4'000;
    }
    if (!audible) continue;
    ++stretches;
    // Half cycles between the first and the last crossing of the stretch, each crossing placed between
    // its two samples by linear interpolation, so the stretch's phase does not bias the count.
    std::optional<double> first;
    double last = 0;
    std::size_t count = 0;
    for (std::size_t i = start + 1; i < start + kStretch; ++i) {
      const double before = interleaved[2 * (i - 1)];
      const double after = interleaved[2 * i];
      if ((before < 0) == (after < 0)) continue;
      const double at = static_cast<double>(i - 1) + before / (before - after);
      if (!first) first = at;
      last = at;
      ++count;
    }
    if (count < 2) continue;
    halfCycles += static_cast<double>(count - 1);
    span += last - *first;
  }
  if (span <= 0) return 0;
  return halfCycles / 2.0 / (span / 48'000.0);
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
    const auto clock = platform::systemClock();
    const auto format = testing_support::nonInterleavedFloatFormat();
    std::vector<float> left(480);
    std::vector<float> right(480);
    const std::uint64_t start = hostTimeNow(*clock);
    for (std::uint64_t chunk = 0; !stop.stop_requested(); ++chunk) {
      clock->sleepUntil(start + chunk * 10 * kMs);
      for (std::uint64_t i = 0; i < 480; ++i) left[i] = right[i] = toneSample(kTapDesktopTone, chunk * 480 + i);
      const PcmBuffer buffers[] = {{1, 480 * sizeof(float), left.data()},
                                   {1, 480 * sizeof(float), right.data()}};
      (void)device->appendPCM(buffers, &format, 480, start + chunk * 10 * kMs);
    }
  });
  // The viewer's microphone, at the same pace.
  std::jthread speaking([&](std::stop_token stop) {
    const auto clock = platform::systemClock();
    std::vector<std::int16_t> step(960);
    const std::uint64_t start = hostTimeNow(*clock);
    for (std::uint64_t chunk = 0; !stop.stop_requested(); ++chunk) {
      clock->sleepUntil(start + chunk * 10 * kMs);
      for (std::uint64_t i = 0; i < 480; ++i) {
        step[2 * i] = step[2 * i + 1] =
            static_cast<std::int16_t>(32'767 * toneSample(kTapViewerTone, chunk * 480 + i));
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

  std::size_t stretches = 0;
  {
    std::lock_guard guard(atViewer.mutex);
    EXPECT_NEAR(toneFrequency(atViewer.samples, stretches), kTapDesktopTone, kTapDesktopTone * 0.02);
    EXPECT_GE(stretches, 20u);
  }
  {
    std::lock_guard guard(atHandler.mutex);
    EXPECT_NEAR(toneFrequency(atHandler.samples, stretches), kTapViewerTone, kTapViewerTone * 0.02);
    EXPECT_GE(stretches, 20u);
  }
  // The handler is handed whole 10 ms steps.
  std::lock_guard guard(atHandler.mutex);
  EXPECT_EQ(atHandler.samples.size() % 960, 0u);
}

}  // namespace
}  // namespace varnex::runtime
