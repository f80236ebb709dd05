/*
 * Drives a ClipboardChannel with JSON clipboard requests over a recording text channel and a fake
 * pasteboard, then reads back the replies the channel sent. The fixture wires the channel's
 * transfer conditions, session-close and uptime callbacks to its own fields, so a test changes any
 * of them by plain assignment. The tests cover a full read and write, requests that must be
 * ignored, replies whose failed send must end the session, an oversized chunk, and expiry and
 * revocation.
 */
#include "runtime/clipboard_channel.h"

#include "channel_fakes.h"
#include "platform/fake/fake_pasteboard.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::runtime {
namespace {

using session::ClipboardFailure;
using session::ClipboardPayload;
using session::ClipboardReply;
using session::ClipboardRequest;
using testing_support::RecordingTextChannel;

// The channel is built with this identifier, and every request built here carries the same one.
constexpr const char* kSession = "3c5d2f7e-9a41-4e0b-8d6c-1f2a3b4c5d6e";

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Dereferences the encoded result, so each request built in these tests must encode.
std::string wire(const ClipboardRequest& request) { return *session::encodeJson(request.toJson()); }

class ClipboardChannelTest : public testing::Test {
 protected:
  // Every test starts with a channel sending to the shared recorder; tests that need another
  // outgoing channel call rebuild again.
  ClipboardChannelTest() { rebuild(sent); }

  // The callbacks capture this, and the fixture owns the channel, so they never outlive it.
  // closeSession also sets conditions.closed, so later requests in the same test see a closed
  // session.
  void rebuild(std::shared_ptr<RecordingTextChannel> channel) {
    clipboard = std::make_unique<ClipboardChannel>(kSession, pasteboard, std::move(channel));
    clipboard->conditions = [this] { return conditions; };
    clipboard->closeSession = [this](std::string_view reason) {
      closes.emplace_back(reason);
      conditions.closed = true;
    };
    clipboard->uptime = [this] { return now; };
  }

  // Sends one request and returns the reply the channel sent back.
  std::optional<ClipboardReply> ask(const ClipboardRequest& request) {
    // Counting sends before and after means that no reply, or more than one, gives nullopt rather
    // than an older reply.
    const std::size_t before = sent->sent.size();
    clipboard->handleMessage(wire(request));
    if (sent->sent.size() != before + 1) return std::nullopt;
    return ClipboardReply::decode(sent->sent.back());
  }

  platform::FakePasteboard pasteboard;
  std::shared_ptr<RecordingTextChannel> sent = std::make_shared<RecordingTextChannel>();
  // Lets transfers proceed by default: open, approved and holding the input authority.
  TransferConditions conditions{.closed = false, .approved = true, .authority = true};
  // The channel's uptime, read through the callback; the expiry test passes times relative to it.
  double now = 500;
  std::unique_ptr<ClipboardChannel> clipboard;
  std::vector<std::string> closes;
};

TEST_F(ClipboardChannelTest, ReadsAndWritesTheDesktopClipboard) {
  pasteboard.copy(*ClipboardPayload::make("text/plain", bytes("from the desktop")));
  const auto read = ask(ClipboardRequest::make(kSession, "read"));
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->error);
  // 16 is the byte length of the copied text.
  EXPECT_EQ(read->size, 16);
  // Asks for offset 0; the whole 16 bytes come back in this one reply.
  const auto chunk = ask(ClipboardRequest::make(kSession, "readChunk", read->transferID, {}, {}, {}, 0));
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->data, bytes("from the desktop"));
  ASSERT_TRUE(ask(ClipboardRequest::make(kSession, "cancel", read->transferID)).has_value());

  const auto content = bytes("from the viewer");
  // begin announces the mime type, the total size and the whole digest. writeChunk carries the
  // bytes with the same digest, since this single chunk is the whole payload. Only finish makes
  // the pasteboard hold the new content.
  const auto begun = ask(ClipboardRequest::make(kSession, "begin", {}, "text/plain",
                                                static_cast<std::int64_t>(content.size()),
                                                ClipboardPayload::digest(content)));
  ASSERT_TRUE(begun.has_value());
  ASSERT_FALSE(begun->error);
  ASSERT_TRUE(ask(ClipboardRequest::make(kSession, "writeChunk", begun->transferID, {}, {},
                                         ClipboardPayload::digest(content), 0, content))
                  .has_value());
  const auto finished = ask(ClipboardRequest::make(kSession, "finish", begun->transferID));
  ASSERT_TRUE(finished.has_value());
  EXPECT_FALSE(finished->error);
  ASSERT_TRUE(pasteboard.content.has_value());
  EXPECT_EQ(pasteboard.content->data(), content);
  EXPECT_TRUE(closes.empty());
}

struct IgnoredCase {
  const char* name;
  TransferConditions conditions;
  std::string message;
};

class ClipboardChannelIgnores : public ClipboardChannelTest,
                                public testing::WithParamInterface<IgnoredCase> {};

// Every row must leave the outgoing recorder empty, the close list empty and the pasteboard
// holding what was copied.
TEST_P(ClipboardChannelIgnores, NothingIsAnsweredReadOrClosed) {
  pasteboard.copy(*ClipboardPayload::make("text/plain", bytes("kept")));
  conditions = GetParam().conditions;
  clipboard->handleMessage(GetParam().message);
  EXPECT_TRUE(sent->sent.empty());
  EXPECT_TRUE(closes.empty());
  EXPECT_EQ(pasteboard.content->data(), bytes("kept"));
}

const std::string kRead = wire(ClipboardRequest::make(kSession, "read"));
// Conditions are ordered as {closed, approved, authority}. The first three rows vary one condition
// each. The last two keep good conditions and vary only the text: truncated JSON, and a body that
// has a kind but no session.
INSTANTIATE_TEST_SUITE_P(Table, ClipboardChannelIgnores,
                         testing::Values(IgnoredCase{"BeforeApproval", {false, false, true}, kRead},
                                         IgnoredCase{"WithoutInputLease", {false, true, false}, kRead},
                                         IgnoredCase{"AfterClose", {true, true, true}, kRead},
                                         IgnoredCase{"NotJson", {false, true, true}, "{\"kind\":"},
                                         IgnoredCase{
                                             "NotARequest", {false, true, true}, "{\"kind\":\"read\"}"}),
                         testing_support::NamedCase{});

struct EndingCase {
  const char* name;
  bool channel;
  bool open;
  std::uint64_t buffered;
  std::optional<std::string_view> reason;
};

class ClipboardChannelEnds : public ClipboardChannelTest, public testing::WithParamInterface<EndingCase> {};

TEST_P(ClipboardChannelEnds, ARepliesThatCannotGoOutEndsTheSession) {
  const EndingCase& c = GetParam();
  sent->open = c.open;
  sent->buffered = c.buffered;
  // A null channel leaves sent pointing at the recorder, so its empty list shows that nothing went
  // out.
  rebuild(c.channel ? sent : nullptr);
  pasteboard.copy(*ClipboardPayload::make("text/plain", bytes("x")));
  clipboard->handleMessage(kRead);
  if (c.reason) {
    EXPECT_EQ(closes, std::vector<std::string>{std::string(*c.reason)});
    EXPECT_TRUE(sent->sent.empty());
  } else {
    EXPECT_TRUE(closes.empty());
    EXPECT_EQ(sent->sent.size(), 1U);
  }
}

// A buffered amount of exactly 65,536 still sends, while one byte more closes the session with the
// behind reason. A missing channel or a refused send closes it with the ended reason.
INSTANTIATE_TEST_SUITE_P(
    Table, ClipboardChannelEnds,
    testing::Values(EndingCase{"NoChannel", false, true, 0, transfer_status::kClipboardEnded},
                    EndingCase{"ChannelRefusesTheSend", true, false, 0, transfer_status::kClipboardEnded},
                    EndingCase{"BufferFull", true, true, 65'537, transfer_status::kClipboardBehind},
                    EndingCase{"BufferAtItsLimit", true, true, 65'536, std::nullopt}),
    testing_support::NamedCase{});

// An oversized chunk is refused by the exchange and fails only its transfer: the session goes on and
// the desktop clipboard keeps what it had.
TEST_F(ClipboardChannelTest, AnOversizedChunkFailsTheTransferAndKeepsTheClipboard) {
  pasteboard.copy(*ClipboardPayload::make("text/plain", bytes("kept")));
  // One byte past chunkSize, sent as a single chunk under the whole digest.
  const std::vector<std::uint8_t> content(ClipboardPayload::chunkSize + 1, 'a');
  const auto begun = ask(ClipboardRequest::make(kSession, "begin", {}, "text/plain",
                                                static_cast<std::int64_t>(content.size()),
                                                ClipboardPayload::digest(content)));
  ASSERT_TRUE(begun.has_value());
  const auto chunk = ask(ClipboardRequest::make(kSession, "writeChunk", begun->transferID, {}, {},
                                                ClipboardPayload::digest(content), 0, content));
  ASSERT_TRUE(chunk.has_value());
  // The chunk's reply carries the invalid sentence rather than closing the session.
  EXPECT_EQ(chunk->error, std::string(sentence(ClipboardFailure::invalid)));
  const auto finished = ask(ClipboardRequest::make(kSession, "finish", begun->transferID));
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(finished->error.has_value());
  EXPECT_EQ(pasteboard.content->data(), bytes("kept"));
  // Zero writes shows that the pasteboard was never asked to change, not merely that a write was
  // undone.
  EXPECT_EQ(pasteboard.writes, 0);
  EXPECT_TRUE(closes.empty());
}

TEST_F(ClipboardChannelTest, ExpiryAndRevocationEndAccess) {
  pasteboard.copy(*ClipboardPayload::make("text/plain", bytes("secret")));
  const auto read = ask(ClipboardRequest::make(kSession, "read"));
  ASSERT_TRUE(read.has_value());
  // The time given to expire is 60 past the read's uptime; afterwards the open read transfer
  // answers with an error and no data.
  clipboard->expire(now + 60);
  const auto late = ask(ClipboardRequest::make(kSession, "readChunk", read->transferID, {}, {}, {}, 0));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->error.has_value());
  EXPECT_FALSE(late->data.has_value());

  // After revoke, even a fresh read is refused, with the revoked sentence.
  clipboard->revoke();
  const auto refused = ask(ClipboardRequest::make(kSession, "read"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error, std::string(sentence(ClipboardFailure::revoked)));
}

}  // namespace
}  // namespace varnex::runtime
