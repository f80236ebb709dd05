#include "runtime/rtc_audio_transport.h"

#include "support/named_case.h"
#include "support/stereo_test_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace varnex::runtime {
namespace {

using testing_support::leftOfFrame;
using testing_support::rightOfFrame;

// Keeps what the connection's Opus source was given.
class CapturingSource final : public rtc::AudioSource {
 public:
  bool pushPcm(std::span<const std::int16_t> interleaved) override {
    pushes.emplace_back(interleaved.begin(), interleaved.end());
    return accepts;
  }
  std::vector<std::vector<std::int16_t>> pushes;
  bool accepts = true;
};

// A recorded chunk of numbered frames starting at `first`, or a render that fails.
class NumberedRender final : public RecordedAudioRender {
 public:
  explicit NumberedRender(std::uint64_t first, int status = kAudioNoError) : first_(first), status_(status) {}
  int render(std::uint32_t frames, std::span<AudioBufferView> buffers) const override {
    if (status_ != kAudioNoError) return status_;
    auto* out = static_cast<std::int16_t*>(buffers[0].data);
    for (std::uint32_t i = 0; i < frames; ++i) {
      out[2 * i] = leftOfFrame(first_ + i);
      out[2 * i + 1] = rightOfFrame(first_ + i);
    }
    return kAudioNoError;
  }

 private:
  std::uint64_t first_;
  int status_;
};

std::vector<std::int16_t> numberedFrom(std::uint64_t first, std::size_t frames) {
  std::vector<std::int16_t> samples(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[2 * i] = leftOfFrame(first + i);
    samples[2 * i + 1] = rightOfFrame(first + i);
  }
  return samples;
}

TEST(RtcAudioTransport, HandsEachRecordedChunkToTheSource) {
  const auto transport = std::make_shared<RtcAudioTransport>();
  EXPECT_EQ(transport->deliverRecordedData(0, {}, 0, 480, NumberedRender(0)),
            kAudioUnavailable);  // no source

  const auto source = std::make_shared<CapturingSource>();
  transport->setSource(source);
  EXPECT_EQ(transport->deliverRecordedData(0, {}, 0, 480, NumberedRender(100)), kAudioNoError);
  ASSERT_EQ(source->pushes.size(), 1u);
  EXPECT_EQ(source->pushes[0], numberedFrom(100, 480));

  EXPECT_EQ(transport->deliverRecordedData(0, {}, 0, 480, NumberedRender(0, kAudioParameterError)),
            kAudioParameterError);
  EXPECT_EQ(transport->deliverRecordedData(0, {}, 0, 479, NumberedRender(0)), kAudioParameterError);
  source->accepts = false;
  EXPECT_EQ(transport->deliverRecordedData(0, {}, 0, 480, NumberedRender(580)), kAudioUnavailable);
  EXPECT_EQ(source->pushes.size(), 2u);  // the failed renders pushed nothing
}

// One playout step as the pump asks for it: 480 frames into one zeroed 2-channel buffer.
struct Step {
  int status = 0;
  std::vector<std::int16_t> samples = std::vector<std::int16_t>(960);
};

Step pull(RtcAudioTransport& transport) {
  Step step;
  AudioBufferView buffer{2, 1920, step.samples.data()};
  step.status = transport.fillPlayoutData(0, {}, 0, 480, std::span(&buffer, 1));
  return step;
}

bool silent(const Step& step) {
  return std::all_of(step.samples.begin(), step.samples.end(), [](std::int16_t s) { return s == 0; });
}

TEST(RtcAudioTransport, PlaysOutOnce20MillisecondsArrivedAndFillsAShortStepWithSilence) {
  const auto transport = std::make_shared<RtcAudioTransport>();
  EXPECT_TRUE(silent(pull(*transport)));  // nothing received yet: silence, still a success
  EXPECT_EQ(pull(*transport).status, kAudioNoError);

  auto sink = transport->sink();
  sink(numberedFrom(0, 480));
  EXPECT_TRUE(silent(pull(*transport)));  // 10 ms is not enough to start
  sink(numberedFrom(480, 520));           // 1,000 frames: starts
  EXPECT_EQ(pull(*transport).samples, numberedFrom(0, 480));
  EXPECT_EQ(pull(*transport).samples, numberedFrom(480, 480));
  // 40 frames left: they play, the rest of the step is silence, and the ring waits for 20 ms again.
  const auto partial = pull(*transport);
  EXPECT_EQ(partial.status, kAudioNoError);
  EXPECT_TRUE(
      std::equal(partial.samples.begin(), partial.samples.begin() + 80, numberedFrom(960, 40).begin()));
  EXPECT_TRUE(std::all_of(partial.samples.begin() + 80, partial.samples.end(),
                          [](std::int16_t s) { return s == 0; }));
  sink(numberedFrom(1000, 480));
  EXPECT_TRUE(silent(pull(*transport)));
  sink(numberedFrom(1480, 480));
  EXPECT_EQ(pull(*transport).samples, numberedFrom(1000, 480));
}

TEST(RtcAudioTransport, TwentyMillisecondPacketsGiveUnbrokenTenMillisecondSteps) {
  const auto transport = std::make_shared<RtcAudioTransport>();
  auto sink = transport->sink();
  std::uint64_t played = 0;
  for (std::uint64_t packet = 0; packet < 10; ++packet) {
    sink(numberedFrom(packet * 960, 960));
    for (int i = 0; i < 2; ++i, played += 480) ASSERT_EQ(pull(*transport).samples, numberedFrom(played, 480));
  }
  EXPECT_EQ(transport->bufferedPlayoutFrames(), 0u);
}

TEST(RtcAudioTransport, AnOverflowKeepsTheNewest100Milliseconds) {
  const auto transport = std::make_shared<RtcAudioTransport>();
  auto sink = transport->sink();
  sink(numberedFrom(0, 3000));
  sink(numberedFrom(3000, 3000));  // 6,000 frames: the oldest 1,200 go
  EXPECT_EQ(transport->bufferedPlayoutFrames(), RtcAudioTransport::kPlayoutCapacityFrames);
  EXPECT_EQ(pull(*transport).samples, numberedFrom(1200, 480));
  sink(numberedFrom(0, 6000));  // one packet longer than the ring: its newest 4,800 frames
  // the old 4,320 go too, and the step starts at the packet's frame 1,200 (the old audio was at 1,680)
  EXPECT_EQ(transport->bufferedPlayoutFrames(), RtcAudioTransport::kPlayoutCapacityFrames);
  EXPECT_EQ(pull(*transport).samples, numberedFrom(1200, 480));
}

TEST(RtcAudioTransport, RefusesABufferItCannotFillAndOutlivesNoSink) {
  auto transport = std::make_shared<RtcAudioTransport>();
  std::vector<std::int16_t> storage(960);
  AudioBufferView small{2, 1919, storage.data()};
  EXPECT_EQ(transport->fillPlayoutData(0, {}, 0, 480, std::span(&small, 1)), kAudioParameterError);
  AudioBufferView mono{1, 1920, storage.data()};
  EXPECT_EQ(transport->fillPlayoutData(0, {}, 0, 480, std::span(&mono, 1)), kAudioParameterError);
  AudioBufferView none{2, 1920, nullptr};
  EXPECT_EQ(transport->fillPlayoutData(0, {}, 0, 480, std::span(&none, 1)), kAudioParameterError);

  auto sink = transport->sink();
  transport.reset();
  sink(numberedFrom(0, 960));  // a late packet after the device is gone goes nowhere
}

}  // namespace
}  // namespace varnex::runtime
