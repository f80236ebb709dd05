/*
 * Drives a DesktopAudioRing through write, takeChunk, reset and clear with numbered stereo frames,
 * and checks what comes out. Frames go in through the write helper, which gives the ring both the
 * capture host time and a clock reading at the end of the frames. They come back either as
 * 480-frame chunks through take or one sample at a time through unreadFrameNumber. The tests pin
 * down the 30 ms priming threshold, the 10 ms drain floor, wrap-around at 7,680 frames, how
 * overflow drops old frames, when a time jump restarts the ring, and which given host times the
 * ring replaces.
 */
#include "runtime/desktop_audio_ring.h"

#include "runtime/audio_host_time.h"
#include "support/named_case.h"
#include "support/stereo_test_audio.h"

#include <gtest/gtest.h>

#include <array>

namespace varnex::runtime {
namespace {

using testing_support::leftOfFrame;
using testing_support::NumberedFrames;
using testing_support::rightOfFrame;

// Host times are in nanoseconds: one millisecond is 1,000,000 units. These tests expect
// hostTimeForFrames(480) to equal 10 * kMs, so frames run at 48 per millisecond.
constexpr std::uint64_t kMs = 1'000'000;
// 1,000 seconds of uptime. Keeping it large lets the host-time cases subtract a full second
// without wrapping the unsigned value, and keeps every real time clear of 0, which the ring reads
// as unknown.
constexpr std::uint64_t kStart = 1'000'000 * kMs;  // an uptime far from zero

// Writes numbered frames [first, first + count) captured at `hostTime`, with the clock at the end of them.
void write(DesktopAudioRing& ring, std::uint64_t first, std::size_t count, std::uint64_t hostTime) {
  const NumberedFrames frames(first, count);
  const auto view = StereoPcmView::make(frames.buffers(), &frames.format, count);
  ASSERT_TRUE(view);
  // Passing hostTime plus the frames' duration as the current clock makes each block look freshly
  // captured, so the ring keeps the given host time; for 960 frames at kStart the clock reads
  // kStart + 20 ms.
  ring.write(*view, hostTime, hostTime + hostTimeForFrames(count));
}

// The frame number stored at unread index k, checking both channels agree.
std::uint64_t unreadFrameNumber(const DesktopAudioRing& ring, std::uint64_t k) {
  // Unread index k lives k frames past the read position, modulo the 7,680-frame capacity, so k =
  // 100 with the read position at 7,650 reads position 70.
  const std::uint64_t position = (ring.readPosition() + k) % DesktopAudioRing::kCapacityFrames;
  const auto left = ring.sampleAt(position, 0);
  // The check expects the right sample to be minus the left minus one. Callers compare the
  // returned left value with frame numbers taken modulo 16,000.
  EXPECT_EQ(ring.sampleAt(position, 1), static_cast<std::int16_t>(-left - 1)) << "at unread frame " << k;
  return static_cast<std::uint64_t>(left);
}

using Chunk = std::array<std::int16_t, DesktopAudioRing::kChunkSamples>;

// One takeChunk result: whether a chunk came out, its host time, and the interleaved left and
// right samples.
struct Taken {
  bool taken = false;
  std::uint64_t hostTime = 0;
  Chunk chunk{};
};

// Wraps takeChunk so a test can read the flag, the host time and the samples from one value.
Taken take(DesktopAudioRing& ring) {
  Taken result;
  result.taken = ring.takeChunk(result.chunk, result.hostTime);
  return result;
}

TEST(DesktopAudioRing, WaitsFor30MillisecondsThenDrainsWhile10Remain) {
  DesktopAudioRing ring;
  // 960 frames are 20 ms, below the 1,440 frames (30 ms) an unprimed ring needs before it hands
  // out a chunk.
  write(ring, 0, 960, kStart);
  EXPECT_FALSE(take(ring).taken);  // 20 ms is not enough to start
  // This block starts exactly where the first ends, 20 ms later, so it is appended and the ring
  // holds 1,440 frames, enough to prime.
  write(ring, 960, 480, kStart + 20 * kMs);
  // Three chunks drain all 1,440 frames: 960 remain after the first, 480 after the second, none
  // after the third. The ring stays primed because each take still found at least 480 frames.
  for (std::uint64_t chunk = 0; chunk < 3; ++chunk) {
    const auto got = take(ring);
    ASSERT_TRUE(got.taken) << "chunk " << chunk;
    EXPECT_TRUE(ring.primed());
    // Each chunk is stamped with the first block's capture time plus 10 ms per chunk already
    // taken, so chunk 2 carries kStart + 20 ms.
    EXPECT_EQ(got.hostTime, kStart + chunk * 10 * kMs);
    for (std::size_t i = 0; i < 480; ++i) {
      // Chunks are interleaved: sample 2i is frame i's left channel and sample 2i + 1 is its
      // right.
      ASSERT_EQ(got.chunk[2 * i], leftOfFrame(chunk * 480 + i));
      ASSERT_EQ(got.chunk[2 * i + 1], rightOfFrame(chunk * 480 + i));
    }
  }
  // With 0 frames left the take fails, and that failed take is what clears primed.
  EXPECT_FALSE(take(ring).taken);
  EXPECT_FALSE(ring.primed());
  // Drained: 20 ms is again not enough; the ring waits for 30 ms.
  write(ring, 1440, 960, kStart + 30 * kMs);
  EXPECT_FALSE(take(ring).taken);
}

TEST(DesktopAudioRing, APrimedRingDeliversItsLastTenMillisecondsAndUnprimesBelowThat) {
  DesktopAudioRing ring;
  // 1,500 frames are enough to prime, and 1,500 - 3 * 480 = 60 leaves a remainder smaller than one
  // chunk.
  write(ring, 0, 1500, kStart);
  EXPECT_TRUE(take(ring).taken);  // 1,020 left
  EXPECT_TRUE(take(ring).taken);  // 540 left: primed, so still at least 480 is enough
  EXPECT_TRUE(take(ring).taken);
  EXPECT_EQ(ring.count(), 60u);
  // 60 frames are under one chunk, so the take fails and the ring unprimes; from here it needs 30
  // ms again.
  EXPECT_FALSE(take(ring).taken);
  EXPECT_FALSE(ring.primed());
  EXPECT_EQ(ring.count(), 60u);  // an underrun takes nothing
}

TEST(DesktopAudioRing, ChunksWrapAroundTheEndOfTheRing) {
  DesktopAudioRing wrapped;
  // 7,200 frames fit in the 7,680-frame ring and fill positions 0 to 7,199.
  write(wrapped, 0, 7200, kStart);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(take(wrapped).taken);  // read position 7,200
  // Stamped where the first block ended, so it is appended: 480 frames fill positions 7,200 to
  // 7,679 and the other 480 wrap to positions 0 to 479. No take has failed yet, so the ring is
  // still primed with 0 frames left, and 960 frames are enough for two chunks.
  write(wrapped, 7200, 960, kStart + hostTimeForFrames(7200));
  ASSERT_EQ(wrapped.readPosition(), 7200u);
  for (std::uint64_t chunk = 0; chunk < 2; ++chunk) {
    // Chunk 0 reads positions 7,200 to 7,679; chunk 1 reads positions 0 to 479 after the wrap.
    const auto got = take(wrapped);
    ASSERT_TRUE(got.taken);
    for (std::size_t i = 0; i < 480; ++i)
      ASSERT_EQ(got.chunk[2 * i], leftOfFrame(7200 + chunk * 480 + i)) << i;
  }
  // (7,200 + 960) mod 7,680 = 480.
  EXPECT_EQ(wrapped.readPosition(), (7200u + 960u) % 7680u);
}

// One overflow row: the frames already held, the frames appended right after them, and how many
// held frames the ring must drop.
struct OverflowCase {
  const char* name;
  std::uint64_t held;
  std::uint64_t appended;
  std::uint64_t dropped;
  friend void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }
};

// The rows agree with this rule. When held plus appended exceeds 7,680, the ring drops the larger
// of the excess and held minus 1,440; with no excess it drops nothing. For example, 7,000 + 1,000
// exceeds the capacity by 320, but 7,000 - 1,440 = 5,560 is larger, so 5,560 frames go.
const OverflowCase kOverflowCases[] = {
    // Capacity is the larger need: the whole backlog goes, the ring then holds exactly the new audio.
    {"FullAppendReplacesEverything", 4000, 7680, 4000},
    // The backlog rule is the larger: 30 ms of old audio stays ahead of the new.
    {"BacklogTrimmedTo30Milliseconds", 7000, 1000, 5560},
    {"SmallBacklogLosesOnlyWhatDoesNotFit", 1000, 7000, 320},
    {"ExactFitDropsNothing", 6000, 1680, 0},
};

class RingOverflow : public testing::TestWithParam<OverflowCase> {};

TEST_P(RingOverflow, DropsTheOldestFramesAndAdvancesTheirTime) {
  const auto& c = GetParam();
  DesktopAudioRing ring;
  // Start from a read position away from zero so the positions wrap.
  write(ring, 0, 3000, kStart);
  // Six chunks move the read position to 2,880. Reset then empties the ring but keeps that
  // position, so the writes below cross the end of the ring.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(take(ring).taken);
  ring.reset();
  const std::uint64_t startPosition = ring.readPosition();
  const std::uint64_t heldTime = kStart + 500 * kMs;
  // Held frames are numbered from 100,000 and appended ones from 200,000, so unreadFrameNumber
  // shows which block a frame came from.
  write(ring, 100'000, c.held, heldTime);
  write(ring, 200'000, c.appended, heldTime + hostTimeForFrames(c.held));  // continues the ring

  // For the backlog row: 7,000 - 5,560 + 1,000 = 2,440 frames remain.
  EXPECT_EQ(ring.count(), c.held - c.dropped + c.appended);
  EXPECT_EQ(ring.readPosition(), (startPosition + c.dropped) % DesktopAudioRing::kCapacityFrames);
  // Dropping frames moves the read time forward by their duration, so the first unread frame keeps
  // its true capture time.
  EXPECT_EQ(ring.readHostTime(), heldTime + hostTimeForFrames(c.dropped));
  const std::uint64_t oldLeft = c.held - c.dropped;
  // In the full-append row no held frames survive, so only the appended block is checked.
  if (oldLeft > 0) {
    EXPECT_EQ(unreadFrameNumber(ring, 0), (100'000 + c.dropped) % 16'000);
    EXPECT_EQ(unreadFrameNumber(ring, oldLeft - 1), (100'000 + c.held - 1) % 16'000);
  }
  // The appended block starts right after the last surviving held frame.
  EXPECT_EQ(unreadFrameNumber(ring, oldLeft), 200'000 % 16'000);
  EXPECT_EQ(unreadFrameNumber(ring, ring.count() - 1), (200'000 + c.appended - 1) % 16'000);
}

INSTANTIATE_TEST_SUITE_P(Table, RingOverflow, testing::ValuesIn(kOverflowCases),
                         testing_support::NamedCase{});

// One continuity row: how far the second block's host time lands from where the ring's audio ends,
// and whether the ring should keep its audio.
struct ContinuityCase {
  const char* name;
  std::int64_t offsetFromExpected;  // of the second append's host time, nanoseconds
  bool continues;
  friend void PrintTo(const ContinuityCase& c, std::ostream* os) { *os << c.name; }
};

// The limit is 40 ms either way, inclusive: exactly 40 ms late or early continues, and one
// nanosecond more restarts.
const ContinuityCase kContinuityCases[] = {
    {"Contiguous", 0, true},
    {"LateBy40Milliseconds", 40 * kMs, true},
    {"LateByMoreThan40Milliseconds", 40 * kMs + 1, false},
    {"EarlyBy40Milliseconds", -40 * static_cast<std::int64_t>(kMs), true},
    {"EarlyByMoreThan40Milliseconds", -40 * static_cast<std::int64_t>(kMs) - 1, false},
    // Two appends 100 ms apart with nothing drained between: 80 ms after where the first one ends.
    {"HundredMillisecondsApart", 80 * kMs, false},
};

class RingContinuity : public testing::TestWithParam<ContinuityCase> {};

TEST_P(RingContinuity, AJumpOfMoreThan40MillisecondsRestartsTheRing) {
  const auto& c = GetParam();
  DesktopAudioRing ring;
  write(ring, 0, 960, kStart);
  ASSERT_FALSE(take(ring).taken);  // 960 frames do not prime the ring
  write(ring, 960, 960, kStart + 20 * kMs);
  ASSERT_TRUE(take(ring).taken);                                               // primed, 1,440 left
  // After one take the read time is kStart + 10 ms and 1,440 frames (30 ms) remain, so the held
  // audio ends at kStart + 40 ms.
  const std::uint64_t expected = kStart + 10 * kMs + hostTimeForFrames(1440);  // where the ring's audio ends
  const std::uint64_t second =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(expected) + c.offsetFromExpected);
  const std::uint64_t positionBefore = ring.readPosition();
  // The write helper passes second + 10 ms as the clock, so every given host time here falls
  // within the range the ring keeps.
  write(ring, 50'000, 480, second);

  EXPECT_EQ(ring.readPosition(), positionBefore);  // positions stay either way
  // Continuing appends the 480 frames behind the 1,440 held ones and keeps the read time and the
  // primed state.
  if (c.continues) {
    EXPECT_EQ(ring.count(), 1440u + 480u);
    EXPECT_TRUE(ring.primed());
    EXPECT_EQ(ring.readHostTime(), kStart + 10 * kMs);
  } else {
    EXPECT_EQ(ring.count(), 480u);
    EXPECT_FALSE(ring.primed());
    EXPECT_EQ(ring.readHostTime(), second);
    EXPECT_EQ(unreadFrameNumber(ring, 0), 50'000u % 16'000);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RingContinuity, testing::ValuesIn(kContinuityCases),
                         testing_support::NamedCase{});

// One host-time row: the given time's offset from the clock, whether it is the unknown value 0,
// and whether the ring should keep it.
struct HostTimeCase {
  const char* name;
  std::int64_t offsetFromNow;  // of the given host time; 0 here means "unknown" (host time 0)
  bool unknown;
  bool kept;
  friend void PrintTo(const HostTimeCase& c, std::ostream* os) { *os << c.name; }
};

// Kept times lie between one second before now and 40 ms after it, both ends inclusive; 0 and
// anything outside that range are replaced.
const HostTimeCase kHostTimeCases[] = {
    {"Unknown", 0, true, false},
    {"JustCaptured", -10 * static_cast<std::int64_t>(kMs), false, true},
    {"40MillisecondsAhead", 40 * kMs, false, true},
    {"MoreThan40MillisecondsAhead", 40 * kMs + 1, false, false},
    {"OneSecondOld", -1000 * static_cast<std::int64_t>(kMs), false, true},
    {"MoreThanOneSecondOld", -1000 * static_cast<std::int64_t>(kMs) - 1, false, false},
};

class RingHostTime : public testing::TestWithParam<HostTimeCase> {};

TEST_P(RingHostTime, ImplausibleTimesBecomeJustCaptured) {
  const auto& c = GetParam();
  DesktopAudioRing ring;
  const std::uint64_t now = kStart;
  const std::uint64_t given =
      c.unknown ? 0 : static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.offsetFromNow);
  const NumberedFrames frames(0, 480);
  const auto view = StereoPcmView::make(frames.buffers(), &frames.format, 480);
  ASSERT_TRUE(view);
  // Unlike the write helper, this passes the clock directly as kStart, so the offsets are measured
  // from now itself.
  ring.write(*view, given, now);
  // A replaced time is now minus the 480 frames' 10 ms, as if the block had just ended at now.
  EXPECT_EQ(ring.readHostTime(), c.kept ? given : now - 10 * kMs);
}

INSTANTIATE_TEST_SUITE_P(Table, RingHostTime, testing::ValuesIn(kHostTimeCases),
                         testing_support::NamedCase{});

TEST(DesktopAudioRing, ResetEmptiesAndUnprimesWhileClearAlsoZeroesTheSamples) {
  DesktopAudioRing ring;
  // 2,000 frames starting at frame 1; one take leaves the read position at 480 with 1,520 frames
  // still held.
  write(ring, 1, 2000, kStart);
  ASSERT_TRUE(take(ring).taken);
  const auto position = ring.readPosition();
  const auto time = ring.readHostTime();
  ring.reset();
  EXPECT_EQ(ring.count(), 0u);
  EXPECT_FALSE(ring.primed());
  EXPECT_EQ(ring.readPosition(), position);
  EXPECT_EQ(ring.readHostTime(), time);
  EXPECT_NE(ring.sampleAt(position, 0), 0);  // reset leaves the old samples in place

  // Like reset, clear keeps the read position and read time; it also zeroes both channels of all
  // 7,680 frames.
  ring.clear();
  EXPECT_EQ(ring.readPosition(), position);
  EXPECT_EQ(ring.readHostTime(), time);
  for (std::uint64_t p = 0; p < DesktopAudioRing::kCapacityFrames; ++p) {
    ASSERT_EQ(ring.sampleAt(p, 0), 0) << p;
    ASSERT_EQ(ring.sampleAt(p, 1), 0) << p;
  }
}

}  // namespace
}  // namespace varnex::runtime
