/*
 * Tests the host file sender against a loopback channel and a fake device that runs the real file
 * receiver. Each message the sender emits is decoded and answered, and the answer is fed back
 * through receive, with every hop on a later event-loop turn. The fixture records every state the
 * sender publishes. A stepped clock replaces real timers, so reply time limits fire only when a
 * test advances it. The tests check chunk offsets, status sequences, pause and resume,
 * cancellation, reply checks, time-outs, and that the sender's staging folder ends up empty.
 */
#include "runtime/host_file_sender.h"

#include "support/stepped_clock.h"
#include "support/named_case.h"
#include "support/qt_test_loop.h"
#include "support/transfer_peer.h"
#include "transfer/file_receiver.h"

#include <qcoro/qcorotask.h>
#include <QTimer>

#include <gtest/gtest.h>

namespace varnex::runtime {
namespace {

using testing_support::fileBytes;
using testing_support::folderEntries;
using testing_support::SteppedClock;
using testing_support::patternBytes;
using testing_support::spinUntil;
using testing_support::TemporaryFolder;
using transfer::FileMessage;
using transfer::FileReply;
using transfer::FileTransferDirection;

constexpr const char* kHostFileSenderSession = "session-delivery";
constexpr const char* kHostFileSenderGrant = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// Expected status whenever the channel refuses a message or a reply does not arrive within its
// time limit.
const std::string kUnavailable = "The device file connection is unavailable. Reconnect and try again.";
// Expected status when a reply's status or offset does not fit the step it answers.
const std::string kInvalidCheckpoint = "The device returned an invalid transfer checkpoint.";

// The delivery channel as the sender sees it; whatever it sends reaches `deliver` on a later turn of the
// event loop, as a real data channel would.
struct HostFileSenderLoopbackChannel final : TextChannel {
  QObject context;  // owns the queued deliveries, so none outlives the channel
  bool open = true;
  // Reported as bufferedAmount; BufferedAmountLimit shows that 65,536 still lets a send through
  // and 65,537 makes it fail.
  std::uint64_t buffered = 0;
  // Every accepted text, in order, kept after delivery so tests can inspect the raw JSON the
  // sender produced.
  std::vector<std::string> sent;
  std::function<void(std::string)> deliver;

  bool isOpen() const override { return open; }
  std::uint64_t bufferedAmount() const override { return buffered; }
  // A closed channel refuses the text without recording it; otherwise it is recorded and delivered
  // on a later loop turn, never inside this call.
  bool sendText(std::string_view text) override {
    if (!open) return false;
    sent.emplace_back(text);
    // The view is copied into a string because the caller's storage may be gone by the time the
    // timer fires.
    QTimer::singleShot(0, &context, [this, message = std::string(text)] {
      if (deliver) deliver(message);
    });
    return true;
  }
};

// The viewer's device: our own receiver saves the file; "pause" and "resume" are confirmed at their
// offset, as a device that supports them does. Replies can be rewritten, dropped or held back.
struct FakeDevice {
  TemporaryFolder folder;
  // The receiver writes into this folder, so tests compare the saved file there byte for byte with
  // the source.
  std::unique_ptr<transfer::FileReceiver> receiver =
      *transfer::FileReceiver::open(kHostFileSenderSession, folder.path, FileTransferDirection::macToMobile, false);
  std::vector<FileMessage> received;
  std::function<void(const FileMessage&)> onMessage;
  // Given the message and the reply text; returns the text to send back, or nullopt to send nothing.
  std::function<std::optional<std::string>(const FileMessage&, std::string)> rewrite;
  // While set, replies collect in held instead of going out, so a test decides when the sender
  // sees them.
  bool holdReplies = false;
  std::vector<std::string> held;
  // Set by the fixture to forward a reply to the sender on a later event-loop turn.
  std::function<void(std::string)> reply;

  // onMessage runs before the answer is built, so a hook can act, for example by toggling pause,
  // while the sender is still waiting for this reply.
  void take(const std::string& text) {
    const auto message = *FileMessage::decode(text);
    received.push_back(message);
    if (onMessage) onMessage(message);
    std::string answer;
    // Pause and resume never reach the receiver; they are confirmed as "ready" at the offset the
    // message itself carried.
    if (message.kind == "pause" || message.kind == "resume") {
      answer = *session::encodeJson(
          FileReply{message.transferID, FileTransferDirection::macToMobile, "ready", *message.offset, {}}
              .toJson());
    } else {
      // Every other kind goes to the real receiver, and its reply is encoded back to JSON.
      answer = *session::encodeJson(receiver->consume(text).toJson());
    }
    std::optional<std::string> out = answer;
    // The rewrite hook sees both the original message and the genuine answer, so it can pass the
    // answer through, replace it, or drop it.
    if (rewrite) out = rewrite(message, answer);
    if (!out) return;
    if (holdReplies)
      held.push_back(*out);
    else
      reply(*out);
  }
  void release() {
    // std::exchange empties held before any reply goes out, so later held replies start from an
    // empty queue.
    for (auto& text : std::exchange(held, {})) reply(text);
  }
  // Returns an empty string before anything arrives, so waits on lastKind stay false until the
  // first message.
  std::string lastKind() const { return received.empty() ? "" : received.back().kind; }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& message : received) out.push_back(message.kind);
    return out;
  }
};

// Builds a reply to the message's transfer ID with a chosen status and offset. Passing nullopt as
// the direction yields a reply without one, as UnmatchedRepliesAreIgnored needs.
std::string replyText(const FileMessage& message, std::string status, std::int64_t offset,
                      std::optional<FileTransferDirection> direction = FileTransferDirection::macToMobile) {
  return *session::encodeJson(
      FileReply{message.transferID, direction, std::move(status), offset, {}}.toJson());
}

class HostFileSenderTest : public testing::Test {
 protected:
  // Closes the loop sender → channel → device.take → device.reply → sender.receive, each step
  // queued on the event loop.
  HostFileSenderTest() {
    testing_support::application();
    channel->deliver = [this](std::string text) { device.take(text); };
    device.reply = [this](std::string text) {
      // The null check lets DestroyingTheSenderMidSendEndsItQuietly reset the sender while a reply
      // is still queued.
      QTimer::singleShot(0, &context, [this, text] {
        if (sender) sender->receive(text);
      });
    };
    // Keeps every published state in order, for the status-sequence tests.
    sender->onState = [this](const HostFileTransferState& state) { states.push_back(state); };
  }

  std::filesystem::path makeFile(const std::string& name, std::size_t size) {
    const auto path = source.path / name;
    // The pattern is seeded with the size, so files of different sizes differ in content as well
    // as in length.
    const auto bytes = patternBytes(size, static_cast<std::uint32_t>(size));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Drives the event loop until the coroutine finishes; waitFor then only collects its result.
  bool runToEnd(QCoro::Task<bool>& task) {
    spinUntil([&] { return task.isReady(); });
    return QCoro::waitFor(task);
  }
  // Status strings of every recorded state, in publication order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& state : states) out.push_back(state.status);
    return out;
  }

  // Owns the queued replies. Declared first, it is destroyed after the sender and the device.
  QObject context;
  TemporaryFolder source;
  TemporaryFolder temp;
  // The same clock is given to the sender, so its reply time limits fire only through advance.
  SteppedClock timers{100};
  // Shared because the sender keeps the channel too.
  std::shared_ptr<HostFileSenderLoopbackChannel> channel = std::make_shared<HostFileSenderLoopbackChannel>();
  FakeDevice device;
  // The sender stages its snapshots under temp.path; many tests check that the folder is empty
  // afterwards.
  std::unique_ptr<HostFileSender> sender =
      std::make_unique<HostFileSender>(channel, kHostFileSenderSession, timers, temp.path);
  std::vector<HostFileTransferState> states;
};

struct HostFileSenderSizeCase {
  const char* name;
  std::size_t size;
  // The offsets the chunk messages must carry, in order.
  std::vector<std::int64_t> chunkOffsets;
  friend void PrintTo(const HostFileSenderSizeCase& c, std::ostream* os) { *os << c.name; }
};

class SenderBytes : public HostFileSenderTest, public testing::WithParamInterface<HostFileSenderSizeCase> {};

TEST_P(SenderBytes, DeviceSavesExactlyTheFileThroughOurReceiver) {
  const auto& c = GetParam();
  const auto path = makeFile("notes.bin", c.size);
  auto task = sender->send(path, kHostFileSenderGrant, false);
  EXPECT_TRUE(runToEnd(task));
  EXPECT_EQ(fileBytes(device.folder.path / "notes.bin"), fileBytes(path));
  std::vector<std::int64_t> offsets;
  for (const auto& message : device.received) {
    EXPECT_EQ(message.sessionID, kHostFileSenderSession);
    EXPECT_EQ(message.direction, FileTransferDirection::macToMobile);
    if (message.kind == "chunk") offsets.push_back(*message.offset);
  }
  EXPECT_EQ(offsets, c.chunkOffsets);
  EXPECT_EQ(device.received.front().kind, "begin");
  EXPECT_EQ(device.received.front().grantID, kHostFileSenderGrant);
  // The transfer ID must already be upper-case ASCII.
  EXPECT_EQ(device.received.front().transferID, session::asciiUppercased(device.received.front().transferID));
  EXPECT_EQ(device.received.back().kind, "commit");
  // No JSON the sender produced may escape a forward slash.
  for (const auto& text : channel->sent) EXPECT_EQ(text.find("\\/"), std::string::npos);
  EXPECT_EQ(sender->state(),
            (HostFileTransferState{false, "notes.bin", c.size, c.size,
                                   "notes.bin · Verified and saved on your device", false, false}));
  EXPECT_EQ(folderEntries(temp.path), std::set<std::string>{});  // snapshot discarded
}

// Chunks are 9,216 bytes. For 9,217 bytes the second chunk at 9,216 holds one byte, and for 20,000
// bytes the third at 18,432 holds 1,568. An empty file sends no chunk at all, only begin and
// commit.
INSTANTIATE_TEST_SUITE_P(Table, SenderBytes,
                         testing::Values(HostFileSenderSizeCase{"Empty", 0, {}}, HostFileSenderSizeCase{"OneFullChunk", 9216, {0}},
                                         HostFileSenderSizeCase{"OneByteMore", 9217, {0, 9216}},
                                         HostFileSenderSizeCase{"ThreeChunks", 20'000, {0, 9216, 18'432}}),
                         testing_support::NamedCase{});

TEST_F(HostFileSenderTest, StatusesOfOneSendAndProgressOncePerPercent) {
  // With 1,000,000 bytes, one chunk is 0.92 %, so about 109 chunks publish exactly 100 percentage
  // statuses, from 1 % to 100 %.
  const auto path = makeFile("big.bin", 1'000'000);
  auto task = sender->send(path, kHostFileSenderGrant, false);
  EXPECT_TRUE(runToEnd(task));
  ASSERT_GE(states.size(), 5u);
  EXPECT_EQ(states[0], (HostFileTransferState{true, "big.bin", 0, 0, "Preparing an original-file snapshot…",
                                              false, false}));
  EXPECT_EQ(states[1],
            (HostFileTransferState{true, "big.bin", 0, 1'000'000, "Preparing big.bin…", false, false}));
  EXPECT_EQ(states[2].status, "Preparing big.bin…");  // "begin" accepted: only canPause (false here) set
  // The first chunk is 0.92 %: no state; the second (1.84 %) publishes 1 %.
  EXPECT_EQ(states[3],
            (HostFileTransferState{true, "big.bin", 18'432, 1'000'000, "big.bin · 1%", false, false}));
  const auto all = statuses();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& s) { return s.ends_with("%"); }), 100);
  // The saved status is published twice, the second time with busy cleared, so "Verifying" sits
  // third from the end.
  EXPECT_EQ(all[all.size() - 3], "Verifying big.bin…");
  EXPECT_EQ(all[all.size() - 2], "big.bin · Verified and saved on your device");
  EXPECT_FALSE(states.back().busy);
}

TEST_F(HostFileSenderTest, EmptyFileNeverShowsAPercentage) {
  // With no chunks there is no percentage: after begin is accepted the sender goes straight to
  // verifying, and the saved status again appears twice.
  auto task = sender->send(makeFile("empty", 0), kHostFileSenderGrant, false);
  EXPECT_TRUE(runToEnd(task));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Preparing an original-file snapshot…", "Preparing empty…",
                                                  "Preparing empty…", "Verifying empty…",
                                                  "empty · Verified and saved on your device",
                                                  "empty · Verified and saved on your device"}));
}

TEST_F(HostFileSenderTest, PauseAndResumeAtACheckpoint) {
  const auto path = makeFile("movie.bin", 50'000);
  // The toggle happens while the sender waits for the reply to the chunk at 9,216, so that chunk
  // completes and pause is sent at its end offset, 18,432.
  device.onMessage = [this](const FileMessage& message) {
    if (message.kind == "chunk" && *message.offset == 9216) sender->togglePause();
  };
  auto task = sender->send(path, kHostFileSenderGrant, true);
  spinUntil([&] { return sender->state().status == "Paused · movie.bin"; });
  EXPECT_EQ(device.kinds(), (std::vector<std::string>{"begin", "chunk", "chunk", "pause"}));
  EXPECT_EQ(device.received.back().offset, 18'432);
  EXPECT_TRUE(sender->state().paused);
  // Resuming from the paused state publishes "Resuming…" at once, and the resume message carries
  // the pause offset again.
  sender->togglePause();
  EXPECT_EQ(sender->state().status, "Resuming…");
  EXPECT_TRUE(runToEnd(task));
  EXPECT_EQ(device.received[4].kind, "resume");
  EXPECT_EQ(device.received[4].offset, 18'432);
  EXPECT_EQ(fileBytes(device.folder.path / "movie.bin"), fileBytes(path));
  const auto all = statuses();
  EXPECT_NE(std::find(all.begin(), all.end(), "Pausing after the current chunk…"), all.end());
}

TEST_F(HostFileSenderTest, ResumeBeforeThePauseReplySkipsThePausedState) {
  // Pausing during the first chunk puts the pause at 9,216. Its reply is then held, so the second
  // toggle lands before the sender has seen the pause confirmed.
  device.onMessage = [this](const FileMessage& message) {
    if (message.kind == "chunk" && *message.offset == 0) sender->togglePause();
    if (message.kind == "pause") device.holdReplies = true;
  };
  auto task = sender->send(makeFile("a.bin", 20'000), kHostFileSenderGrant, true);
  spinUntil([&] { return !device.held.empty(); });
  // Cleared before the second toggle, so the resume reply is not held back as well.
  device.holdReplies = false;
  sender->togglePause();
  device.release();
  EXPECT_TRUE(runToEnd(task));
  EXPECT_EQ(device.kinds(),
            (std::vector<std::string>{"begin", "chunk", "pause", "resume", "chunk", "chunk", "commit"}));
  EXPECT_EQ(device.received[2].offset, 9216);
  EXPECT_EQ(device.received[3].offset, 9216);
  // Resume is sent at the same 9,216, and no "Paused" status is ever published.
  for (const auto& status : statuses()) EXPECT_FALSE(status.starts_with("Paused"));
}

TEST_F(HostFileSenderTest, PauseDuringTheLastChunkPausesAtTheEnd) {
  // For a 10,000-byte file the chunk at 9,216 is the last one, so pause is sent at the end offset,
  // 10,000. The hook resumes on a later turn, and resume is followed directly by commit.
  device.onMessage = [this](const FileMessage& message) {
    if (message.kind == "chunk" && *message.offset == 9216) sender->togglePause();
    if (message.kind == "pause") QTimer::singleShot(0, &context, [this] { sender->togglePause(); });
  };
  auto task = sender->send(makeFile("b.bin", 10'000), kHostFileSenderGrant, true);
  EXPECT_TRUE(runToEnd(task));
  EXPECT_EQ(device.kinds(),
            (std::vector<std::string>{"begin", "chunk", "chunk", "pause", "resume", "commit"}));
  EXPECT_EQ(device.received[3].offset, 10'000);
}

// The third argument of send is false here, so every toggle is ignored and all three chunks and
// the commit go out unbroken.
TEST_F(HostFileSenderTest, TogglePauseDoesNothingWithoutSupport) {
  device.onMessage = [this](const FileMessage& message) {
    if (message.kind == "chunk") sender->togglePause();
  };
  auto task = sender->send(makeFile("c.bin", 20'000), kHostFileSenderGrant, false);
  EXPECT_TRUE(runToEnd(task));
  EXPECT_EQ(device.kinds(), (std::vector<std::string>{"begin", "chunk", "chunk", "chunk", "commit"}));
}

TEST_F(HostFileSenderTest, CancelWhilePausedSendsCancel) {
  // The toggle on the first chunk pauses the send; cancel then goes out while paused, and the
  // device discards what it has staged.
  device.onMessage = [this](const FileMessage& message) {
    if (message.kind == "chunk") sender->togglePause();
  };
  auto task = sender->send(makeFile("d.bin", 20'000), kHostFileSenderGrant, true);
  spinUntil([&] { return sender->state().status.starts_with("Paused"); });
  sender->cancel();
  EXPECT_FALSE(runToEnd(task));
  EXPECT_EQ(device.kinds().back(), "cancel");
  EXPECT_EQ(sender->state().status, "Transfer cancelled.");
  EXPECT_FALSE(sender->state().busy);
  EXPECT_EQ(folderEntries(device.folder.path),
            std::set<std::string>{});  // the device dropped its staged file
}

TEST_F(HostFileSenderTest, ReplyTimeOutsAre15And120Seconds) {
  // Dropping the commit reply shows its limit is 120 seconds: 119.9 is not enough, and another 0.1
  // ends the send.
  device.rewrite = [](const FileMessage& message, std::string reply) -> std::optional<std::string> {
    if (message.kind == "commit") return std::nullopt;
    return reply;
  };
  auto task = sender->send(makeFile("e.bin", 100), kHostFileSenderGrant, false);
  spinUntil([&] { return device.lastKind() == "commit"; });
  timers.advance(119.9);
  EXPECT_FALSE(task.isReady());
  timers.advance(0.1);
  EXPECT_FALSE(runToEnd(task));
  EXPECT_EQ(sender->state().status, kUnavailable);
  EXPECT_EQ(device.kinds().back(), "cancel");  // the failure came after "begin" was accepted

  // The same sender is reused after the failure; a dropped chunk reply ends the send after 15
  // seconds.
  device.rewrite = [](const FileMessage& message, std::string reply) -> std::optional<std::string> {
    if (message.kind == "chunk") return std::nullopt;
    return reply;
  };
  auto second = sender->send(makeFile("f.bin", 100), kHostFileSenderGrant, false);
  spinUntil([&] { return device.lastKind() == "chunk"; });
  timers.advance(14.9);
  EXPECT_FALSE(second.isReady());
  timers.advance(0.1);
  EXPECT_FALSE(runToEnd(second));
  EXPECT_EQ(sender->state().status, kUnavailable);
}

TEST_F(HostFileSenderTest, UnmatchedRepliesAreIgnored) {
  // The chunk's real reply is dropped; the six replies sent below each differ in one way: another
  // transfer ID, no direction, the opposite direction, a "paused" status, a 4,097-character pad
  // field, or text that does not parse. None ends the wait, so only the 15-second limit fails the
  // send.
  device.rewrite = [](const FileMessage& message, std::string reply) -> std::optional<std::string> {
    if (message.kind != "chunk") return reply;
    // Every one of these is dropped; then the real reply never comes.
    return std::nullopt;
  };
  auto task = sender->send(makeFile("g.bin", 100), kHostFileSenderGrant, false);
  spinUntil([&] { return device.lastKind() == "chunk"; });
  const auto& chunk = device.received.back();
  auto otherID = chunk;
  otherID.transferID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  auto oversized = *session::parseJson(replyText(chunk, "ready", 100));
  oversized["pad"] = std::string(4097, 'x');
  for (const auto& text :
       {replyText(otherID, "ready", 100), replyText(chunk, "ready", 100, std::nullopt),
        replyText(chunk, "ready", 100, FileTransferDirection::mobileToMac), replyText(chunk, "paused", 100),
        *session::encodeJson(oversized), std::string("{nope")})
    sender->receive(text);
  EXPECT_FALSE(task.isReady());
  timers.advance(15);
  EXPECT_FALSE(runToEnd(task));
  EXPECT_EQ(sender->state().status, kUnavailable);
}

// One malformed reply, naming the step it replaces, the status it must produce and whether cancel
// is the last message sent.
struct ReplyCase {
  const char* name;
  std::string kind;  // the step whose reply is rewritten
  std::function<std::string(const FileMessage&)> reply;
  std::string status;
  bool cancelSent;
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<ReplyCase> replyCases() {
  const auto error = [](std::optional<std::string> text) {
    return [text](const FileMessage& m) {
      return *session::encodeJson(
          FileReply{m.transferID, FileTransferDirection::macToMobile, "error", 0, text}.toJson());
    };
  };
  // A failed begin sends no cancel, while failures after begin do. ChunkWrongOffset echoes the
  // chunk's start offset, where the device would confirm its end. A "ready" reply to commit is
  // treated as an invalid checkpoint.
  return {
      {"BeginAtOffset5", "begin", [](const FileMessage& m) { return replyText(m, "ready", 5); },
       kInvalidCheckpoint, false},
      {"BeginRejected", "begin", error(std::nullopt), "The device rejected this transfer.", false},
      {"BeginRejectedWithText", "begin", error("Storage is full on this iPhone."),
       "Storage is full on this iPhone.", false},
      {"ChunkWrongOffset", "chunk", [](const FileMessage& m) { return replyText(m, "ready", *m.offset); },
       kInvalidCheckpoint, true},
      {"ChunkCancelled", "chunk", [](const FileMessage& m) { return replyText(m, "cancelled", 0); },
       kInvalidCheckpoint, true},
      {"CommitReady", "commit", [](const FileMessage& m) { return replyText(m, "ready", 100); },
       kInvalidCheckpoint, true},
  };
}

class SenderReplies : public HostFileSenderTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(SenderReplies, WrongRepliesEndTheSend) {
  const auto& c = GetParam();
  // Captures the case by reference; GetParam's object lives for the whole test.
  device.rewrite = [&](const FileMessage& message, std::string reply) -> std::optional<std::string> {
    return message.kind == c.kind ? c.reply(message) : reply;
  };
  auto task = sender->send(makeFile("h.bin", 100), kHostFileSenderGrant, false);
  EXPECT_FALSE(runToEnd(task));
  EXPECT_EQ(sender->state().status, c.status);
  EXPECT_EQ(device.kinds().back() == "cancel", c.cancelSent);
  EXPECT_FALSE(sender->state().busy);
}

INSTANTIATE_TEST_SUITE_P(Table, SenderReplies, testing::ValuesIn(replyCases()), testing_support::NamedCase{});

TEST_F(HostFileSenderTest, DeviceConflictSentenceReachesTheStatus) {
  { std::ofstream(device.folder.path / "report.pdf") << "already there"; }
  auto task = sender->send(makeFile("report.pdf", 100), kHostFileSenderGrant, false);
  EXPECT_FALSE(runToEnd(task));
  EXPECT_EQ(sender->state().status, "A file with this name already exists. Choose another name.");
  EXPECT_EQ(device.kinds(), std::vector<std::string>{"begin"});
}

TEST_F(HostFileSenderTest, BufferedAmountLimit) {
  // 65,536 buffered bytes still allow the send; one byte more fails it with the unavailable
  // status.
  channel->buffered = 65'536;
  auto task = sender->send(makeFile("i.bin", 100), kHostFileSenderGrant, false);
  EXPECT_TRUE(runToEnd(task));
  channel->buffered = 65'537;
  auto refused = sender->send(makeFile("j.bin", 100), kHostFileSenderGrant, false);
  EXPECT_FALSE(runToEnd(refused));
  EXPECT_EQ(sender->state().status, kUnavailable);
}

TEST_F(HostFileSenderTest, SecondSendWhileRunningChangesNothing) {
  // Held replies keep the first send waiting on its begin reply while the second call is made.
  device.holdReplies = true;
  auto first = sender->send(makeFile("k.bin", 100), kHostFileSenderGrant, false);
  spinUntil([&] { return !device.held.empty(); });
  const auto before = states.size();
  const auto state = sender->state();
  auto second = sender->send(makeFile("l.bin", 100), kHostFileSenderGrant, false);
  // A send while another runs finishes at once with false, publishing nothing and leaving the
  // state as it was.
  EXPECT_TRUE(second.isReady());
  EXPECT_FALSE(QCoro::waitFor(second));
  EXPECT_EQ(states.size(), before);
  EXPECT_EQ(sender->state(), state);
  device.holdReplies = false;
  device.release();
  EXPECT_TRUE(runToEnd(first));
}

TEST_F(HostFileSenderTest, CloseDuringAChunkRequestFailsAtOnce) {
  device.rewrite = [](const FileMessage& message, std::string reply) -> std::optional<std::string> {
    return message.kind == "chunk" ? std::nullopt : std::optional(reply);
  };
  auto task = sender->send(makeFile("m.bin", 100), kHostFileSenderGrant, false);
  spinUntil([&] { return device.lastKind() == "chunk"; });
  // With the channel closed, close fails the pending chunk wait at once, without advancing the
  // clock, and leaves no timer waiting.
  channel->open = false;
  sender->close();
  EXPECT_TRUE(task.isReady());
  EXPECT_FALSE(QCoro::waitFor(task));
  EXPECT_EQ(sender->state().status, "Transfer cancelled.");
  EXPECT_FALSE(sender->state().busy);
  EXPECT_EQ(timers.waiting(), 0u);
}

TEST_F(HostFileSenderTest, HiddenNameIsRefusedBeforeAnythingIsSent) {
  // A name starting with a dot is refused while the file is being staged: nothing is sent and the
  // staging folder stays empty.
  auto task = sender->send(makeFile(".env", 100), kHostFileSenderGrant, false);
  EXPECT_FALSE(runToEnd(task));
  EXPECT_EQ(sender->state().status,
            "Varnex could not read or stage this file. Check access and free storage.");
  EXPECT_TRUE(channel->sent.empty());
  EXPECT_EQ(folderEntries(temp.path), std::set<std::string>{});
}

TEST_F(HostFileSenderTest, CancelDuringTheSnapshotSendsNothing) {
  // Cancel comes straight after send returns, while a 3,000,000-byte snapshot is still being
  // prepared, so "Cancelling…" shows at once and no message is sent.
  auto task = sender->send(makeFile("n.bin", 3'000'000), kHostFileSenderGrant, false);
  sender->cancel();
  EXPECT_EQ(sender->state().status, "Cancelling…");
  EXPECT_FALSE(runToEnd(task));
  EXPECT_EQ(sender->state().status, "Transfer cancelled.");
  EXPECT_TRUE(channel->sent.empty());
  EXPECT_EQ(folderEntries(temp.path), std::set<std::string>{});
}

TEST_F(HostFileSenderTest, SurroundingTaskCancellationStopsTheChunkLoop) {
  std::stop_source stop;
  // Stopping the outside token during the first chunk lets that chunk's reply arrive; the loop
  // then sends cancel in place of the next chunk.
  device.onMessage = [&](const FileMessage& message) {
    if (message.kind == "chunk") stop.request_stop();
  };
  auto task = sender->send(makeFile("o.bin", 20'000), kHostFileSenderGrant, false, stop.get_token());
  EXPECT_FALSE(runToEnd(task));
  EXPECT_EQ(device.kinds(), (std::vector<std::string>{"begin", "chunk", "cancel"}));
  EXPECT_EQ(sender->state().status, "Transfer cancelled.");
}

TEST_F(HostFileSenderTest, FolderIsAnnouncedAsZip) {
  // A folder is sent as a zip archive named after the folder with ".zip" added.
  std::filesystem::create_directory(source.path / "Album");
  makeFile("Album/one.jpg", 5000);
  auto task = sender->send(source.path / "Album", kHostFileSenderGrant, false);
  EXPECT_TRUE(runToEnd(task));
  EXPECT_EQ(device.received.front().manifest->name, "Album.zip");
  EXPECT_TRUE(std::filesystem::exists(device.folder.path / "Album.zip"));
}

TEST_F(HostFileSenderTest, PaceIsAwaitedBeforeEachChunk) {
  // Counts the calls to pace: 20,000 bytes make three chunks, so three awaits.
  int paced = 0;
  sender->pace = [&]() -> QCoro::Task<> {
    ++paced;
    co_return;
  };
  auto task = sender->send(makeFile("p.bin", 20'000), kHostFileSenderGrant, false);
  EXPECT_TRUE(runToEnd(task));
  EXPECT_EQ(paced, 3);
}

// Stop-and-wait at the device's pace: each chunk leaves inside the call that hands the sender the reply to
// the one before, with no turn of the event loop and no timer in between; the only timer waiting is the
// reply's own time limit.
TEST_F(HostFileSenderTest, NextChunkLeavesWithinTheReplyToTheLast) {
  // 4 × 9,216 + 100 = 36,964 bytes, which is five chunks, the last one 100 bytes long.
  const auto path = makeFile("steady.bin", 4 * HostFileSender::chunkSize + 100);
  device.holdReplies = true;
  auto task = sender->send(path, kHostFileSenderGrant, false);
  std::vector<std::int64_t> offsets;
  while (!task.isReady()) {
    ASSERT_TRUE(spinUntil([&] { return !device.held.empty() || task.isReady(); }));
    if (task.isReady()) break;
    // Exactly one reply in hand and one timer, its time limit, shows a single message in flight.
    ASSERT_EQ(device.held.size(), 1u);
    ASSERT_EQ(timers.waiting(), 1u);
    const std::string reply = std::exchange(device.held, {}).front();
    const std::size_t sentBefore = channel->sent.size();
    // Receiving the reply must send the next message inside this call, before control returns to
    // the loop.
    sender->receive(reply);
    if (device.lastKind() == "commit") break;  // "complete": nothing more to send
    ASSERT_EQ(channel->sent.size(), sentBefore + 1) << "after the reply to " << device.lastKind();
    const auto next = *FileMessage::decode(channel->sent.back());
    if (next.kind == "chunk") offsets.push_back(*next.offset);
  }
  EXPECT_TRUE(runToEnd(task));
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 9216, 18'432, 27'648, 36'864}));
  EXPECT_EQ(device.kinds(),
            (std::vector<std::string>{"begin", "chunk", "chunk", "chunk", "chunk", "chunk", "commit"}));
  EXPECT_EQ(fileBytes(device.folder.path / "steady.bin"), fileBytes(path));
  EXPECT_EQ(timers.waiting(), 0u);
}

TEST_F(HostFileSenderTest, DestroyingTheSenderMidSendEndsItQuietly) {
  // Held replies keep the send waiting on begin when the sender is destroyed.
  device.holdReplies = true;
  auto task = sender->send(makeFile("q.bin", 20'000), kHostFileSenderGrant, false);
  spinUntil([&] { return !device.held.empty(); });
  sender.reset();
  // Destroying the sender finishes its task with false at once, removes staged data and leaves no
  // timer behind.
  EXPECT_TRUE(task.isReady());
  EXPECT_FALSE(QCoro::waitFor(task));
  EXPECT_EQ(folderEntries(temp.path), std::set<std::string>{});
  EXPECT_EQ(timers.waiting(), 0u);
}

}  // namespace
}  // namespace varnex::runtime
