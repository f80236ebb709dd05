/*
 * Tests cable framing. Each frame has a four-byte big-endian header whose top bit marks a media
 * frame and whose other bits give the payload length. encodeCableFrame prefixes a payload with
 * that header, and CableFrameReader rebuilds frames from pieces. The reader reports through
 * wanted() how many bytes it needs next. take() returns an error, an empty result while the frame
 * is still incomplete, or the finished frame. Tables check each limit on both sides: 210,000 bytes
 * for signal, 8192 for media, and no empty payload of either kind.
 */
#include "session/cable_frame.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace varnex::session {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct HeaderCase {
  const char* name;
  Bytes header;
  std::optional<CableFrameHeader> decoded;  // none: refused
  // The error expected when decoded is empty.
  std::optional<CableFrameError> error;
};
const HeaderCase kHeaders[] = {
    {"ZeroLength", {0, 0, 0, 0}, std::nullopt, CableFrameError::empty},
    {"EmptyMedia", {0x80, 0, 0, 0}, std::nullopt, CableFrameError::empty},
    {"Signal300", {0, 0, 0x01, 0x2C}, CableFrameHeader{CableFrameKind::signal, 300}, std::nullopt},
    {"SignalAtLimit",
     {0x00, 0x03, 0x34, 0x50},
     CableFrameHeader{CableFrameKind::signal, 210'000},
     std::nullopt},
    {"SignalOverLimit", {0x00, 0x03, 0x34, 0x51}, std::nullopt, CableFrameError::tooLarge},
    {"MediaAtLimit", {0x80, 0, 0x20, 0x00}, CableFrameHeader{CableFrameKind::media, 8192}, std::nullopt},
    {"MediaOverLimit", {0x80, 0, 0x20, 0x01}, std::nullopt, CableFrameError::tooLarge},
    {"HighBitOnlyMarksMedia", {0x80, 0, 0, 0x01}, CableFrameHeader{CableFrameKind::media, 1}, std::nullopt},
    {"LargestLength", {0x7F, 0xFF, 0xFF, 0xFF}, std::nullopt, CableFrameError::tooLarge},
};
class CableHeader : public testing::TestWithParam<HeaderCase> {};
TEST_P(CableHeader, DecodesBigEndianWithMediaFlag) {
  const auto& c = GetParam();
  const auto decoded = CableFrameHeader::decode(std::span<const std::uint8_t, 4>(c.header.data(), 4));
  if (c.decoded) {
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, *c.decoded);
    const auto encoded = decoded->encode();
    // Encoding the decoded header again must give back the same four bytes.
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), c.header);
  } else {
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), *c.error);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, CableHeader, testing::ValuesIn(kHeaders), testing_support::NamedCase{});

struct PayloadCase {
  const char* name;
  CableFrameKind kind;
  std::size_t size;
  bool accepted;
};
const PayloadCase kPayloads[] = {
    {"EmptySignal", CableFrameKind::signal, 0, false},
    {"Signal210000", CableFrameKind::signal, 210'000, true},
    {"Signal210001", CableFrameKind::signal, 210'001, false},
    {"Media8192", CableFrameKind::media, 8192, true},
    {"Media8193", CableFrameKind::media, 8193, false},
    {"EmptyMedia", CableFrameKind::media, 0, false},
};
class CablePayload : public testing::TestWithParam<PayloadCase> {};
TEST_P(CablePayload, EncodesOnlyWithinLimits) {
  // The payload is filled with 0x5A; only its size and kind matter to the test.
  const Bytes payload(GetParam().size, 0x5A);
  const auto frame = encodeCableFrame(GetParam().kind, payload);
  ASSERT_EQ(frame.has_value(), GetParam().accepted);
  if (!frame) return;
  ASSERT_EQ(frame->size(), payload.size() + 4);
  CableFrameReader reader;
  std::optional<CableFrame> out;
  std::size_t at = 0;
  // Feeds exactly what wanted() asks for until a frame comes out; every step must succeed and ask
  // for at least one byte.
  while (!out) {
    const auto n = reader.wanted();
    ASSERT_GT(n, 0u);
    auto step = reader.take(std::span(*frame).subspan(at, n));
    ASSERT_TRUE(step.has_value());
    at += n;
    out = std::move(*step);
  }
  // The frame completes only with its last byte, so nothing is left over.
  EXPECT_EQ(at, frame->size());
  EXPECT_EQ(*out, (CableFrame{GetParam().kind, payload}));
}
INSTANTIATE_TEST_SUITE_P(Table, CablePayload, testing::ValuesIn(kPayloads), testing_support::NamedCase{});

TEST(CableFrameReader, ReassemblesAHeaderAndBodySplitAcrossReads) {
  Bytes stream;
  for (const auto& [kind, size] : {std::pair{CableFrameKind::signal, 300u},
                                   {CableFrameKind::media, 1200u},
                                   {CableFrameKind::media, 1u}}) {
    Bytes payload(size);
    // Each payload counts up from the low byte of its size: the 1200-byte one starts at 1200 &
    // 0xFF, and the one-byte media payload holds 1.
    std::iota(payload.begin(), payload.end(), std::uint8_t{static_cast<std::uint8_t>(size)});
    const auto frame = encodeCableFrame(kind, payload);
    ASSERT_TRUE(frame.has_value());
    stream.insert(stream.end(), frame->begin(), frame->end());
  }
  // Pieces of 1, 2, 3 ... bytes, never more than the reader wants: the first header comes in three reads.
  CableFrameReader reader;
  std::vector<CableFrame> frames;
  std::size_t at = 0;
  for (std::size_t piece = 1; at < stream.size(); ++piece) {
    // piece % 7 + 1 varies the read size between 1 and 7, capped at what the reader wants and what
    // is left.
    const auto n = std::min({piece % 7 + 1, reader.wanted(), stream.size() - at});
    auto step = reader.take(std::span(stream).subspan(at, n));
    ASSERT_TRUE(step.has_value());
    at += n;
    if (*step) frames.push_back(std::move(**step));
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, CableFrameKind::signal);
  EXPECT_EQ(frames[0].payload.size(), 300u);
  EXPECT_EQ(frames[1].kind, CableFrameKind::media);
  EXPECT_EQ(frames[1].payload.size(), 1200u);
  EXPECT_EQ(frames[1].payload.front(), static_cast<std::uint8_t>(1200 & 0xFF));
  EXPECT_EQ(frames[2].payload, Bytes{1});
  // After the last frame the reader is back to waiting for a fresh four-byte header.
  EXPECT_EQ(reader.wanted(), 4u);
}

TEST(CableFrameReader, StaysFailedAfterABadHeader) {
  CableFrameReader reader;
  const Bytes bad{0x80, 0, 0x20, 0x01};
  // The media length 8193 is one over the limit, so the header alone fails.
  const auto step = reader.take(bad);
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error(), CableFrameError::tooLarge);
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.wanted(), 0u);
  const Bytes good{0, 0, 0, 1};
  // Once the reader has failed, even a valid header is refused.
  EXPECT_FALSE(reader.take(good).has_value());
}

TEST(CableFrameReader, RefusesMoreBytesThanItWants) {
  CableFrameReader reader;
  // The four header bytes and one body byte arrive in a single take, while only the four were
  // wanted.
  const Bytes tooMany{0, 0, 0, 1, 0x41};
  EXPECT_FALSE(reader.take(tooMany).has_value());
  EXPECT_TRUE(reader.failed());
}

}  // namespace
}  // namespace varnex::session
