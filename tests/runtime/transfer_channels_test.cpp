// The files and clipboard channels through a whole session on the fake peer connection: what the viewer
// may get wrong, and that nothing already saved or copied is lost by it.
#include "runtime/transfer_channel_handlers.h"

#include "peer_session_harness.h"
#include "runtime/fake/recording_session_observer.h"
#include "platform/fake/fake_pasteboard.h"
#include "support/event_loop.h"
#include "support/named_case.h"
#include "support/transfer_peer.h"

#include <gtest/gtest.h>

namespace varnex::runtime {
namespace {

using rtc::DataBuffer;
using session::ClipboardPayload;
using session::ClipboardReply;
using session::ClipboardRequest;
using test_support::fake;
using test_support::Harness;
using testing_support::DevicePeer;
using testing_support::fileBytes;
using testing_support::folderEntries;
using testing_support::patternBytes;
using testing_support::TemporaryFolder;
using testing_support::waitUntil;
using transfer::FileReply;

// The exact error text expected in the reply to each refused file message.
const std::string kNotSaved =
    "The transfer could not be verified or saved. No destination file was replaced.";

class TransferChannels : public testing::Test {
 protected:
  // Both channels are enabled here, before any offer, because enabling after the offer is refused
  // (see OpenOnlyBeforeTheOffer).
  TransferChannels() {
    testing_support::application();
    auto environment = harness.environment();
    environment.channelHandlers = handlers;
    environment.sink = harness.sink;
    session = PeerSession::create(PeerSession::Parameters{}, std::move(environment));
    session->setObserver(observer);
    EXPECT_TRUE(handlers->enableFileReceiving(*session, folder.path).has_value());
    EXPECT_TRUE(handlers->enableClipboard(*session, pasteboard).has_value());
    peer.sessionID = session->id();
    peer.content = patternBytes(2 * 9216 + 5, 3);
    // The pasteboard starts with "mine", so a failed clipboard transfer can be checked not to have
    // replaced it.
    pasteboard.copy(*ClipboardPayload::make("text/plain", {'m', 'i', 'n', 'e'}));
  }

  void connect() {
    harness.connect(*session);
    // The fake channels start closed; opening both lets the handlers answer messages.
    fake(session->fileChannel()).simulateState(rtc::DataChannelState::open);
    fake(session->clipboardChannel()).simulateState(rtc::DataChannelState::open);
  }

  rtc::FakeDataChannel& files() { return fake(session->fileChannel()); }
  rtc::FakeDataChannel& clipboard() { return fake(session->clipboardChannel()); }

  // Sends one file message and waits for its reply.
  std::optional<FileReply> send(const std::string& message) {
    // Counts the replies sent before the message; a new one is the reply to this message.
    const std::size_t before = files().sent.size();
    files().simulateMessage(DataBuffer::text(message));
    // Waits for either a reply or the session closing; a timeout gives nullopt.
    if (!waitUntil([&] { return files().sent.size() > before || session->closed(); })) return std::nullopt;
    // Closed without replying also gives nullopt.
    if (files().sent.size() == before) return std::nullopt;
    return FileReply::decode(files().sent.back().textView());
  }
  // Sends a whole file, one message after the other's reply.
  bool sendWhole(const DevicePeer& device) {
    // Each message is sent only after the previous one has been answered "ready"; the commit must
    // answer "complete".
    if (send(device.begin())->status != "ready") return false;
    for (const auto& chunk : device.chunks())
      if (send(chunk)->status != "ready") return false;
    return send(device.plain("commit"))->status == "complete";
  }
  // Same pattern as `send`, on the clipboard channel.
  std::optional<ClipboardReply> ask(const ClipboardRequest& request) {
    const std::size_t before = clipboard().sent.size();
    clipboard().simulateMessage(DataBuffer::text(*session::encodeJson(request.toJson())));
    if (!waitUntil([&] { return clipboard().sent.size() > before || session->closed(); }))
      return std::nullopt;
    if (clipboard().sent.size() == before) return std::nullopt;
    return ClipboardReply::decode(clipboard().sent.back().textView());
  }

  Harness harness;
  // Shared because the session's environment holds the same handlers the tests call.
  std::shared_ptr<TransferChannelHandlers> handlers = std::make_shared<TransferChannelHandlers>();
  platform::FakePasteboard pasteboard;
  TemporaryFolder folder;
  DevicePeer peer;
  std::shared_ptr<PeerSession> session;
  std::shared_ptr<RecordingSessionObserver> observer = std::make_shared<RecordingSessionObserver>();
  // Bound to the observer's vector, which `observer` keeps alive; it is declared after `observer`
  // so it is initialised from it.
  std::vector<std::string>& statuses = observer->statuses;
};

TEST_F(TransferChannels, OpenOnlyBeforeTheOffer) {
  // The constructor already enabled the clipboard; a second call is refused.
  EXPECT_FALSE(handlers->enableClipboard(*session, pasteboard).has_value());  // a second time
  ASSERT_TRUE(harness.offer(*session).has_value());
  // Fresh handlers cannot enable either channel once the offer exists.
  TransferChannelHandlers later;
  EXPECT_FALSE(later.enableFileReceiving(*session, folder.path).has_value());
  EXPECT_FALSE(later.enableClipboard(*session, pasteboard).has_value());
}

TEST_F(TransferChannels, AFolderThatCannotBeOpenedOpensNoChannel) {
  Harness other;
  auto fresh = other.make();
  TransferChannelHandlers refused;
  // A missing subfolder is refused and no file channel is created.
  EXPECT_FALSE(refused.enableFileReceiving(*fresh, folder.path / "missing").has_value());
  EXPECT_EQ(fresh->fileChannel(), nullptr);
}

TEST_F(TransferChannels, AFileBeforeApprovalEndsTheSession) {
  ASSERT_TRUE(harness.offer(*session).has_value());
  // The channel is never opened by `connect`, yet a begin message arrives: the session ends with
  // the queue status and writes nothing.
  files().simulateMessage(DataBuffer::text(peer.begin()));
  ASSERT_TRUE(waitUntil([&] { return session->closed(); }));
  EXPECT_EQ(statuses.back(), "File channel exceeded its allowed queue.");
  EXPECT_TRUE(folderEntries(folder.path).empty());
}

TEST_F(TransferChannels, ASavedFileIsReportedAndMisplacedMessagesLoseNothing) {
  connect();
  ASSERT_TRUE(sendWhole(peer));
  EXPECT_EQ(statuses.back(), "File verified and saved. Screen sharing remains active.");

  DevicePeer second = peer;
  second.name = "second.bin";
  second.transferID = session::asciiUppercased(session::makeLowercaseUUID());
  // The second transfer is left open, so the next two messages collide with it.
  ASSERT_EQ(send(second.begin())->status, "ready");

  struct Case {
    const char* name;
    std::string message;
  };
  DevicePeer third = second;
  third.name = "third.bin";
  third.transferID = session::asciiUppercased(session::makeLowercaseUUID());
  // Both are refused with `kNotSaved` without ending the session, and neither the first saved file
  // nor a "third.bin" is affected.
  const std::vector<Case> cases{{"a second transfer at once", third.begin()},
                                {"a chunk for another transfer", third.chunk(0, 100)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = send(c.message);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, "error");
    EXPECT_EQ(reply->error, kNotSaved);
    EXPECT_FALSE(session->closed());
  }
  EXPECT_EQ(fileBytes(folder.path / peer.name), peer.content);
  EXPECT_FALSE(std::filesystem::exists(folder.path / "third.bin"));
}

TEST_F(TransferChannels, TwoFileMessagesWithoutWaitingEndTheSessionAndKeepWhatWasSaved) {
  connect();
  ASSERT_TRUE(sendWhole(peer));
  DevicePeer second = peer;
  second.name = "second.bin";
  second.transferID = session::asciiUppercased(session::makeLowercaseUUID());
  ASSERT_EQ(send(second.begin())->status, "ready");
  const auto chunks = second.chunks();
  // The second chunk is sent before the first is answered; this breaks the one-at-a-time pacing
  // that `sendWhole` keeps.
  files().simulateMessage(DataBuffer::text(chunks[0]));
  files().simulateMessage(DataBuffer::text(chunks[1]));
  ASSERT_TRUE(waitUntil([&] { return session->closed(); }));
  EXPECT_EQ(statuses.back(), "File channel exceeded its allowed queue.");
  // The closed session's receiver drops the staged second file in its own turn.
  ASSERT_TRUE(waitUntil([&] { return folderEntries(folder.path).size() == 1; }));
  EXPECT_EQ(fileBytes(folder.path / peer.name), peer.content);
}

TEST_F(TransferChannels, AnOversizedClipboardChunkFailsOnlyItsTransfer) {
  connect();
  // One byte over the chunk size: the begin, which only declares the total size, is accepted, but
  // the single chunk is refused as invalid.
  const std::vector<std::uint8_t> content(ClipboardPayload::chunkSize + 1, 'z');
  const auto begun = ask(ClipboardRequest::make(session->id(), "begin", {}, "text/plain",
                                                static_cast<std::int64_t>(content.size()),
                                                ClipboardPayload::digest(content)));
  ASSERT_TRUE(begun.has_value());
  ASSERT_FALSE(begun->error);
  const auto chunk = ask(ClipboardRequest::make(session->id(), "writeChunk", begun->transferID, {}, {},
                                                ClipboardPayload::digest(content), 0, content));
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->error, std::string(sentence(session::ClipboardFailure::invalid)));
  EXPECT_FALSE(session->closed());
  // The failed transfer leaves the pasteboard as it was, and a later read still succeeds.
  EXPECT_EQ(pasteboard.content->data(), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
  const auto read = ask(ClipboardRequest::make(session->id(), "read"));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->error);
}

}  // namespace
}  // namespace varnex::runtime
