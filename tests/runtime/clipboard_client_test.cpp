/*
 * Runs a ClipboardClient against a real ClipboardExchange joined by carry. carry decodes and
 * records each request, then returns the exchange's reply through two zero-delay Qt timer hops, so
 * replies arrive only while the event loop spins. The exchange reads a fake board and change
 * count, and it refuses any write whose expected change count is stale. Tests can set rewrite to
 * alter or drop replies, advance the stepped clock to reach the client's timeout, and call finish
 * to run a coroutine task to its result.
 */
#include "runtime/clipboard_client.h"

#include "session/clipboard_exchange.h"
#include "support/qt_test_loop.h"
#include "support/started_task.h"
#include "support/stepped_clock.h"

#include <QTimer>

#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::runtime {
namespace {

using session::ClipboardExchange;
using session::ClipboardFailure;
using session::ClipboardPayload;
using session::ClipboardReply;
using session::ClipboardRequest;
using testing_support::spinUntil;
using testing_support::SteppedClock;

constexpr const char* kClipboardClientSession = "session-clip";

// Cycles through 23 letters, so chunks at different offsets differ and a misplaced chunk changes
// the payload.
std::vector<std::uint8_t> text(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>('A' + i % 23);
  return out;
}

// The client talks to a real exchange over a queued in-memory channel, as over the clipboard data
// channel; the exchange serves a fake desktop clipboard. Replies can be dropped or rewritten.
class ClipboardClientTest : public testing::Test {
 protected:
  ClipboardClientTest() {
    testing_support::application();
    // Records every progress report, as done and total bytes.
    client->onProgress = [this](std::int64_t done, std::int64_t total) {
      progress.emplace_back(done, total);
    };
  }

  // Refuses the send when channelOpen is false. Otherwise the reply is computed on the first hop
  // with hostNow as it stands then, so a rewrite that moves hostNow on one request affects how the
  // exchange treats the next one.
  bool carry(std::string_view message) {
    if (!channelOpen) return false;
    auto request = *ClipboardRequest::decode(message);
    sent.push_back(request);
    QTimer::singleShot(0, &context, [this, request] {
      auto reply = exchange.consume(request, hostNow);
      // A rewrite returning false drops the reply, and the client is left waiting for it.
      if (rewrite && !rewrite(request, reply)) return;
      const auto text = *session::encodeJson(reply.toJson());
      QTimer::singleShot(0, &context, [this, text] { client->receive(text); });
    });
    return true;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& request : sent) out.push_back(request.kind);
    return out;
  }
  // The task's result, once the event loop has carried it to the end. (A payload has no default value,
  // which the library's own blocking wait needs.)
  template <class T>
  T finish(QCoro::Task<T>& task) {
    // Starts the task and spins the event loop until its result is stored, then moves the result
    // out.
    const auto out = testing_support::started(std::move(task));
    spinUntil([&] { return out->has_value(); });
    return std::move(*out).value();
  }

  QObject context;  // owns the queued deliveries, so none outlives the test
  // The client's clock starts at 100, and only advance moves it.
  SteppedClock timers{100};
  double hostNow = 500;  // the host's uptime, apart from the client's clock
  // Starts unavailable; tests that read set a payload first.
  std::expected<ClipboardPayload, ClipboardFailure> board = std::unexpected(ClipboardFailure::unavailable);
  std::int64_t changeCount = 1;
  std::vector<ClipboardPayload> written;
  ClipboardExchange exchange{kClipboardClientSession, [this] { return board; },
                             [this] { return changeCount; },
                             [this](const ClipboardPayload& payload,
                                    std::int64_t expected) -> std::expected<void, ClipboardFailure> {
                               // Writes only when the caller's expected change count is current,
                               // then bumps the count, so a second write expecting the old count
                               // fails with changed.
                               if (expected != changeCount) return std::unexpected(ClipboardFailure::changed);
                               written.push_back(payload);
                               ++changeCount;
                               return {};
                             }};
  bool channelOpen = true;
  std::vector<ClipboardRequest> sent;
  std::function<bool(const ClipboardRequest&, ClipboardReply&)> rewrite;  // false drops the reply
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  // Declared after every field its lambda and clock use, so those are built before it and
  // destroyed after it.
  std::unique_ptr<ClipboardClient> client = std::make_unique<ClipboardClient>(
      kClipboardClientSession, [this](std::string_view message) { return carry(message); }, timers);
};

TEST_F(ClipboardClientTest, PullAcrossChunkBoundaries) {
  board = ClipboardPayload::make("text/plain", text(20'000));
  auto task = client->download();
  const auto payload = finish(task);
  ASSERT_TRUE(payload) << payload.error().description();
  EXPECT_EQ(payload->data(), text(20'000));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"read", "readChunk", "readChunk", "readChunk", "cancel"}));
  // With 9216-byte chunks, 20,000 bytes need reads at offsets 0, 9216 and 18,432, and the last
  // read carries 1568 bytes.
  EXPECT_EQ(sent[3].offset, 18'432);
  EXPECT_EQ(sent.back().transferID, sent[1].transferID);  // the release names the transfer
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                          {9216, 20'000}, {18'432, 20'000}, {20'000, 20'000}}));
  EXPECT_FALSE(client->busy());
  // The reply to the cancel may still be queued, so the loop spins until the exchange drops the
  // transfer.
  spinUntil([&] { return !exchange.hasTransfer(); });
}

TEST_F(ClipboardClientTest, PushAcrossChunkBoundaries) {
  for (const std::size_t size : {std::size_t{9216}, std::size_t{30'000}}) {
    sent.clear();
    auto task = client->upload(*ClipboardPayload::make("text/plain", text(size)));
    ASSERT_TRUE(finish(task));
    EXPECT_EQ(written.back().data(), text(size));
    // Ceiling division by the chunk size: 9216 bytes take one write, and 30,000 take four.
    const auto expectedWrites = (size + 9215) / 9216;
    const auto steps = kinds();
    EXPECT_EQ(static_cast<std::size_t>(std::count(steps.begin(), steps.end(), "writeChunk")), expectedWrites);
    // The steps are begin, then the writes, then finish at position writes + 1.
    EXPECT_EQ(steps[expectedWrites + 1], "finish");
    EXPECT_EQ(sent.back().kind, "cancel");
    EXPECT_FALSE(sent.back().transferID);  // after success the release names nothing
  }
}

TEST_F(ClipboardClientTest, ChangeBetweenBeginAndFinishReachesTheCallerAsTheHostSentence) {
  rewrite = [this](const ClipboardRequest& request, ClipboardReply&) {
    // The bump makes finish's expected change count stale, so the exchange refuses and writes
    // nothing, and its sentence reaches the caller unchanged.
    if (request.kind == "writeChunk") ++changeCount;  // someone copies on the host meanwhile
    return true;
  };
  auto task = client->upload(*ClipboardPayload::make("text/plain", text(100)));
  const auto result = finish(task);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClipboardClientError::Kind::host);
  EXPECT_EQ(result.error().description(), session::sentence(ClipboardFailure::changed));
  EXPECT_TRUE(written.empty());
}

TEST_F(ClipboardClientTest, ExpiredTransferIsRevokedByTheHost) {
  board = ClipboardPayload::make("text/plain", text(20'000));
  rewrite = [this](const ClipboardRequest& request, ClipboardReply&) {
    if (request.kind == "read") hostNow += 60;  // the transfer lapses before the first chunk
    return true;
  };
  auto task = client->download();
  const auto result = finish(task);
  ASSERT_FALSE(result);
  // The host revoked the expired transfer, and the client surfaces it with this sentence.
  EXPECT_EQ(result.error().description(), "Clipboard access ended.");
}

TEST_F(ClipboardClientTest, NoReplyCancelsAfterTenSeconds) {
  board = ClipboardPayload::make("text/plain", text(20'000));
  // Every readChunk reply is dropped, so the first chunk never arrives.
  rewrite = [](const ClipboardRequest& request, ClipboardReply&) { return request.kind != "readChunk"; };
  auto task = client->download();
  spinUntil([&] { return !sent.empty() && sent.back().kind == "readChunk"; });
  // 9.9 seconds falls short of the limit, and the next 0.1 reaches exactly ten.
  timers.advance(9.9);
  EXPECT_FALSE(task.isReady());
  timers.advance(0.1);
  const auto result = finish(task);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClipboardClientError::Kind::cancelled);
  ASSERT_GE(sent.size(), 4u);
  // On timeout the client sends two cancels: the first names the transfer opened by the read, and
  // the second names none.
  EXPECT_EQ(sent[sent.size() - 2].kind, "cancel");
  EXPECT_EQ(sent[sent.size() - 2].transferID, sent[1].transferID);
  EXPECT_EQ(sent.back().kind, "cancel");
  EXPECT_FALSE(sent.back().transferID);
  EXPECT_FALSE(client->busy());
}

TEST_F(ClipboardClientTest, SecondOperationWhileOneRunsIsBusy) {
  auto upload = client->upload(*ClipboardPayload::make("text/plain", text(20'000)));
  auto download = client->download();
  // The download fails at once, without waiting on the channel, while the upload keeps running to
  // success.
  ASSERT_TRUE(download.isReady());
  EXPECT_EQ(finish(download).error().failure, ClipboardFailure::busy);
  EXPECT_TRUE(finish(upload));
}

struct BadReply {
  const char* name;
  std::function<void(const ClipboardRequest&, ClipboardReply&)> change;
  friend void PrintTo(const BadReply& c, std::ostream* os) { *os << c.name; }
};

class PullReplyRules : public ClipboardClientTest, public testing::WithParamInterface<BadReply> {};

// Each row corrupts one reply. The client must report invalid and still end with a cancel.
TEST_P(PullReplyRules, AreInvalid) {
  board = ClipboardPayload::make("text/plain", text(20'000));
  rewrite = [&](const ClipboardRequest& request, ClipboardReply& reply) {
    GetParam().change(request, reply);
    return true;
  };
  auto task = client->download();
  const auto result = finish(task);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure, ClipboardFailure::invalid);
  EXPECT_EQ(sent.back().kind, "cancel");
}

// The rows are: a PNG claimed at 1,048,577 bytes; a gif mime type; a replaced chunk digest; a
// later chunk claiming offset 0; and a whole-payload digest that the data cannot match.
INSTANTIATE_TEST_SUITE_P(Table, PullReplyRules,
                         testing::Values(BadReply{"PngTooLarge",
                                                  [](auto& q, auto& r) {
                                                    if (q.kind == "read") {
                                                      r.mime = "image/png";
                                                      r.size = 1'048'577;
                                                    }
                                                  }},
                                         BadReply{"OtherMime",
                                                  [](auto& q, auto& r) {
                                                    if (q.kind == "read") r.mime = "image/gif";
                                                  }},
                                         BadReply{"ChunkDigestMismatch",
                                                  [](auto& q, auto& r) {
                                                    if (q.kind == "readChunk")
                                                      r.sha256 = std::string(64, '0');
                                                  }},
                                         BadReply{"RepeatedOffset",
                                                  [](auto& q, auto& r) {
                                                    if (q.kind == "readChunk" && *q.offset > 0) r.offset = 0;
                                                  }},
                                         BadReply{"WholeDigestMismatch",
                                                  [](auto& q, auto& r) {
                                                    if (q.kind == "read") r.sha256 = std::string(64, 'a');
                                                  }}),
                         testing_support::NamedCase{});

TEST_F(ClipboardClientTest, InvalidReadReplyReleasesWithoutTransfer) {
  board = ClipboardPayload::make("text/plain", text(10));
  rewrite = [](const ClipboardRequest& request, ClipboardReply& reply) {
    if (request.kind == "read") reply.mime = "image/tiff";
    return true;
  };
  auto task = client->download();
  EXPECT_FALSE(finish(task));
  // The read reply was rejected before any transfer was taken up, so the final cancel names none.
  EXPECT_FALSE(sent.back().transferID);
}

TEST_F(ClipboardClientTest, HostSentenceIsCutTo250Characters) {
  // Every reply carries a 300-character error made of two-byte UTF-8 characters, so a cut by bytes
  // and a cut by characters give different lengths.
  rewrite = [](const ClipboardRequest&, ClipboardReply& reply) {
    std::string sentence;
    for (int i = 0; i < 300; ++i) sentence += "\xC3\xA9";  // 300 two-byte characters
    reply.error = sentence;
    return true;
  };
  auto task = client->download();
  const auto result = finish(task);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description().size(), 500u);  // 250 characters, not 250 bytes
}

TEST_F(ClipboardClientTest, ClosedClientRefusesAndIgnores) {
  // After close, new operations fail at once with revoked, and late replies are ignored.
  client->close();
  auto task = client->download();
  ASSERT_TRUE(task.isReady());
  EXPECT_EQ(finish(task).error().failure, ClipboardFailure::revoked);
  ClipboardReply stray;
  stray.id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  client->receive(*session::encodeJson(stray.toJson()));  // nothing waits for it; nothing happens
  EXPECT_FALSE(client->busy());
}

TEST_F(ClipboardClientTest, RefusedSendIsRevoked) {
  // The channel refuses the first send, and the client reports that failure as revoked.
  channelOpen = false;
  auto task = client->download();
  const auto result = finish(task);
  EXPECT_EQ(result.error().failure, ClipboardFailure::revoked);
}

}  // namespace
}  // namespace varnex::runtime
