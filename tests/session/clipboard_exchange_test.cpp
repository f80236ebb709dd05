/*
 * Exercises ClipboardExchange, which moves clipboard content between a session peer and the local
 * clipboard in chunked transfers. The fixture wires it to FakePasteboard through three callbacks:
 * a reader, a change-count getter, and a writer that refuses unless the count it is handed still
 * matches. Requests pass through consume together with a clock value, now, that tests advance. A
 * read takes a copy and serves readChunk from it, while a write runs begin, writeChunk at
 * consecutive offsets, then finish. Errors come back as the failure's sentence, and most protocol
 * breaches also drop the running transfer.
 */
#include "session/clipboard_exchange.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::session {
namespace {

// Every fixture request carries this session ID; a request naming another session is refused as
// invalid and drops the running transfer.
constexpr const char* kClipboardExchangeSession = "session-7";

// Plays the desktop clipboard: content, a change counter that moves with every write, and the writes.
struct FakePasteboard {
  // Starts as unavailable, so a read on an empty board fails with that failure, as the first check
  // in ReadFailures expects.
  std::expected<ClipboardPayload, ClipboardFailure> content = std::unexpected(ClipboardFailure::unavailable);
  // Plays the role of the clipboard's change counter: the writer compares against it, and both
  // user copies and successful writes advance it.
  std::int64_t changeCount = 1;
  std::vector<ClipboardPayload> written;
  bool refuseWrites = false;
  std::function<void()> duringRead;  // runs inside a read, to change the clipboard under it

  // Bumps changeCount just as a real copy would, so a pending write whose recorded count is older
  // no longer matches.
  void simulateUserCopy(std::string text) {
    content = ClipboardPayload::make("text/plain", {text.begin(), text.end()});
    ++changeCount;
  }
};

// Fills bytes with a to z repeating, so a chunk placed at the wrong offset shows up when the
// reassembled bytes are compared with the source.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
  return out;
}

class ClipboardExchangeTest : public testing::Test {
 protected:
  FakePasteboard board;
  // The third callback acts as a compare-and-write. It checks the count before refuseWrites, so a
  // changed clipboard reports changed even when writes would be refused. A successful write
  // advances the count the way a real paste does.
  ClipboardExchange exchange{kClipboardExchangeSession,
                             [this] {
                               // Runs before the content is returned, so a test can move the
                               // change count while a read is in progress.
                               if (board.duringRead) board.duringRead();
                               return board.content;
                             },
                             [this] { return board.changeCount; },
                             [this](const ClipboardPayload& payload,
                                    std::int64_t expected) -> std::expected<void, ClipboardFailure> {
                               // The expected count is the one ClipboardExchange recorded earlier;
                               // any copy made since then makes the two counts differ.
                               if (expected != board.changeCount)
                                 return std::unexpected(ClipboardFailure::changed);
                               if (board.refuseWrites) return std::unexpected(ClipboardFailure::unavailable);
                               board.written.push_back(payload);
                               ++board.changeCount;
                               return {};
                             }};
  // Measured in seconds; TransferLapsesSixtySecondsAfterItsStart advances it to reach the
  // 60-second lapse.
  double now = 1000;

  ClipboardReply ask(ClipboardRequest request) { return exchange.consume(request, now); }
  // Builds a request with only kind, transferID and offset set; the three empty arguments in
  // between leave mime, size and digest unset.
  ClipboardReply ask(std::string kind, std::optional<std::string> transferID = {},
                     std::optional<std::int64_t> offset = {}) {
    return ask(ClipboardRequest::make(kClipboardExchangeSession, std::move(kind), std::move(transferID), {},
                                      {}, {}, offset));
  }
  // Begin declares the mime type, the total size and the digest of the whole content before any
  // bytes are sent.
  ClipboardReply begin(const std::vector<std::uint8_t>& content, std::string mime = "text/plain") {
    return ask(ClipboardRequest::make(kClipboardExchangeSession, "begin", {}, std::move(mime),
                                      static_cast<std::int64_t>(content.size()),
                                      ClipboardPayload::digest(content)));
  }
  // The digest covers only this chunk's bytes, which lets the exchange check each chunk separately
  // from the whole-content digest given to begin.
  ClipboardReply write(const std::string& transferID, std::int64_t offset, std::vector<std::uint8_t> data) {
    const auto digest = ClipboardPayload::digest(data);
    return ask(ClipboardRequest::make(kClipboardExchangeSession, "writeChunk", transferID, {}, {}, digest,
                                      offset, std::move(data)));
  }
  // Writes the content in full chunks and finishes.
  ClipboardReply push(const std::vector<std::uint8_t>& content) {
    const auto begun = begin(content);
    if (begun.error) return begun;
    for (std::size_t at = 0; at < content.size(); at += ClipboardPayload::chunkSize) {
      const auto end = std::min(content.size(), at + ClipboardPayload::chunkSize);
      const auto reply = write(*begun.transferID, static_cast<std::int64_t>(at),
                               {content.begin() + static_cast<std::ptrdiff_t>(at),
                                content.begin() + static_cast<std::ptrdiff_t>(end)});
      if (reply.error) return reply;
    }
    return ask("finish", begun.transferID);
  }
};

// Replies carry the failure as its user-facing sentence, so tests compare against sentence()
// instead of against the enum.
std::string err(ClipboardFailure failure) { return std::string(sentence(failure)); }

// The offsets step by 9216, the chunk size, so three requests cover 20000 bytes, and the last
// request carries 1568 bytes.
TEST_F(ClipboardExchangeTest, ReadServesChunksFromTheCopyTakenAtTheStart) {
  const auto content = pattern(20'000);
  board.content = ClipboardPayload::make("text/plain", content);
  const auto read = ask("read");
  ASSERT_FALSE(read.error);
  EXPECT_EQ(read.mime, "text/plain");
  EXPECT_EQ(read.size, 20'000);
  EXPECT_EQ(read.sha256, ClipboardPayload::digest(content));
  // The clipboard changes after the read began, yet the chunks still match the original content
  // because they come from the copy.
  board.simulateUserCopy("later");  // chunks still come from the copy

  std::vector<std::uint8_t> assembled;
  for (const std::int64_t offset : {0, 9216, 18'432}) {
    const auto chunk = ask("readChunk", read.transferID, offset);
    ASSERT_FALSE(chunk.error) << offset;
    EXPECT_EQ(chunk.transferID, read.transferID);
    EXPECT_EQ(chunk.offset, offset);
    EXPECT_EQ(chunk.sha256, ClipboardPayload::digest(*chunk.data));
    assembled.insert(assembled.end(), chunk.data->begin(), chunk.data->end());
  }
  EXPECT_EQ(assembled.size(), 20'000u);
  EXPECT_EQ(assembled, content);
  EXPECT_EQ(ask("readChunk", read.transferID, 19'999).data->size(), 1u);  // any order, repeatable
  // An offset equal to the size lies past the last byte, so the exchange answers invalid but
  // echoes the transfer ID while dropping the transfer.
  const auto past = ask("readChunk", read.transferID, 20'000);
  EXPECT_EQ(past.error, err(ClipboardFailure::invalid));
  EXPECT_EQ(past.transferID, read.transferID);
  EXPECT_FALSE(exchange.hasTransfer());
}

TEST_F(ClipboardExchangeTest, ReadFailures) {
  EXPECT_EQ(ask("read").error, err(ClipboardFailure::unavailable));
  board.content = std::unexpected(ClipboardFailure::invalid);
  EXPECT_EQ(ask("read").error, err(ClipboardFailure::invalid));
  board.simulateUserCopy("x");
  // The count moves while the read is in progress, and the test expects changed and no transfer
  // left behind.
  board.duringRead = [this] { ++board.changeCount; };
  EXPECT_EQ(ask("read").error, err(ClipboardFailure::changed));
  EXPECT_FALSE(exchange.hasTransfer());
}

TEST_F(ClipboardExchangeTest, WriteAcrossChunkBoundariesReachesTheClipboard) {
  const auto content = pattern(2 * ClipboardPayload::chunkSize + 1);
  const auto finished = push(content);
  EXPECT_FALSE(finished.error);
  EXPECT_TRUE(finished.transferID);
  ASSERT_EQ(board.written.size(), 1u);
  EXPECT_EQ(board.written[0].data(), content);
  EXPECT_FALSE(exchange.hasTransfer());
}

// The copy after begin advances changeCount, so the writer sees a different count at finish and
// refuses. Nothing reaches the board, and the reply still names the transfer.
TEST_F(ClipboardExchangeTest, ChangeBetweenBeginAndFinishWritesNothing) {
  const auto content = pattern(10);
  const auto begun = begin(content);
  // A successful writeChunk reports the next expected offset, 10 here after 10 bytes.
  ASSERT_TRUE(write(*begun.transferID, 0, content).offset);
  board.simulateUserCopy("someone else copied");
  const auto finished = ask("finish", begun.transferID);
  EXPECT_EQ(finished.error, err(ClipboardFailure::changed));
  EXPECT_EQ(finished.transferID, begun.transferID);
  EXPECT_TRUE(board.written.empty());
}

// The count check passes, then the writer refuses, and push reports that refusal as unavailable.
TEST_F(ClipboardExchangeTest, RefusedWriteIsUnavailable) {
  board.refuseWrites = true;
  EXPECT_EQ(push(pattern(5)).error, err(ClipboardFailure::unavailable));
}

// Each case is one malformed writeChunk sent after a first valid chunk of 100 bytes; corruptDigest
// sends a digest that does not match the data.
struct WriteCase {
  const char* name;
  std::int64_t offset;
  std::size_t bytes;
  bool corruptDigest;
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

class WriteChunkRules : public ClipboardExchangeTest, public testing::WithParamInterface<WriteCase> {};

// With 20000 bytes declared and 100 already written, the cases break one rule each. They send 9217
// bytes, one over the chunk size, or 19901 bytes that would end at 20001, past the declared size.
// Others start at offset 101 and skip a byte, start at 99 and overlap, carry no bytes, or carry a
// wrong digest. Each one is invalid and ends the transfer.
TEST_P(WriteChunkRules, EveryBreachIsInvalidAndEndsTheTransfer) {
  const auto& c = GetParam();
  const auto content = pattern(20'000);
  const auto begun = begin(content);
  ASSERT_EQ(write(*begun.transferID, 0, pattern(100)).offset, 100);
  auto data = pattern(c.bytes);
  auto digest = ClipboardPayload::digest(data);
  // Swapping the first hex digit between '0' and '1' always changes the digest while keeping it
  // well-formed hex.
  if (c.corruptDigest) digest[0] = digest[0] == '0' ? '1' : '0';
  const auto reply = ask(ClipboardRequest::make(kClipboardExchangeSession, "writeChunk", begun.transferID, {},
                                                {}, digest, c.offset, std::move(data)));
  EXPECT_EQ(reply.error, err(ClipboardFailure::invalid));
  EXPECT_EQ(reply.transferID, begun.transferID);
  EXPECT_FALSE(exchange.hasTransfer());
  // A later write with the old ID gets revoked, not invalid, because the transfer it names no
  // longer exists.
  EXPECT_EQ(write(*begun.transferID, 100 + static_cast<std::int64_t>(c.bytes), pattern(1)).error,
            err(ClipboardFailure::revoked));
}

INSTANTIATE_TEST_SUITE_P(Table, WriteChunkRules,
                         testing::Values(WriteCase{"OversizedChunk", 100, 9217, false},
                                         WriteCase{"EndsPastSize", 100, 19'901, false},
                                         WriteCase{"SkipsBytes", 101, 10, false},
                                         WriteCase{"RepeatsBytes", 99, 10, false},
                                         WriteCase{"EmptyData", 100, 0, false},
                                         WriteCase{"WrongDigest", 100, 10, true}),
                         testing_support::NamedCase{});

// Only 5 of the 10 declared bytes were written, so finish refuses and the board receives nothing.
TEST_F(ClipboardExchangeTest, FinishBeforeAllBytesIsInvalid) {
  const auto content = pattern(10);
  const auto begun = begin(content);
  ASSERT_FALSE(write(*begun.transferID, 0, pattern(5)).error);
  EXPECT_EQ(ask("finish", begun.transferID).error, err(ClipboardFailure::invalid));
  EXPECT_TRUE(board.written.empty());
}

// The two bytes are not valid UTF-8 for text/plain, so the push ends invalid and nothing is
// written.
TEST_F(ClipboardExchangeTest, FinishRefusesContentThatFailsValidation) {
  const std::vector<std::uint8_t> notUtf8 = {0xFF, 0xFE};
  EXPECT_EQ(push(notUtf8).error, err(ClipboardFailure::invalid));
  EXPECT_TRUE(board.written.empty());
}

// Expects begin to refuse a zero size, text over 65536 bytes, PNG over 1048576 bytes, an
// unsupported or missing mime type, and an uppercase digest. It also refuses a digest that is one
// character short or long, or missing. A PNG of exactly 1048576 bytes is accepted even with the
// digest of other bytes, since no content has been sent yet.
TEST_F(ClipboardExchangeTest, BeginChecksItsFields) {
  const auto digest = ClipboardPayload::digest(pattern(3));
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<ClipboardRequest> bad = {
      ClipboardRequest::make(kClipboardExchangeSession, "begin", {}, "text/plain", 0, digest),
      ClipboardRequest::make(kClipboardExchangeSession, "begin", {}, "text/plain", 65'537, digest),
      ClipboardRequest::make(kClipboardExchangeSession, "begin", {}, "image/png", 1'048'577, digest),
      ClipboardRequest::make(kClipboardExchangeSession, "begin", {}, "image/gif", 3, digest),
      ClipboardRequest::make(kClipboardExchangeSession, "begin", {}, {}, 3, digest),
      ClipboardRequest::make(kClipboardExchangeSession, "begin", {}, "text/plain", 3, upper),
      ClipboardRequest::make(kClipboardExchangeSession, "begin", {}, "text/plain", 3, digest.substr(1)),
      ClipboardRequest::make(kClipboardExchangeSession, "begin", {}, "text/plain", 3, digest + "0"),
      ClipboardRequest::make(kClipboardExchangeSession, "begin", {}, "text/plain", 3, {}),
  };
  for (const auto& request : bad)
    EXPECT_EQ(ask(request).error, err(ClipboardFailure::invalid)) << request.toJson();
  const auto accepted =
      ask(ClipboardRequest::make(kClipboardExchangeSession, "begin", {}, "image/png", 1'048'576, digest));
  EXPECT_FALSE(accepted.error);
  EXPECT_EQ(accepted.size, 1'048'576);
}

// Busy replies carry no transfer ID and leave the running transfer alone: a write of all 50 bytes
// still succeeds and reports offset 50.
TEST_F(ClipboardExchangeTest, BusyKeepsTheRunningTransfer) {
  const auto content = pattern(50);
  const auto begun = begin(content);
  board.simulateUserCopy("x");
  const auto busyRead = ask("read");
  EXPECT_EQ(busyRead.error, err(ClipboardFailure::busy));
  EXPECT_FALSE(busyRead.transferID);
  EXPECT_EQ(begin(content).error, err(ClipboardFailure::busy));
  EXPECT_EQ(write(*begun.transferID, 0, content).offset, 50);
}

// A request ID already seen counts as a replay. A wrong session or a version other than 1 is
// refused the same way, and each case drops the running transfer. Refused IDs are not recorded, so
// the same request resent as version 1 goes through.
TEST_F(ClipboardExchangeTest, ReplayWrongSessionAndVersionAreInvalidAndDropTheTransfer) {
  const auto begun = begin(pattern(5));
  auto replay = ClipboardRequest::make(kClipboardExchangeSession, "read");
  ask(replay);  // busy, but its id is now recorded
  EXPECT_EQ(ask(replay).error, err(ClipboardFailure::invalid));
  EXPECT_FALSE(exchange.hasTransfer());

  begin(pattern(5));
  auto otherSession = ClipboardRequest::make("another", "cancel");
  EXPECT_EQ(ask(otherSession).error, err(ClipboardFailure::invalid));
  EXPECT_FALSE(exchange.hasTransfer());

  begin(pattern(5));
  auto version2 = ClipboardRequest::make(kClipboardExchangeSession, "cancel");
  version2.version = 2;
  EXPECT_EQ(ask(version2).error, err(ClipboardFailure::invalid));
  EXPECT_FALSE(exchange.hasTransfer());
  // Refused ids were not recorded.
  version2.version = 1;
  EXPECT_FALSE(ask(version2).error);
}

// The recent-ID window holds 128 entries, so after 128 more requests the first ID has been pushed
// out and is accepted again. Accepting it pushes out later[0], but later[1] and the last request
// are still in the window and count as replays.
TEST_F(ClipboardExchangeTest, RecentIdsKeepTheLatest128) {
  const auto first = ClipboardRequest::make(kClipboardExchangeSession, "cancel");
  ASSERT_FALSE(ask(first).error);
  std::vector<ClipboardRequest> later;
  for (int i = 0; i < 128; ++i) {
    later.push_back(ClipboardRequest::make(kClipboardExchangeSession, "cancel"));
    ASSERT_FALSE(ask(later.back()).error);
  }
  EXPECT_FALSE(ask(first).error);  // pushed out by the 129th, so accepted again
  EXPECT_EQ(ask(later[1]).error, err(ClipboardFailure::invalid));
  EXPECT_EQ(ask(later.back()).error, err(ClipboardFailure::invalid));
}

// Cancel with no transfer succeeds. Cancelling an older transfer while a newer one runs gives
// revoked with no transfer ID, and it drops the newer transfer too.
TEST_F(ClipboardExchangeTest, CancelRules) {
  const auto idle = ask("cancel");
  EXPECT_FALSE(idle.error);
  // The reply to an idle cancel encodes to the id field alone; the unset optional fields are left
  // out of the JSON.
  EXPECT_EQ(*encodeJson(idle.toJson()), R"({"id":")" + idle.id + R"("})");

  const auto first = begin(pattern(5));
  ASSERT_FALSE(ask("cancel", first.transferID).error);
  const auto second = begin(pattern(5));
  const auto stale = ask("cancel", first.transferID);
  EXPECT_EQ(stale.error, err(ClipboardFailure::revoked));
  EXPECT_FALSE(stale.transferID);
  EXPECT_FALSE(exchange.hasTransfer());  // the current one was dropped as well
  EXPECT_EQ(write(*second.transferID, 0, pattern(5)).error, err(ClipboardFailure::revoked));
}

// An unknown kind with no transfer named is revoked. Naming the running transfer makes it invalid
// instead, echoes the ID and drops that transfer.
TEST_F(ClipboardExchangeTest, UnknownKind) {
  EXPECT_EQ(ask("paste").error, err(ClipboardFailure::revoked));
  const auto begun = begin(pattern(5));
  const auto named = ask("paste", begun.transferID);
  EXPECT_EQ(named.error, err(ClipboardFailure::invalid));
  EXPECT_EQ(named.transferID, begun.transferID);
  EXPECT_FALSE(exchange.hasTransfer());
}

TEST_F(ClipboardExchangeTest, TransferLapsesSixtySecondsAfterItsStart) {
  const auto content = pattern(20'000);
  board.content = ClipboardPayload::make("text/plain", content);
  const auto read = ask("read");
  now += 59.9;
  EXPECT_FALSE(ask("readChunk", read.transferID, 0).error);  // chunks do not extend the deadline
  now += 0.1;
  EXPECT_EQ(ask("readChunk", read.transferID, 9216).error, err(ClipboardFailure::revoked));

  const auto begun = begin(pattern(5));
  exchange.expire(now + 59.99);
  EXPECT_TRUE(exchange.hasTransfer());
  exchange.expire(now + 60);
  EXPECT_FALSE(exchange.hasTransfer());
  EXPECT_EQ(write(*begun.transferID, 0, pattern(5)).error, err(ClipboardFailure::revoked));
}

// After close every kind of request is revoked, including a new begin, so the exchange cannot be
// reused.
TEST_F(ClipboardExchangeTest, CloseRevokesEverything) {
  const auto begun = begin(pattern(5));
  exchange.close();
  EXPECT_FALSE(exchange.hasTransfer());
  for (const char* kind : {"cancel", "read", "finish"})
    EXPECT_EQ(ask(kind).error, err(ClipboardFailure::revoked));
  EXPECT_EQ(begin(pattern(5)).error, err(ClipboardFailure::revoked));
}

}  // namespace
}  // namespace varnex::session
