// The microphone ring between the audio device's pump (writes) and the sound server's playback (render).
#include "runtime/remote_microphone_output.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace varnex::runtime {
namespace {

using Ring = RemoteMicrophoneOutput::Ring;

// Interleaved samples numbered from `first`, so positions can be read back.
std::vector<std::int16_t> numbered(std::size_t frames, std::int16_t first = 1) {
  // Two samples per frame, because the samples are interleaved.
  std::vector<std::int16_t> samples(2 * frames);
  // Consecutive values let any output position be traced back to its input frame.
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

TEST(MicrophoneRing, ShortRingPlaysWhatItHasThenSilenceAndIsNotSilent) {
  Ring ring;
  const auto input = numbered(480);
  ring.write(input.data(), 480);
  std::vector<std::int16_t> out(2 * 512, 7);
  // Render returns the number of frames actually read, here 480 of 512. Any non-zero count marks
  // the block as not silent, while the rest is zero-filled.
  EXPECT_EQ(ring.render(out), 480u);
  EXPECT_TRUE(std::equal(input.begin(), input.end(), out.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + 960, out.end(), [](auto s) { return s == 0; }));
}

TEST(MicrophoneRing, EmptyRingRendersSilenceMarkedSilent) {
  Ring ring;
  std::vector<std::int16_t> out(256, 5);
  EXPECT_EQ(ring.render(out), 0u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto s) { return s == 0; }));
}

TEST(MicrophoneRing, OneHugeWriteKeepsOnlyTheFirstHundredMilliseconds) {
  Ring ring;
  const auto input = numbered(6'000, -30'000);
  ring.write(input.data(), 6'000);
  // The ring holds 9,600 samples, or 4,800 frames, which is 100 ms at 48,000 frames a second. A
  // single write keeps its first 4,800 frames and drops the tail.
  EXPECT_EQ(ring.unreadSamples(), 9'600u);
  std::vector<std::int16_t> out(2 * 6'000);
  EXPECT_EQ(ring.render(out), 4'800u);
  EXPECT_TRUE(std::equal(input.begin(), input.begin() + 9'600, out.begin()));
}

TEST(MicrophoneRing, OverflowDropsTheOldestSamples) {
  Ring ring;
  const auto old = numbered(4'000);  // 8,000 samples, values 1..8000
  ring.write(old.data(), 4'000);
  const auto fresh = numbered(960, 10'001);  // 1,920 samples
  ring.write(fresh.data(), 960);
  EXPECT_EQ(ring.unreadSamples(), 9'600u);
  std::vector<std::int16_t> out(9'600);
  EXPECT_EQ(ring.render(out), 4'800u);
  // 8,000 plus 1,920 samples is 9,920, which is 320 over capacity, so the oldest 320 are dropped
  // and reading starts at value 321.
  EXPECT_EQ(out.front(), 321);  // the 320 oldest samples went
  EXPECT_EQ(out[7'679], 8'000);
  EXPECT_EQ(out[7'680], 10'001);
  EXPECT_EQ(out.back(), 10'001 + 1'919);
}

TEST(MicrophoneRing, ReadsWrapAroundTheEnd) {
  Ring ring;
  std::vector<std::int16_t> out(2 * 4'000);
  const auto first = numbered(4'000);
  ring.write(first.data(), 4'000);
  ASSERT_EQ(ring.render(out), 4'000u);
  // 8,000 samples were already consumed in a 9,600-sample ring, so this 4,000-sample write wraps
  // after its first 1,600 samples.
  const auto second = numbered(2'000, 20'000);  // crosses the end of the ring
  ring.write(second.data(), 2'000);
  std::vector<std::int16_t> again(2 * 2'000);
  EXPECT_EQ(ring.render(again), 2'000u);
  EXPECT_EQ(again, second);
}

TEST(MicrophoneRing, StopIsTerminal) {
  Ring ring;
  const auto input = numbered(480);
  ring.write(input.data(), 480);
  ring.stop();
  // After stop, writes are ignored, and renders return 0 with a zero-filled buffer.
  ring.write(input.data(), 480);
  std::vector<std::int16_t> out(960, 3);
  EXPECT_EQ(ring.render(out), 0u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto s) { return s == 0; }));
  EXPECT_TRUE(ring.stopped());
  EXPECT_EQ(ring.unreadSamples(), 0u);
}

}  // namespace
}  // namespace varnex::runtime
