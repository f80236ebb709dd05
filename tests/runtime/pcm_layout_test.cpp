/*
 * Checks which stereo PCM layouts `StereoPcmView::make` accepts and how the view reads their
 * samples. The three layout builders make valid buffers over static storage, and `spoiled` wraps
 * one of them with a single change to make a case that must be refused. The table feeds one
 * parameterised test, which compares `has_value()` with the expected flag. The float cases first
 * check `floatSampleToInt16` on its own, then read the same value back through an interleaved view
 * and a split view. The last test reads int16 samples from an odd address.
 */
#include "runtime/pcm_layout.h"

#include "support/named_case.h"
#include "support/stereo_test_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace varnex::runtime {
namespace {

using testing_support::interleavedInt16Format;
using testing_support::nonInterleavedFloatFormat;

// Buffers for `frames` frames of a layout, which a case then spoils one way or another.
struct Layout {
  PcmStreamDescription format;
  std::vector<PcmBuffer> buffers;
  std::size_t frames = 480;
};

// Two channels of 2 bytes make 4 bytes per frame, so 480 frames claim 1,920 bytes.
Layout interleavedInt16(std::size_t frames = 480) {
  // The storage is static so the pointer stays valid after the Layout is returned and the table's
  // lambdas run it later. Every call shares it, and it holds 16,000 samples, which is 8,000
  // frames.
  static std::vector<std::int16_t> storage(2 * 8'000);
  return {interleavedInt16Format(), {{2, frames * 4, storage.data()}}, frames};
}

// Starts from the int16 format but switches the flags to float with 32 bits, so a frame is 2 × 4 =
// 8 bytes and the buffer is frames × 8 bytes.
Layout interleavedFloat(std::size_t frames = 480) {
  static std::vector<float> storage(2 * 8'000);
  auto format = interleavedInt16Format();
  format.formatFlags = kPcmFlagFloat;
  format.bitsPerChannel = 32;
  format.bytesPerFrame = 8;
  return {format, {{2, frames * 8, storage.data()}}, frames};
}

// Each channel gets its own one-channel buffer of frames × 4 bytes, backed by a separate static
// vector.
Layout nonInterleavedFloat(std::size_t frames = 480) {
  static std::vector<float> left(8'000);
  static std::vector<float> right(8'000);
  return {nonInterleavedFloatFormat(), {{1, frames * 4, left.data()}, {1, frames * 4, right.data()}}, frames};
}

struct LayoutCase {
  const char* name;
  std::function<Layout()> make;
  bool accepted;
  friend void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }
};

// Always builds the base layout at 480 frames, then applies the one change that should make `make`
// refuse it.
template <class Change>
std::function<Layout()> spoiled(Layout (*base)(std::size_t), Change change) {
  return [base, change] {
    Layout layout = base(480);
    change(layout);
    return layout;
  };
}

// The frame limit sits between WholeRing at 7,680, which is accepted, and MoreThanTheRing at
// 7,681, which is refused. Zero frames is refused too.
const LayoutCase kLayoutCases[] = {
    {"InterleavedInt16", [] { return interleavedInt16(); }, true},
    {"InterleavedFloat", [] { return interleavedFloat(); }, true},
    {"NonInterleavedFloat", [] { return nonInterleavedFloat(); }, true},
    {"OneFrame", [] { return interleavedInt16(1); }, true},
    {"WholeRing", [] { return interleavedInt16(7'680); }, true},
    {"NoFrames", [] { return interleavedInt16(0); }, false},
    {"MoreThanTheRing", [] { return interleavedInt16(7'681); }, false},
    {"DeclaredOneChannel", spoiled(nonInterleavedFloat, [](Layout& l) { l.format.channelsPerFrame = 1; }),
     false},
    {"At44100Hertz", spoiled(nonInterleavedFloat, [](Layout& l) { l.format.sampleRate = 44'100; }), false},
    {"Compressed", spoiled(interleavedInt16, [](Layout& l) { l.format.formatId = PcmFormatId::compressed; }),
     false},
    {"BigEndian", spoiled(interleavedInt16, [](Layout& l) { l.format.formatFlags |= kPcmFlagBigEndian; }),
     false},
    {"UnsignedInt16", spoiled(interleavedInt16, [](Layout& l) { l.format.formatFlags = 0; }), false},
    {"Int32",
     spoiled(interleavedInt16,
             [](Layout& l) {
               // The byte size is doubled to 480 × 8 so the buffer still covers every frame. This
               // leaves the 32-bit sample width as the only thing wrong.
               l.format.bitsPerChannel = 32;
               l.format.bytesPerFrame = 8;
               l.buffers[0].byteSize *= 2;
             }),
     false},
    {"Float64",
     spoiled(interleavedFloat,
             [](Layout& l) {
               // As with Int32, the byte size grows to match 16-byte frames, so only the 64-bit
               // float width is wrong.
               l.format.bitsPerChannel = 64;
               l.format.bytesPerFrame = 16;
               l.buffers[0].byteSize *= 2;
             }),
     false},
    {"BytesPerFrameOfOneChannelWhileInterleaved",
     spoiled(interleavedInt16, [](Layout& l) { l.format.bytesPerFrame = 2; }), false},
    {"TwoFramesPerPacket", spoiled(interleavedInt16, [](Layout& l) { l.format.framesPerPacket = 2; }), false},
    {"InterleavedInTwoBuffers",
     spoiled(interleavedInt16, [](Layout& l) { l.buffers.push_back(l.buffers[0]); }), false},
    {"NonInterleavedInOneBuffer", spoiled(nonInterleavedFloat, [](Layout& l) { l.buffers.pop_back(); }),
     false},
    {"BufferWithoutData", spoiled(nonInterleavedFloat, [](Layout& l) { l.buffers[1].data = nullptr; }),
     false},
    {"BufferOneByteShort", spoiled(nonInterleavedFloat, [](Layout& l) { l.buffers[1].byteSize -= 1; }),
     false},
    {"InterleavedBufferOfOneChannel", spoiled(interleavedInt16, [](Layout& l) { l.buffers[0].channels = 1; }),
     false},
    {"NonInterleavedBufferOfTwoChannels",
     spoiled(nonInterleavedFloat, [](Layout& l) { l.buffers[0].channels = 2; }), false},
};

class PcmLayoutCheck : public testing::TestWithParam<LayoutCase> {};

TEST_P(PcmLayoutCheck, AcceptsOnlyStereoAt48kHzInTheTwoSampleTypes) {
  const Layout layout = GetParam().make();
  EXPECT_EQ(StereoPcmView::make(layout.buffers, &layout.format, layout.frames).has_value(),
            GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Table, PcmLayoutCheck, testing::ValuesIn(kLayoutCases),
                         testing_support::NamedCase{});

// A null description is refused even though the buffers are valid.
TEST(PcmLayout, AMissingDescriptionIsRefused) {
  const Layout layout = interleavedInt16();
  EXPECT_FALSE(StereoPcmView::make(layout.buffers, nullptr, layout.frames));
}

struct FloatCase {
  const char* name;
  float input;
  std::int16_t stored;
  friend void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.name; }
};

const FloatCase kFloatCases[] = {
    {"AboveFullScaleClamps", 1.5f, 32'767},
    {"BelowFullScaleClampsSymmetrically", -2.0f, -32'767},
    {"NotANumberIsSilence", std::numeric_limits<float>::quiet_NaN(), 0},
    {"InfinityIsSilence", std::numeric_limits<float>::infinity(), 0},
    {"NegativeInfinityIsSilence", -std::numeric_limits<float>::infinity(), 0},
    {"HalfTruncates", 0.5f, 16'383},  // 16,383.5
    {"NegativeTruncatesTowardZero", -0.5f, -16'383},
    {"FullScale", 1.0f, 32'767},
    {"Zero", 0.0f, 0},
};

class FloatConversion : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatConversion, ReadsBothChannelsOfBothLayouts) {
  const auto& c = GetParam();
  EXPECT_EQ(floatSampleToInt16(c.input), c.stored);

  // The same value in frame 3 of an interleaved and a non-interleaved buffer, on either channel.
  std::vector<float> interleaved(16, 0.25f);
  // Index 2 × 3 + 1 = 7 is frame 3's right channel. Every other sample stays at 0.25, which reads
  // as 0.25 × 32,767 = 8,191.75, truncated to 8,191.
  interleaved[2 * 3 + 1] = c.input;
  auto format = nonInterleavedFloatFormat();
  // Assigning the flags leaves only the float flag set, and with 8-byte frames the one two-channel
  // buffer is read as interleaved.
  format.formatFlags = kPcmFlagFloat;
  format.bytesPerFrame = 8;
  // 16 floats are 64 bytes, which is exactly 8 frames of 8 bytes, matching the 8 frames passed to
  // `make`.
  const PcmBuffer one{2, interleaved.size() * sizeof(float), interleaved.data()};
  const auto view = StereoPcmView::make(std::span(&one, 1), &format, 8);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->sample(3, 1), c.stored);
  EXPECT_EQ(view->sample(3, 0), 8'191);

  std::vector<float> left(8, c.input);
  std::vector<float> right(8, -0.25f);
  const auto split = nonInterleavedFloatFormat();
  // Each channel holds 8 floats, or 32 bytes. The right channel's −0.25 reads as −8,191.
  const PcmBuffer two[] = {{1, 32, left.data()}, {1, 32, right.data()}};
  const auto splitView = StereoPcmView::make(two, &split, 8);
  ASSERT_TRUE(splitView);
  EXPECT_EQ(splitView->sample(3, 0), c.stored);
  EXPECT_EQ(splitView->sample(3, 1), -8'191);
}

INSTANTIATE_TEST_SUITE_P(Table, FloatConversion, testing::ValuesIn(kFloatCases),
                         testing_support::NamedCase{});

TEST(PcmLayout, Int16SamplesAreReadAsTheyAreFromAnyAlignment) {
  // One byte in, so the samples are misaligned for their type.
  std::vector<unsigned char> bytes(1 + 4 * 2);
  const std::int16_t values[] = {-32'768, 32'767, -1, 12'345};
  std::memcpy(bytes.data() + 1, values, sizeof values);
  const auto format = interleavedInt16Format();
  // The data pointer starts at that odd offset. The view must still return the exact bit patterns,
  // including both extremes and −1.
  const PcmBuffer buffer{2, sizeof values, bytes.data() + 1};
  const auto view = StereoPcmView::make(std::span(&buffer, 1), &format, 2);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->sample(0, 0), -32'768);
  EXPECT_EQ(view->sample(0, 1), 32'767);
  EXPECT_EQ(view->sample(1, 0), -1);
  EXPECT_EQ(view->sample(1, 1), 12'345);
}

}  // namespace
}  // namespace varnex::runtime
