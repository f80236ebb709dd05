// The device's factory over the in-memory peer-connection factory: which side each of its parts starts,
// and that audio crosses the bridge in both directions, on a stepped clock.
#include "runtime/system_audio_factory.h"

#include "rtc/fake/fake_peer_connection.h"
#include "runtime/vx_system_audio_device.h"
#include "support/stepped_clock.h"
#include "support/stereo_test_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace varnex::runtime {
namespace {

using testing_support::leftOfFrame;
using testing_support::NumberedFrames;
using testing_support::rightOfFrame;
using testing_support::SteppedClock;

// One millisecond in the stepped clock's nanoseconds, so the clock below starts at 9,000,000 ms
// (9000 s) of uptime.
constexpr std::uint64_t kSystemAudioFactoryMs = 1'000'000;

class SystemAudioFactoryTest : public testing::Test {
 protected:
  // The raw pointer is taken before the library moves into the device, so tests can inspect the
  // sources the fake library made; waiting for a sleeper keeps every later step in lockstep with
  // the pump.
  void SetUp() override {
    auto library = std::make_unique<rtc::FakePeerConnectionFactory>();
    fakeLibrary = library.get();
    factory = device->makeFactory(std::move(library));
    ASSERT_TRUE(factory);
    ASSERT_TRUE(clock->waitForSleeper());
  }
  // The device is invalidated before the sleepers are released, so a pump woken by the release
  // already sees an invalidated device; the factory goes before the device.
  void TearDown() override {
    device->invalidate();
    clock->releaseSleepers();
    factory.reset();
    device.reset();
  }
  // Each step advances the clock to the latest sleep deadline, which is one pump cycle.
  void step(int steps = 1) {
    for (int i = 0; i < steps; ++i) ASSERT_TRUE(clock->advanceSleeperTo(clock->sleepDeadlines().back()));
  }

  std::shared_ptr<SteppedClock> clock =
      std::make_shared<SteppedClock>(SteppedClock::UptimeNanoseconds{9'000'000 * kSystemAudioFactoryMs});
  std::shared_ptr<VXSystemAudioDevice> device = VXSystemAudioDevice::create(clock);
  rtc::FakePeerConnectionFactory* fakeLibrary = nullptr;
  std::shared_ptr<SystemAudioFactory> factory;
};

TEST_F(SystemAudioFactoryTest, InitialisesTheDeviceOnceAndLeavesBothSidesOffUntilAsked) {
  EXPECT_TRUE(device->isInitialized());
  EXPECT_TRUE(device->pumpRunning());
  EXPECT_FALSE(device->isRecording());
  EXPECT_FALSE(device->isPlaying());
  // The device hands out one factory only; a second request, or one with no library, returns null.
  EXPECT_EQ(device->makeFactory(std::make_unique<rtc::FakePeerConnectionFactory>()), nullptr);
  EXPECT_EQ(device->makeFactory(nullptr), nullptr);
  // Connections and video come from the library's factory.
  ASSERT_TRUE(factory->createVideoSource());
  EXPECT_EQ(fakeLibrary->videoSources.size(), 1u);
  EXPECT_EQ(factory->senderCodecs(rtc::MediaKind::audio), fakeLibrary->senderCodecs(rtc::MediaKind::audio));
}

TEST_F(SystemAudioFactoryTest, RecordedChunksFeedTheLibrarysAudioSource) {
  const auto source = factory->createAudioSource();
  ASSERT_TRUE(source);
  ASSERT_EQ(fakeLibrary->audioSources.size(), 1u);
  EXPECT_EQ(source, fakeLibrary->audioSources[0]);
  EXPECT_TRUE(device->isRecording());
  // 1440 stereo frames, stamped 30 ms in the past.
  const NumberedFrames frames(0, 1440);
  ASSERT_TRUE(device->appendPCM(frames.buffers(), &frames.format, 1440,
                                hostTimeNow(*clock) - 30 * kSystemAudioFactoryMs));
  step(4);
  // 3 × 960 = 2880, the 1440 appended frames times two channels, all delivered within four steps.
  EXPECT_EQ(fakeLibrary->audioSources[0]->pushedSamples, 3u * 960u);
}

TEST_F(SystemAudioFactoryTest, ReceivedAudioReachesTheMicrophoneHandler) {
  // Held by the handler: the pump thread may still be inside a step when a failed assertion ends the body.
  struct Heard {
    std::mutex mutex;
    std::vector<std::int16_t> samples;
  };
  // The mutex and samples are reached through references afterwards, while the handler keeps the
  // block alive.
  const auto shared = std::make_shared<Heard>();
  std::mutex& mutex = shared->mutex;
  const std::vector<std::int16_t>& heard = shared->samples;
  device->setRemoteMicrophoneHandler([shared](const std::int16_t* samples, std::size_t count) {
    std::lock_guard guard(shared->mutex);
    // The handler gets a frame count, and each frame holds two interleaved samples.
    shared->samples.insert(shared->samples.end(), samples, samples + 2 * count);
  });
  const auto sink = factory->receivedAudioSink();
  EXPECT_TRUE(device->isPlaying());
  // A 20 ms packet from the viewer, delivered from another thread as the library does.
  std::thread([&] {
    NumberedFrames packet(0, 960);
    sink(packet.samples);
  }).join();
  step(3);
  std::lock_guard guard(mutex);
  // Three steps give 2880 samples: the packet's 960 frames make the first 1920, and once the
  // packet is used up the rest is silence.
  ASSERT_EQ(heard.size(), 3u * 960u);
  for (std::size_t i = 0; i < 960; ++i) {
    ASSERT_EQ(heard[2 * i], leftOfFrame(i));
    ASSERT_EQ(heard[2 * i + 1], rightOfFrame(i));
  }
  EXPECT_TRUE(std::all_of(heard.begin() + 1920, heard.end(), [](std::int16_t s) { return s == 0; }));
}

// Dropping the last factory reference terminates the device, and it can no longer start recording.
TEST_F(SystemAudioFactoryTest, ReleasingTheFactoryTerminatesTheDevice) {
  (void)factory->createAudioSource();
  factory.reset();
  EXPECT_FALSE(device->isInitialized());
  EXPECT_FALSE(device->isRecording());
  EXPECT_FALSE(device->startRecording());
}

}  // namespace
}  // namespace varnex::runtime
