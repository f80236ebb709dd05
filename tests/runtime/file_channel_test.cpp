/*
 * Tests FileChannel, which passes incoming file-transfer messages to a shared FileReceiver and
 * sends the receiver's reply back over a recording text channel. The fixture connects the
 * channel's conditions, closeSession and onStatus hooks to fields it records, and a DevicePeer
 * builds the begin, chunk and commit messages. exchange feeds one message, then spins the event
 * loop until the channel is no longer busy, so each test sees exactly one new reply or none. The
 * cases cover a full transfer, a second message sent before the first is answered, refusal under
 * blocking conditions, a close in mid-transfer and a reply that outlives the channel.
 */
#include "runtime/file_channel.h"

#include "channel_fakes.h"
#include "support/named_case.h"
#include "support/qt_test_loop.h"
#include "support/transfer_peer.h"

#include <gtest/gtest.h>

namespace varnex::runtime {
namespace {

using testing_support::DevicePeer;
using testing_support::fileBytes;
using testing_support::folderEntries;
using testing_support::patternBytes;
using testing_support::RecordingTextChannel;
using testing_support::spinUntil;
using testing_support::TemporaryFolder;
using transfer::FileReply;

class FileChannelTest : public testing::Test {
 protected:
  FileChannelTest() {
    // The Qt application must exist before the receiver and channel are built, because spinUntil
    // and the channel's posted replies run on its event loop.
    testing_support::application();
    // The receiver stages and publishes files in the temporary folder for the peer's session, in
    // the mobile-to-Mac direction.
    auto opened = transfer::FileReceiver::open(peer.sessionID, folder.path,
                                               transfer::FileTransferDirection::mobileToMac, false);
    // The receiver is moved into a shared_ptr because the channel and its pool jobs hold it too;
    // the last test counts its owners to see when the job lets go.
    receiver = std::shared_ptr<transfer::FileReceiver>(std::move(*opened));
    files = std::make_unique<FileChannel>(receiver, sent);
    // Conditions are read through this lambda on every check, so a test can change the fixture's
    // conditions after construction, as the refusal cases do.
    files->conditions = [this] { return conditions; };
    files->closeSession = [this](std::string_view reason) {
      closes.emplace_back(reason);
      // Marking the session closed here means every check after the channel ends the session sees
      // it as closed.
      conditions.closed = true;
    };
    files->onStatus = [this](std::string_view text) { statuses.emplace_back(text); };
    // 3 * 9216 + 100 = 27,748 bytes, a length that is not a multiple of 9,216, generated from
    // pattern seed 7.
    peer.content = patternBytes(3 * 9216 + 100, 7);
  }

  // Hands one message over and waits for its reply, as a viewer does.
  std::optional<FileReply> exchange(const std::string& message) {
    // Counting the replies already sent lets the check below ask for exactly one new reply from
    // this message.
    const std::size_t before = sent->sent.size();
    files->handleMessage(message);
    // spinUntil fails if busy never clears, and nullopt then stands for a timeout.
    if (!spinUntil([&] { return !files->busy(); })) return std::nullopt;
    // A missing reply, or more than one, gives nullopt so that an older reply is never decoded by
    // mistake.
    if (sent->sent.size() != before + 1) return std::nullopt;
    return FileReply::decode(sent->sent.back());
  }

  TemporaryFolder folder;
  DevicePeer peer;
  std::shared_ptr<transfer::FileReceiver> receiver;
  std::shared_ptr<RecordingTextChannel> sent = std::make_shared<RecordingTextChannel>();
  // These defaults allow a transfer: the session is open, approved and holds input authority.
  TransferConditions conditions{.closed = false, .approved = true, .authority = true};
  std::unique_ptr<FileChannel> files;
  std::vector<std::string> closes;
  std::vector<std::string> statuses;
};

TEST_F(FileChannelTest, AFileSentOneMessageAtATimeIsSavedAndReported) {
  auto reply = exchange(peer.begin());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, "ready");
  for (const auto& chunk : peer.chunks()) {
    reply = exchange(chunk);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, "ready");
    // Chunks report no status; only the commit adds one, checked below.
    EXPECT_TRUE(statuses.empty());
  }
  reply = exchange(peer.plain("commit"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, "complete");
  EXPECT_EQ(fileBytes(folder.path / peer.name), peer.content);
  EXPECT_EQ(statuses, std::vector<std::string>{std::string(transfer_status::kFileSaved)});
  EXPECT_TRUE(closes.empty());
}

// A second message while the first is with the receiver ends the session; the file published before
// stays, the one under way leaves nothing behind, and the late reply is not sent.
TEST_F(FileChannelTest, ASecondMessageBeforeTheReplyEndsTheSessionAndLosesNothingPublished) {
  ASSERT_TRUE(exchange(peer.begin()).has_value());
  for (const auto& chunk : peer.chunks()) ASSERT_TRUE(exchange(chunk).has_value());
  ASSERT_EQ(exchange(peer.plain("commit"))->status, "complete");

  // The copy keeps the same content but gets a fresh uppercased transfer ID and another name, so
  // the second transfer cannot collide with the file already published.
  DevicePeer second = peer;
  second.transferID = session::asciiUppercased(session::makeLowercaseUUID());
  second.name = "second.bin";
  ASSERT_EQ(exchange(second.begin())->status, "ready");
  const std::size_t repliesBefore = sent->sent.size();
  const auto chunks = second.chunks();
  // Both chunks go in without waiting, so the second arrives while the first is still with the
  // receiver.
  files->handleMessage(chunks[0]);
  files->handleMessage(chunks[1]);
  EXPECT_EQ(closes, std::vector<std::string>{std::string(transfer_status::kFileQueueExceeded)});
  // The closeSession hook only records the reason, so the test closes the channel itself to revoke
  // the receiver.
  files->close();
  ASSERT_TRUE(spinUntil([&] { return !files->busy(); }));
  EXPECT_EQ(sent->sent.size(), repliesBefore);
  // The receiver's own turn removes the staged file after the revocation.
  ASSERT_TRUE(spinUntil([&] { return folderEntries(folder.path).size() == 1; }));
  // Only the committed first file is left.
  EXPECT_EQ(folderEntries(folder.path), std::set<std::string>{peer.name});
  EXPECT_EQ(fileBytes(folder.path / peer.name), peer.content);
}

// One refusal case: a test name and the conditions that must stop a begin message.
struct RefusedCase {
  const char* name;
  TransferConditions conditions;
};

class FileChannelRefusal : public FileChannelTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(FileChannelRefusal, EndsTheSessionWithoutTouchingTheFolder) {
  // The conditions are set before any message, and the lambda from the fixture reads them.
  conditions = GetParam().conditions;
  files->handleMessage(peer.begin());
  // Every refused case reports kFileQueueExceeded as the close reason, the same reason as the
  // overflow test.
  EXPECT_EQ(closes, std::vector<std::string>{std::string(transfer_status::kFileQueueExceeded)});
  // The refusal happens at once: no job runs, no reply goes out and no file is staged.
  EXPECT_FALSE(files->busy());
  EXPECT_TRUE(sent->sent.empty());
  EXPECT_TRUE(folderEntries(folder.path).empty());
}

// The braced conditions are positional as closed, approved, authority, so each case turns off
// exactly one permission or marks the session closed.
INSTANTIATE_TEST_SUITE_P(Table, FileChannelRefusal,
                         testing::Values(RefusedCase{"BeforeApproval", {false, false, true}},
                                         RefusedCase{"WithoutInputLease", {false, true, false}},
                                         RefusedCase{"AfterClose", {true, true, true}}),
                         testing_support::NamedCase{});

TEST_F(FileChannelTest, CloseDuringATransferRemovesTheStagedFileAndRefusesMore) {
  ASSERT_EQ(exchange(peer.begin())->status, "ready");
  ASSERT_EQ(exchange(peer.chunks()[0])->status, "ready");
  ASSERT_EQ(folderEntries(folder.path).size(), 1U);  // the staged file
  files->close();
  // Removing the staged file happens on a later turn, so the test spins until the folder is empty.
  ASSERT_TRUE(spinUntil([&] { return folderEntries(folder.path).empty(); }));
  // A message that was already on its way finds the receiver revoked.
  const auto late = exchange(peer.chunks()[1]);
  ASSERT_TRUE(late.has_value());
  // The channel still relays the message, and the revoked receiver answers with status error and
  // creates no file.
  EXPECT_EQ(late->status, "error");
  EXPECT_TRUE(folderEntries(folder.path).empty());
}

TEST_F(FileChannelTest, AReplyAfterTheChannelIsGoneIsDropped) {
  files->handleMessage(peer.begin());
  // Destroying the channel while the begin job is still on the pool leaves the job with the only
  // other reference to the receiver.
  files.reset();
  // The pool job lets go of the receiver only after it posted the reply.
  ASSERT_TRUE(spinUntil([&] { return receiver.use_count() == 1; }));
  // Running the events lets the reply the job posted be delivered; with the channel gone it
  // reaches nothing, so no reply is sent.
  QCoreApplication::processEvents();
  EXPECT_TRUE(sent->sent.empty());
}

}  // namespace
}  // namespace varnex::runtime
