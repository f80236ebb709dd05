// The desktop audio device with its real pump thread on a stepped clock: every step a test causes has
// finished when `advance` returns, so what the delegate and the handler saw can be read at once.
#include "runtime/vx_system_audio_device.h"
#include "platform/system_clock.h"

#include "runtime/system_audio_pump.h"
#include "support/named_case.h"
#include "support/stepped_clock.h"
#include "support/stereo_test_audio.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace varnex::runtime {
namespace {

using testing_support::leftOfFrame;
using testing_support::NumberedFrames;
using testing_support::rightOfFrame;
using testing_support::SteppedClock;

// One millisecond in nanoseconds, the clock's unit.
constexpr std::uint64_t kVxSystemAudioDeviceMs = 1'000'000;
// 5,000 seconds of uptime in nanoseconds, where every stepped clock in this file starts.
constexpr std::uint64_t kVxSystemAudioDeviceStart = 5'000'000 * kVxSystemAudioDeviceMs;

// Linux thread names hold at most 15 characters plus the terminator, so tests compare against the
// first 15 characters of `kPumpThreadName`.
std::string currentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What the device handed over, as a media stack would see it.
class RecordingDelegate final : public AudioDeviceDelegate {
 public:
  // One `deliverRecordedData` call as the delegate saw it; `samples` holds 960 values, 480 stereo
  // frames.
  struct Recorded {
    std::uint32_t actionFlags = 0;
    AudioTimeStamp timeStamp;
    int bus = -1;
    std::uint32_t frames = 0;
    std::vector<std::int16_t> samples;
    std::string thread;
  };
  // One `fillPlayoutData` call; `bufferWasSilent` records whether the device handed over a zeroed
  // buffer before the delegate wrote into it.
  struct Playout {
    AudioTimeStamp timeStamp;
    std::uint32_t frames = 0;
    std::size_t bufferCount = 0;
    AudioBufferView buffer;
    bool bufferWasSilent = false;
  };

  // Pulls 480 frames into a single 1,920-byte buffer (480 frames × 2 channels × 2 bytes) and
  // records the render status. The probe then runs under the lock, so a probe can render a second
  // time with its own buffers. Always returns no error, whatever the render gave.
  int deliverRecordedData(std::uint32_t actionFlags, const AudioTimeStamp& timeStamp, int bus,
                          std::uint32_t frames, const RecordedAudioRender& render) override {
    Recorded recorded{actionFlags,        timeStamp, bus, frames, std::vector<std::int16_t>(960),
                      currentThreadName()};
    AudioBufferView buffer{2, 1920, recorded.samples.data()};
    const int status = render.render(480, std::span(&buffer, 1));
    std::lock_guard guard(mutex_);
    if (probe) probe(render);
    renderStatuses_.push_back(status);
    recorded_.push_back(std::move(recorded));
    return kAudioNoError;
  }

  int fillPlayoutData(std::uint32_t /*actionFlags*/, const AudioTimeStamp& timeStamp, int /*bus*/,
                      std::uint32_t frames, std::span<AudioBufferView> buffers) override {
    std::lock_guard guard(mutex_);
    Playout playout{timeStamp, frames, buffers.size(), buffers.empty() ? AudioBufferView{} : buffers[0],
                    true};
    // Checks the first 960 samples, which assumes the 480-frame step the device uses.
    if (!buffers.empty() && buffers[0].data != nullptr) {
      auto* samples = static_cast<std::int16_t*>(buffers[0].data);
      for (std::size_t i = 0; i < 960; ++i)
        playout.bufferWasSilent = playout.bufferWasSilent && samples[i] == 0;
      // The viewer's audio: numbered frames continuing from the last step.
      for (std::size_t i = 0; i < frames; ++i, ++viewerFrame_) {
        samples[2 * i] = leftOfFrame(viewerFrame_);
        samples[2 * i + 1] = rightOfFrame(viewerFrame_);
      }
    }
    playouts_.push_back(playout);
    // Lets a test make the fill fail, to check that the handler is then skipped.
    return playoutStatus;
  }

  std::vector<Recorded> recorded() const {
    std::lock_guard guard(mutex_);
    return recorded_;
  }
  std::vector<int> renderStatuses() const {
    std::lock_guard guard(mutex_);
    return renderStatuses_;
  }
  std::vector<Playout> playouts() const {
    std::lock_guard guard(mutex_);
    return playouts_;
  }

  // Atomic because the test thread sets it while the pump thread reads it.
  std::atomic<int> playoutStatus{kAudioNoError};
  std::function<void(const RecordedAudioRender&)> probe;  // runs during a recorded-data call

 private:
  // Mutable so the const accessors can lock; the accessors return copies, taken under the lock.
  mutable std::mutex mutex_;
  std::vector<Recorded> recorded_;
  std::vector<int> renderStatuses_;
  std::vector<Playout> playouts_;
  std::uint64_t viewerFrame_ = 0;
};

// The remote microphone handler's view. The handler holds it: the pump thread may still be inside a step
// when a failed assertion ends a test body, before TearDown stops the pump.
struct HandlerLog : std::enable_shared_from_this<HandlerLog> {
  std::mutex mutex;
  std::vector<std::vector<std::int16_t>> buffers;
  std::vector<std::string> threads;

  VXSystemAudioDevice::MicrophoneHandler handler() {
    // Captures a shared pointer to itself, so the log outlives a test body that ends while the
    // pump is still calling.
    return [self = shared_from_this()](const std::int16_t* frames, std::size_t count) {
      std::lock_guard guard(self->mutex);
      self->buffers.emplace_back(frames, frames + 2 * count);
      self->threads.push_back(currentThreadName());
    };
  }
  std::size_t calls() {
    std::lock_guard guard(mutex);
    return buffers.size();
  }
};

class DesktopAudioDevice : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device->initialize(delegate));
    // Waits until the pump has finished its immediate first step and is sleeping, so each `step`
    // below advances exactly one step.
    ASSERT_TRUE(clock->waitForSleeper());  // the first step runs at once
    ASSERT_TRUE(device->startRecording());
  }

  void TearDown() override {
    // Invalidate first so the pump's next step ends it, then wake the pump so `reset` can join it
    // instead of waiting on a sleeping thread.
    device->invalidate();
    clock->releaseSleepers();
    device.reset();  // waits for the pump thread
  }

  // Runs `steps` pump steps, each on time.
  void step(int steps = 1) {
    // Advances to the latest deadline the pump asked for, so each step runs exactly on time and
    // has finished when this returns.
    for (int i = 0; i < steps; ++i) ASSERT_TRUE(clock->advanceSleeperTo(clock->sleepDeadlines().back()));
  }

  bool append(std::uint64_t first, std::size_t count, std::uint64_t hostTime) {
    // Frames numbered from `first`; `hostTime` stamps the first of them.
    const NumberedFrames frames(first, count);
    return device->appendPCM(frames.buffers(), &frames.format, count, hostTime);
  }

  // The frame numbers the delegate received, checking every chunk is whole and both channels agree.
  std::vector<std::uint64_t> firstFrameOfEachChunk() {
    std::vector<std::uint64_t> firsts;
    for (const auto& recorded : delegate->recorded()) {
      // Takes the chunk's first frame number from its first left sample; the loop then confirms
      // every frame against it.
      const auto first = static_cast<std::uint64_t>(recorded.samples[0]);
      for (std::size_t i = 0; i < 480; ++i) {
        EXPECT_EQ(recorded.samples[2 * i], leftOfFrame(first + i)) << "chunk from frame " << first;
        EXPECT_EQ(recorded.samples[2 * i + 1], rightOfFrame(first + i)) << "chunk from frame " << first;
      }
      firsts.push_back(first);
    }
    return firsts;
  }

  // Shared with the device, whose pump thread sleeps on it.
  std::shared_ptr<SteppedClock> clock =
      std::make_shared<SteppedClock>(SteppedClock::UptimeNanoseconds{kVxSystemAudioDeviceStart});
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<VXSystemAudioDevice> device = VXSystemAudioDevice::create(clock);
};

TEST_F(DesktopAudioDevice, PrimesOn30MillisecondsDrainsIn10AndWaitsAgainAfterAnUnderrun) {
  // 20 ms: the next step delivers nothing.
  ASSERT_TRUE(append(0, 960, hostTimeNow(*clock) - 20 * kVxSystemAudioDeviceMs));
  // The clock has not moved since the append, so this is the same stamp.
  const std::uint64_t firstHostTime = hostTimeNow(*clock) - 20 * kVxSystemAudioDeviceMs;
  step();
  EXPECT_TRUE(delegate->recorded().empty());
  // Another 10 ms makes 30: three steps deliver 480 each, the fourth nothing.
  ASSERT_TRUE(append(960, 480, firstHostTime + 20 * kVxSystemAudioDeviceMs));
  step(4);
  EXPECT_EQ(firstFrameOfEachChunk(), (std::vector<std::uint64_t>{0, 480, 960}));
  const auto recorded = delegate->recorded();
  ASSERT_EQ(recorded.size(), 3u);
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const auto& r = recorded[i];
    EXPECT_EQ(r.actionFlags, 0u);
    EXPECT_EQ(r.bus, 0);
    EXPECT_EQ(r.frames, 480u);
    EXPECT_TRUE(r.timeStamp.sampleTimeValid);
    EXPECT_TRUE(r.timeStamp.hostTimeValid);
    // Each chunk's host time is the first stamp plus 10 ms per 480 frames already delivered.
    EXPECT_EQ(r.timeStamp.hostTime, firstHostTime + i * 10 * kVxSystemAudioDeviceMs);
    // Steps 0 and 1 delivered nothing; the sample time counts every step.
    EXPECT_EQ(r.timeStamp.sampleTime, static_cast<double>(480 * (2 + i)));
    EXPECT_EQ(r.thread, std::string(VXSystemAudioDevice::kPumpThreadName).substr(0, 15));
  }
  EXPECT_EQ(delegate->renderStatuses(), (std::vector<int>{0, 0, 0}));

  // Drained and unprimed: 20 ms does not restart delivery, 30 ms does.
  const std::uint64_t next = firstHostTime + 30 * kVxSystemAudioDeviceMs;
  // 960 frames after the drain are not enough to prime again, so two steps deliver nothing.
  ASSERT_TRUE(append(1440, 960, next));
  step(2);
  EXPECT_EQ(delegate->recorded().size(), 3u);
  // 480 more make 1,440, and delivery resumes at frame 1,440.
  ASSERT_TRUE(append(2400, 480, next + 20 * kVxSystemAudioDeviceMs));
  step();
  ASSERT_EQ(delegate->recorded().size(), 4u);
  EXPECT_EQ(firstFrameOfEachChunk().back(), 1440u);
}

TEST_F(DesktopAudioDevice, StepsWithoutAudioCallNothing) {
  step(5);
  EXPECT_TRUE(delegate->recorded().empty());
  // Playout was never started, so the delegate's fill is not called either.
  EXPECT_TRUE(delegate->playouts().empty());  // not playing either
}

TEST_F(DesktopAudioDevice, AnOverflowKeepsTheNewAudioAndItsTime) {
  // 4,000 frames held, then 7,680 that continue them: the whole backlog is dropped.
  const std::uint64_t held = hostTimeNow(*clock) - hostTimeForFrames(4000);
  ASSERT_TRUE(append(0, 4000, held));
  // The 7,680 new frames overflow the ring; the first chunk is the new audio's, and so is its host
  // time.
  ASSERT_TRUE(append(8000, 7680, held + hostTimeForFrames(4000)));
  step();
  ASSERT_EQ(delegate->recorded().size(), 1u);
  EXPECT_EQ(firstFrameOfEachChunk(), (std::vector<std::uint64_t>{8000}));
  EXPECT_EQ(delegate->recorded()[0].timeStamp.hostTime, held + hostTimeForFrames(4000));
}

TEST_F(DesktopAudioDevice, AnOverflowTrimsTheBacklogTo30MillisecondsAheadOfTheNewAudio) {
  const std::uint64_t held = hostTimeNow(*clock) - hostTimeForFrames(7000);
  ASSERT_TRUE(append(0, 7000, held));
  ASSERT_TRUE(append(8000, 1000, held + hostTimeForFrames(7000)));
  step(6);
  // 5,560 dropped: the last 1,440 old frames (5,560 to 6,999) come first, then the new ones, with the
  // time of the new audio where it begins; 40 frames remain, an underrun.
  EXPECT_EQ(firstFrameOfEachChunk(), (std::vector<std::uint64_t>{5560, 6040, 6520, 8000, 8480}));
  const auto recorded = delegate->recorded();
  ASSERT_EQ(recorded.size(), 5u);
  // The first chunk's time is the old stamp moved on by the 5,560 dropped frames.
  EXPECT_EQ(recorded[0].timeStamp.hostTime, held + hostTimeForFrames(5560));
  EXPECT_EQ(recorded[3].timeStamp.hostTime, held + hostTimeForFrames(7000));
}

TEST_F(DesktopAudioDevice, AppendsMoreThan40MillisecondsApartRestartTheRingAtTheSecond) {
  const std::uint64_t first = hostTimeNow(*clock) - 130 * kVxSystemAudioDeviceMs;
  ASSERT_TRUE(append(0, 1440, first));
  // 70 ms past the end of the first 30 ms: the ring restarts with the second append, and frames
  // 0–1,439 are never delivered.
  ASSERT_TRUE(append(10'000, 1440, first + 100 * kVxSystemAudioDeviceMs));  // nothing drained between
  step(4);
  // 1,440 frames give three chunks; the fourth step delivers nothing.
  EXPECT_EQ(firstFrameOfEachChunk(), (std::vector<std::uint64_t>{10'000, 10'480, 10'960}));
  ASSERT_FALSE(delegate->recorded().empty());
  EXPECT_EQ(delegate->recorded()[0].timeStamp.hostTime, first + 100 * kVxSystemAudioDeviceMs);
}

TEST_F(DesktopAudioDevice, StoppingAndStartingRecordingGivesAnEmptyUnprimedRing) {
  const std::uint64_t start = hostTimeNow(*clock) - 30 * kVxSystemAudioDeviceMs;
  ASSERT_TRUE(append(0, 1440, start));
  step();
  ASSERT_EQ(delegate->recorded().size(), 1u);  // primed, 960 left
  ASSERT_TRUE(device->stopRecording());
  EXPECT_FALSE(device->isRecording());
  step();
  EXPECT_EQ(delegate->recorded().size(), 1u);
  ASSERT_TRUE(device->startRecording());
  // Continuing audio: were the old 960 frames still there, or the ring still primed, this would deliver.
  ASSERT_TRUE(append(1440, 480, start + 30 * kVxSystemAudioDeviceMs));
  step();
  EXPECT_EQ(delegate->recorded().size(), 1u);
  // 480 + 960 = 1,440 primes it, and delivery starts at frame 1,440.
  ASSERT_TRUE(append(1920, 960, start + 40 * kVxSystemAudioDeviceMs));
  step();
  EXPECT_EQ(firstFrameOfEachChunk(), (std::vector<std::uint64_t>{0, 1440}));
}

TEST_F(DesktopAudioDevice, RefusedAppendsWriteNothing) {
  ASSERT_TRUE(device->stopRecording());
  // Refused while recording is stopped.
  EXPECT_FALSE(append(0, 1440, hostTimeNow(*clock) - 30 * kVxSystemAudioDeviceMs));
  ASSERT_TRUE(device->startRecording());
  NumberedFrames wrongRate(0, 1440);
  // Only 48 kHz is accepted; a missing format is refused as well.
  wrongRate.format.sampleRate = 44'100;
  EXPECT_FALSE(device->appendPCM(wrongRate.buffers(), &wrongRate.format, 1440,
                                 hostTimeNow(*clock) - 30 * kVxSystemAudioDeviceMs));
  EXPECT_FALSE(device->appendPCM(wrongRate.buffers(), nullptr, 1440,
                                 hostTimeNow(*clock) - 30 * kVxSystemAudioDeviceMs));
  step(2);
  EXPECT_TRUE(delegate->recorded().empty());
}

TEST_F(DesktopAudioDevice, InvalidationIsTerminalDropsItsCallbacksAndEndsThePump) {
  const auto log = std::make_shared<HandlerLog>();
  device->setRemoteMicrophoneHandler(log->handler());
  // Playout is on, so each step also calls the fill and the handler.
  ASSERT_TRUE(device->startPlayout());
  ASSERT_TRUE(append(0, 1440, hostTimeNow(*clock) - 30 * kVxSystemAudioDeviceMs));
  step();
  ASSERT_EQ(delegate->recorded().size(), 1u);
  ASSERT_EQ(log->calls(), 1u);
  // Used at the end to prove the device let go of its delegate.
  std::weak_ptr<RecordingDelegate> weakDelegate = delegate;

  device->invalidate();
  EXPECT_FALSE(device->isInitialized());
  EXPECT_FALSE(device->isRecording());
  EXPECT_FALSE(device->isPlaying());
  EXPECT_FALSE(append(1440, 480, hostTimeNow(*clock)));
  EXPECT_FALSE(device->startRecording());
  EXPECT_FALSE(device->startPlayout());
  EXPECT_FALSE(device->initialize(std::make_shared<RecordingDelegate>()));
  // Terminate still reports success on an invalidated device.
  EXPECT_TRUE(device->terminate());

  // The pump's next step ends it, calling nothing. Let it run free and wait for it to forget itself.
  clock->releaseSleepers();
  // The clock no longer gates the pump, so wait in real time, up to about 5 s.
  for (int i = 0; i < 5'000 && device->pumpRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(device->pumpRunning());
  // Counts are unchanged from before invalidation: the ending step called neither the delegate nor
  // the handler.
  EXPECT_EQ(delegate->recorded().size(), 1u);
  EXPECT_EQ(delegate->playouts().size(), 1u);
  EXPECT_EQ(log->calls(), 1u);
  delegate.reset();
  EXPECT_TRUE(weakDelegate.expired());  // the device no longer holds it
}

TEST_F(DesktopAudioDevice, InitialisesOnceAndAnswersTheFixedFormat) {
  EXPECT_TRUE(device->isInitialized());
  EXPECT_TRUE(device->isPlayoutInitialized());
  EXPECT_TRUE(device->initializeRecording());
  // The device from SetUp is already initialised, and the refusal leaves its pump running.
  EXPECT_FALSE(device->initialize(std::make_shared<RecordingDelegate>()));  // no second pump thread
  EXPECT_TRUE(device->pumpRunning());
  EXPECT_EQ(device->inputSampleRate(), 48'000.0);
  EXPECT_EQ(device->outputSampleRate(), 48'000.0);
  EXPECT_EQ(device->inputChannels(), 2u);
  EXPECT_EQ(device->outputChannels(), 2u);
  // 10 ms, the 480-frame step at 48 kHz.
  EXPECT_EQ(device->outputIoBufferDuration(), 0.01);
  EXPECT_EQ(device->inputLatency(), 0.01);
}

TEST_F(DesktopAudioDevice, TheHandlerReceivesEachPlayoutStepOfTheViewersAudio) {
  const auto log = std::make_shared<HandlerLog>();
  device->setRemoteMicrophoneHandler(log->handler());
  step();
  // Before `startPlayout`, a step neither fills nor calls the handler.
  EXPECT_TRUE(delegate->playouts().empty());  // not playing yet
  ASSERT_TRUE(device->startPlayout());
  step(3);

  const auto playouts = delegate->playouts();
  ASSERT_EQ(playouts.size(), 3u);
  const auto deadlines = clock->sleepDeadlines();
  for (std::size_t i = 0; i < playouts.size(); ++i) {
    EXPECT_EQ(playouts[i].frames, 480u);
    EXPECT_EQ(playouts[i].bufferCount, 1u);
    EXPECT_EQ(playouts[i].buffer.channels, 2u);
    EXPECT_EQ(playouts[i].buffer.byteSize, 1920u);
    EXPECT_TRUE(playouts[i].bufferWasSilent);
    // The current time of the step, which ran on time.
    EXPECT_EQ(playouts[i].timeStamp.hostTime, deadlines[deadlines.size() - 4 + i]);
    EXPECT_TRUE(playouts[i].timeStamp.hostTimeValid);
    // SetUp's step and the step before playout started count too, hence 2 + i.
    EXPECT_EQ(playouts[i].timeStamp.sampleTime, static_cast<double>(480 * (2 + i)));
  }
  std::lock_guard guard(log->mutex);
  ASSERT_EQ(log->buffers.size(), 3u);
  for (std::size_t step = 0; step < 3; ++step) {
    ASSERT_EQ(log->buffers[step].size(), 960u);
    for (std::size_t i = 0; i < 480; ++i) {
      ASSERT_EQ(log->buffers[step][2 * i], leftOfFrame(step * 480 + i));
      ASSERT_EQ(log->buffers[step][2 * i + 1], rightOfFrame(step * 480 + i));
    }
    EXPECT_EQ(log->threads[step], std::string(VXSystemAudioDevice::kPumpThreadName).substr(0, 15));
  }
}

TEST_F(DesktopAudioDevice, AFailedPlayoutFillReachesNoHandlerAndANewHandlerReplacesTheOld) {
  const auto first = std::make_shared<HandlerLog>();
  const auto second = std::make_shared<HandlerLog>();
  device->setRemoteMicrophoneHandler(first->handler());
  ASSERT_TRUE(device->startPlayout());
  // The fill is still called but returns a failure, and the handler is skipped for that step.
  delegate->playoutStatus = kAudioUnavailable;
  step();
  EXPECT_EQ(delegate->playouts().size(), 1u);
  EXPECT_EQ(first->calls(), 0u);
  delegate->playoutStatus = kAudioNoError;
  step();
  EXPECT_EQ(first->calls(), 1u);
  // The new handler replaces the old, so only `second` hears the next step.
  device->setRemoteMicrophoneHandler(second->handler());
  step();
  EXPECT_EQ(first->calls(), 1u);
  EXPECT_EQ(second->calls(), 1u);
  ASSERT_TRUE(device->stopPlayout());
  // After `stopPlayout` the fill is no longer called, so the count stays at 3.
  step();
  EXPECT_EQ(delegate->playouts().size(), 3u);
}

// One render request from the probe: how many frames, how many buffers, and each buffer's byte
// size and whether it has data. `status` is the expected result.
struct RenderCase {
  const char* name;
  std::uint32_t frames;
  std::size_t buffers;
  std::uint32_t byteSize;
  bool withData;
  int status;
  friend void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }
};

// Only 480 frames into exactly one buffer, with data and at least 1,920 bytes, succeeds.
const RenderCase kRenderCases[] = {
    {"Exact", 480, 1, 1920, true, kAudioNoError},
    {"LargerBuffer", 480, 1, 4096, true, kAudioNoError},
    {"FewerFrames", 479, 1, 1920, true, kAudioParameterError},
    {"MoreFrames", 960, 1, 3840, true, kAudioParameterError},
    {"TwoBuffers", 480, 2, 1920, true, kAudioParameterError},
    {"NoBuffer", 480, 0, 1920, true, kAudioParameterError},
    {"NoData", 480, 1, 1920, false, kAudioParameterError},
    {"OneByteShort", 480, 1, 1919, true, kAudioParameterError},
};

class RecordedRender : public DesktopAudioDevice, public testing::WithParamInterface<RenderCase> {};

TEST_P(RecordedRender, ServesExactly480FramesIntoOneBuffer) {
  const auto& c = GetParam();
  // Shared with the probe, which the pump thread calls; see HandlerLog.
  struct Probe {
    std::vector<std::int16_t> storage = std::vector<std::int16_t>(4096, 7);
    int status = 1;
  };
  const auto probe = std::make_shared<Probe>();
  // Read only after `step` returns, when the pump's step has finished.
  const std::vector<std::int16_t>& storage = probe->storage;
  const int& status = probe->status;
  // `c` refers to the test's parameter, which lives for the whole test.
  delegate->probe = [probe, &c](const RecordedAudioRender& render) {
    std::vector<AudioBufferView> buffers(
        c.buffers, AudioBufferView{2, c.byteSize, c.withData ? probe->storage.data() : nullptr});
    probe->status = render.render(c.frames, buffers);
  };
  // 1,440 frames stamped 30 ms ago prime the ring, so the first step delivers and runs the probe.
  ASSERT_TRUE(append(0, 1440, hostTimeNow(*clock) - 30 * kVxSystemAudioDeviceMs));
  step();
  ASSERT_EQ(delegate->recorded().size(), 1u);
  EXPECT_EQ(status, c.status);
  if (c.status == kAudioNoError) {
    // The probe's render, made after the delegate's own, still gets frames 0–479.
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(storage[2 * i], leftOfFrame(i));
    // Index 960 is the first sample past 480 stereo frames.
    EXPECT_EQ(storage[960], 7);  // exactly 1,920 bytes written
  } else {
    EXPECT_EQ(storage[0], 7);  // nothing written
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RecordedRender, testing::ValuesIn(kRenderCases),
                         testing_support::NamedCase{});

struct LatenessCase {
  const char* name;
  std::uint64_t late;
  // The expected gap from the late wake-up to the next deadline the pump asks for.
  std::uint64_t nextAfterWake;  // when the following step is due, counted from the wake-up
  friend void PrintTo(const LatenessCase& c, std::ostream* os) { *os << c.name; }
};

// Steps stay on the absolute 10 ms grid unless the step is late by at least a period: 3 ms late
// gives a next step 7 ms later (due + 10 ms). 25 ms late gives one step at due + 35 ms, with no
// catch-up steps.
const LatenessCase kLatenessCases[] = {
    {"OnTime", 0, 10 * kVxSystemAudioDeviceMs},
    {"LateBy3Milliseconds", 3 * kVxSystemAudioDeviceMs,
     7 * kVxSystemAudioDeviceMs},  // stays on the absolute 10 ms grid
    {"LateByAWholePeriod", 10 * kVxSystemAudioDeviceMs, 10 * kVxSystemAudioDeviceMs},
    {"LateBy25Milliseconds", 25 * kVxSystemAudioDeviceMs,
     10 * kVxSystemAudioDeviceMs},  // one step 10 ms after waking, not a burst
};

class PumpPacing : public DesktopAudioDevice, public testing::WithParamInterface<LatenessCase> {};

TEST_P(PumpPacing, ALateStepIsFollowedByOneStepAPeriodAfterWaking) {
  // The deadline the pump is sleeping for after SetUp's first step.
  const std::uint64_t due = clock->sleepDeadlines().back();
  ASSERT_TRUE(clock->advanceSleeperTo(due + GetParam().late));
  const auto deadlines = clock->sleepDeadlines();
  // The first sleep plus the one the late step asked for.
  ASSERT_EQ(deadlines.size(), 2u);  // exactly one step ran
  EXPECT_EQ(deadlines.back(), due + GetParam().late + GetParam().nextAfterWake);
}

INSTANTIATE_TEST_SUITE_P(Table, PumpPacing, testing::ValuesIn(kLatenessCases), testing_support::NamedCase{});

TEST(SystemAudioPump, OneStepIsAFunctionOfTheClockAndEndsOnAnInvalidatedDevice) {
  // No thread: the test is the pump's caller.
  SteppedClock clock(SteppedClock::UptimeNanoseconds{kVxSystemAudioDeviceStart});
  // The device has its own clock; only the pump's clock sets the deadlines here.
  const auto device = VXSystemAudioDevice::create(
      std::make_shared<SteppedClock>(SteppedClock::UptimeNanoseconds{kVxSystemAudioDeviceStart}));
  SystemAudioPump pump(clock, hostTimeNow(clock));
  // The pump starts with its deadline at the host time it was given, which here equals the clock's
  // uptime.
  EXPECT_EQ(pump.deadline(), kVxSystemAudioDeviceStart);
  ASSERT_TRUE(pump.step(*device));
  // One step moves the deadline on by 10 ms and the sample time by 480 frames.
  EXPECT_EQ(pump.deadline(), kVxSystemAudioDeviceStart + 10 * kVxSystemAudioDeviceMs);
  EXPECT_EQ(pump.sampleTime(), 480u);
  device->invalidate();
  EXPECT_FALSE(pump.step(*device));
  EXPECT_EQ(pump.sampleTime(), 480u);  // an ending step is not counted
}

TEST(DesktopAudioDeviceOnTheSystemClock, ACaptureThreadAndThePumpPassEveryFrameInOrder) {
  // Uses the real system clock and the device's own pump thread.
  const auto device = VXSystemAudioDevice::create();
  const auto delegate = std::make_shared<RecordingDelegate>();
  ASSERT_TRUE(device->initialize(delegate));
  ASSERT_TRUE(device->startRecording());
  const auto clock = platform::systemClock();
  constexpr std::uint64_t kChunks = 30;
  // Capture's pace: 10 ms of audio every 10 ms, stamped with when its first frame was captured.
  std::thread capture([&] {
    const std::uint64_t start = hostTimeNow(*clock);
    for (std::uint64_t chunk = 0; chunk < kChunks; ++chunk) {
      clock->sleepUntil(start + chunk * 10 * kVxSystemAudioDeviceMs);
      const NumberedFrames frames(chunk * 480, 480);
      EXPECT_TRUE(
          device->appendPCM(frames.buffers(), &frames.format, 480,
                            start + chunk * 10 * kVxSystemAudioDeviceMs - 10 * kVxSystemAudioDeviceMs));
    }
  });
  capture.join();
  // The pump keeps draining while 10 ms is left; the last 30 ms or less may stay behind.
  for (int i = 0; i < 2'000 && delegate->recorded().size() < kChunks - 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto recorded = delegate->recorded();
  ASSERT_GE(recorded.size(), kChunks - 3);
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    for (std::size_t f = 0; f < 480; ++f) {
      ASSERT_EQ(recorded[i].samples[2 * f], leftOfFrame(i * 480 + f)) << "chunk " << i;
      ASSERT_EQ(recorded[i].samples[2 * f + 1], rightOfFrame(i * 480 + f)) << "chunk " << i;
    }
    if (i > 0) {
      // The appends are contiguous, so host times advance by exactly 10 ms per 480-frame chunk.
      EXPECT_EQ(recorded[i].timeStamp.hostTime - recorded[i - 1].timeStamp.hostTime,
                10 * kVxSystemAudioDeviceMs);
    }
  }
}

}  // namespace
}  // namespace varnex::runtime
