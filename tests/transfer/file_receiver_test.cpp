/*
 * Tests a FileReceiver that takes one file at a time as text messages (begin, chunks, commit,
 * cancel) from a DevicePeer and writes it into a folder. A table of scenarios sends a fixed
 * sequence of messages. After each one it checks the reply's status, offset, direction, error and
 * transfer id, and at the end whether the folder holds exactly the published file or nothing at
 * all. Fixture tests cover the staging file, entries that take the final name, a swapped staging
 * file, and revoke racing commit. Further tables and tests cover received names, folders that are
 * replaced or unusable, and a begin larger than the free space.
 */
#include "transfer/file_receiver.h"

#include "support/named_case.h"
#include "support/transfer_peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace varnex::transfer {
namespace {

using testing_support::DevicePeer;
using testing_support::fileBytes;
using testing_support::folderEntries;
using testing_support::patternBytes;
using testing_support::TemporaryFolder;

// The exact error text expected for every refused message except a name conflict; refused() uses
// it unless told otherwise.
const std::string kFailed = "The transfer could not be verified or saved. No destination file was replaced.";
// Expected when an entry already sits at the final name, whether it was there at begin or appeared
// before commit.
const std::string kConflict = "A file with this name already exists. Choose another name.";

// One message and the reply it must get. An empty `transferID` expectation means "the message's own".
struct Step {
  std::string message;
  // The reply status expected: "ready", "complete", "cancelled" or "error".
  std::string status;
  // Bytes accepted so far after this message; every refused step expects 0.
  std::int64_t offset = 0;
  // Set for messages the receiver cannot tie to a transfer (unparsable, oversized, or sent after
  // revoke); the reply's id must then be empty.
  bool emptyTransferID = false;
  // Empty means the reply must carry no error at all (std::nullopt), not an empty string.
  std::string error;
  bool revokeFirst = false;  // revoke the receiver right before this message
};

// A step that must succeed: no error, and the reply's transfer id equal to the one in the message.
Step ok(std::string message, std::string status, std::int64_t offset) {
  return {std::move(message), std::move(status), offset, false, ""};
}
// A step that must be refused with status "error" and offset 0. Pass emptyID when the message
// cannot even be decoded, because the check on the transfer id would otherwise decode it.
Step refused(std::string message, bool emptyID = false, std::string error = kFailed) {
  return {std::move(message), "error", 0, emptyID, std::move(error)};
}

struct Scenario {
  const char* name;
  // Built per run from the peer, so a step can derive forged messages from the peer's own begin
  // and chunks.
  std::function<std::vector<Step>(DevicePeer&, FileReceiver&)> steps;
  // Length of the pattern the peer sends; the begin announces it.
  std::size_t fileSize = 20'000;
  bool published = false;  // the final name holds exactly the peer's bytes afterwards
  // Lets gtest print a failing case by its name instead of its bytes.
  friend void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }
};

// Parses a message, sets `key` to `value` parsed as JSON, and encodes the object again. `value`
// must therefore be JSON text, for example "2" or a quoted string. Both parse results are
// dereferenced without a check.
std::string withField(std::string text, std::string_view key, std::string_view value) {
  auto json = *session::parseJson(text);
  json[std::string(key)] = *session::parseJson(value);
  return *session::encodeJson(json);
}

std::vector<Scenario> scenarios() {
  return {
      {"WholeFileInOrder",
       [](DevicePeer& p, FileReceiver&) {
         // 20000 bytes sent as 9216 + 9216 + 1568. Each reply carries the running total (9216,
         // 18432, 20000), and commit completes at 20000. 9216 is the largest chunk accepted.
         return std::vector<Step>{ok(p.begin(), "ready", 0), ok(p.chunk(0, 9216), "ready", 9216),
                                  ok(p.chunk(9216, 9216), "ready", 18'432),
                                  ok(p.chunk(18'432, 1568), "ready", 20'000),
                                  ok(p.plain("commit"), "complete", 20'000)};
       },
       20'000, true},
      {"EmptyFile",
       [](DevicePeer& p, FileReceiver&) {
         // A zero-byte file is published on a commit straight after begin.
         return std::vector<Step>{ok(p.begin(), "ready", 0), ok(p.plain("commit"), "complete", 0)};
       },
       0, true},
      {"ChunkOneAhead",
       [](DevicePeer& p, FileReceiver&) {
         // After 100 bytes, a chunk at 101 is refused. The refusal ends the transfer, so the chunk
         // at the right offset, 100, is refused as well.
         return std::vector<Step>{ok(p.begin(), "ready", 0), ok(p.chunk(0, 100), "ready", 100),
                                  refused(p.chunk(101, 100)), refused(p.chunk(100, 100))};
       }},
      {"ChunkOneBehind",
       [](DevicePeer& p, FileReceiver&) {
         // A chunk starting at 99 repeats an accepted byte and is refused.
         return std::vector<Step>{ok(p.begin(), "ready", 0), ok(p.chunk(0, 100), "ready", 100),
                                  refused(p.chunk(99, 100))};
       }},
      {"SecondBegin",
       [](DevicePeer& p, FileReceiver&) {
         // A begin while a transfer is running is refused.
         return std::vector<Step>{ok(p.begin(), "ready", 0), refused(p.begin())};
       }},
      {"EarlyCommit",
       [](DevicePeer& p, FileReceiver&) {
         // Commit after 9216 of the 20000 announced bytes is refused.
         return std::vector<Step>{ok(p.begin(), "ready", 0), ok(p.chunk(0, 9216), "ready", 9216),
                                  refused(p.plain("commit"))};
       }},
      {"WrongWholeFileDigest",
       [](DevicePeer& p, FileReceiver&) {
         // The chunk comes from the real bytes and still passes. Only commit compares the whole
         // file with the manifest's digest, so the refusal happens there.
         auto forged = p;
         forged.content[5] ^= 1;  // the manifest describes other bytes
         auto begin = *FileMessage::decode(forged.begin());
         return std::vector<Step>{ok(DevicePeer::text(begin), "ready", 0), ok(p.chunk(0, 10), "ready", 10),
                                  refused(p.plain("commit"))};
       },
       10},
      {"UppercaseChunkDigest",
       [](DevicePeer& p, FileReceiver&) {
         // The same digest, differing only in letter case, is refused.
         auto chunk = *FileMessage::decode(p.chunk(0, 10));
         chunk.sha256 = session::asciiUppercased(*chunk.sha256);
         return std::vector<Step>{ok(p.begin(), "ready", 0), refused(DevicePeer::text(chunk))};
       }},
      {"ChunkOf9217Bytes",
       [](DevicePeer& p, FileReceiver&) {
         // One byte over the 9216 limit.
         return std::vector<Step>{ok(p.begin(), "ready", 0), refused(p.chunk(0, 9217))};
       }},
      {"EmptyChunk",
       [](DevicePeer& p, FileReceiver&) {
         // A chunk of no bytes is refused even at the right offset.
         return std::vector<Step>{ok(p.begin(), "ready", 0), refused(p.chunk(0, 0))};
       }},
      {"ChunkPastSize",
       [](DevicePeer& p, FileReceiver&) {
         // The announced size is 10. The copy is grown to 20 bytes (the extra ones are zero), so
         // this chunk runs past the announced size.
         auto longer = p;
         longer.content.resize(20);
         return std::vector<Step>{ok(p.begin(), "ready", 0), refused(longer.chunk(0, 20))};
       },
       10},
      {"OtherTransferEndsTheCurrentOne",
       [](DevicePeer& p, FileReceiver&) {
         // Only the transfer id differs. The stray chunk is refused and ends the current transfer,
         // so the genuine chunk that follows is refused too.
         DevicePeer other = p;
         other.transferID = session::asciiUppercased(session::makeLowercaseUUID());
         return std::vector<Step>{ok(p.begin(), "ready", 0), refused(other.chunk(0, 10)),
                                  refused(p.chunk(0, 10))};
       }},
      {"NotJsonEndsTheTransfer",
       [](DevicePeer& p, FileReceiver&) {
         // Unparsable text has no transfer id to echo, and it still ends the running transfer.
         return std::vector<Step>{ok(p.begin(), "ready", 0), refused("{not json", true),
                                  refused(p.chunk(0, 10))};
       }},
      {"Message16384BytesIsRead",
       [](DevicePeer& p, FileReceiver&) {
         // Pads a cancel message to exactly 16384 bytes. The 9 is what the "pad" field adds
         // besides its x's, and the EXPECT_EQ below confirms the total. The cancel is still
         // answered, so 16384 is within the limit.
         auto text = p.plain("cancel");
         text = withField(text, "pad", "\"" + std::string(16'384 - text.size() - 9, 'x') + "\"");
         EXPECT_EQ(text.size(), 16'384u);
         return std::vector<Step>{ok(p.begin(), "ready", 0), ok(text, "cancelled", 0)};
       }},
      {"Message16385BytesIsNot",
       [](DevicePeer& p, FileReceiver&) {
         // One byte more and the message is not read at all: the reply has no transfer id.
         auto text = p.plain("cancel");
         text = withField(text, "pad", "\"" + std::string(16'385 - text.size() - 9, 'x') + "\"");
         EXPECT_EQ(text.size(), 16'385u);
         return std::vector<Step>{ok(p.begin(), "ready", 0), refused(text, true)};
       }},
      {"CancelWhileIdle",
       [](DevicePeer& p, FileReceiver&) { return std::vector<Step>{refused(p.plain("cancel"))}; }},
      {"CancelDropsTheStagedFile",
       [](DevicePeer& p, FileReceiver&) {
         // Cancel answers "cancelled" at offset 0 and drops the transfer, so the next chunk is
         // refused. With published false, the staged file must be gone at the end.
         return std::vector<Step>{ok(p.begin(), "ready", 0), ok(p.chunk(0, 10), "ready", 10),
                                  ok(p.plain("cancel"), "cancelled", 0), refused(p.chunk(10, 10))};
       }},
      {"PauseAndResumeAreRefused",
       [](DevicePeer& p, FileReceiver&) {
         // A refused pause ends the transfer, so the same begin is accepted again; resume is
         // refused too.
         return std::vector<Step>{ok(p.begin(), "ready", 0), refused(p.plain("pause")),
                                  ok(p.begin(), "ready", 0), refused(p.plain("resume"))};
       }},
      {"NoDirectionIsMobileToMac",
       [](DevicePeer& p, FileReceiver&) {
         // The receiver is opened for mobileToMac. A begin for the other direction is refused and
         // leaves it idle, so the matching begin is then accepted.
         auto begin = *FileMessage::decode(p.begin());
         begin.direction = FileTransferDirection::mobileToMac;
         auto mac = begin;
         mac.direction = FileTransferDirection::macToMobile;
         return std::vector<Step>{refused(DevicePeer::text(mac)), ok(DevicePeer::text(begin), "ready", 0)};
       }},
      {"WrongSessionAndVersion",
       [](DevicePeer& p, FileReceiver&) {
         // The session id differs from the "session-files" given to open. Both begins are refused
         // but keep their own transfer id.
         auto other = p;
         other.sessionID = "someone-else";
         return std::vector<Step>{refused(other.begin()), refused(withField(p.begin(), "version", "2"))};
       }},
      {"TransferIdMustMatchManifestExactly",
       [](DevicePeer& p, FileReceiver&) {
         // A lowercased transfer id is refused. So is an id that is not a UUID, even when the
         // manifest's id matches it.
         auto begin = *FileMessage::decode(p.begin());
         begin.transferID = session::lowercased(begin.transferID);
         auto notUuid = begin;
         notUuid.transferID = "file-1";
         notUuid.manifest->id = "file-1";
         return std::vector<Step>{refused(DevicePeer::text(begin)), refused(DevicePeer::text(notUuid))};
       }},
      {"MessageAfterRevoke",
       [](DevicePeer& p, FileReceiver&) {
         // The revoke happens before the third message. From then on even a fresh begin is
         // answered with an empty transfer id.
         auto afterRevoke = refused(p.chunk(10, 10), true);
         afterRevoke.revokeFirst = true;
         return std::vector<Step>{ok(p.begin(), "ready", 0), ok(p.chunk(0, 10), "ready", 10), afterRevoke,
                                  refused(p.begin(), true)};
       }},
  };
}

class ReceiverScenario : public testing::TestWithParam<Scenario> {};

TEST_P(ReceiverScenario, RepliesAndFolderContents) {
  const auto& scenario = GetParam();
  TemporaryFolder folder;
  auto receiver =
      *FileReceiver::open("session-files", folder.path, FileTransferDirection::mobileToMac, false);
  DevicePeer peer;
  peer.content = patternBytes(scenario.fileSize);
  // The steps are built once, after the peer's content is set, so every message uses the same
  // bytes.
  for (const auto& step : scenario.steps(peer, *receiver)) {
    if (step.revokeFirst) receiver->revoke();
    const auto reply = receiver->consume(step.message);
    SCOPED_TRACE(step.message.substr(0, 200));
    EXPECT_EQ(reply.status, step.status);
    EXPECT_EQ(reply.offset, step.offset);
    EXPECT_EQ(reply.direction, FileTransferDirection::mobileToMac);
    // A step's empty error means the reply must have none.
    EXPECT_EQ(reply.error, step.error.empty() ? std::nullopt : std::optional(step.error));
    if (step.emptyTransferID)
      EXPECT_EQ(reply.transferID, "");
    else
      EXPECT_EQ(reply.transferID, FileMessage::decode(step.message)->transferID);
  }
  // The receiver is destroyed before the folder is checked, so anything it staged must be cleaned
  // up by then.
  receiver.reset();
  if (scenario.published) {
    EXPECT_EQ(folderEntries(folder.path), std::set<std::string>{peer.name});
    EXPECT_EQ(fileBytes(folder.path / peer.name), peer.content);
    struct stat st {};
    ASSERT_EQ(::stat((folder.path / peer.name).c_str(), &st), 0);
    // A published file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  } else {
    EXPECT_EQ(folderEntries(folder.path), std::set<std::string>{});  // nothing staged is left behind
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiverScenario, testing::ValuesIn(scenarios()),
                         testing_support::NamedCase{});

class FileReceiverTest : public testing::Test {
 protected:
  // Declared before `receiver`, so the folder exists when the receiver is opened in its
  // initializer.
  TemporaryFolder folder;
  std::unique_ptr<FileReceiver> receiver =
      *FileReceiver::open("session-files", folder.path, FileTransferDirection::mobileToMac, false);
  // 30000 bytes, more than one 9216-byte chunk.
  DevicePeer peer{.content = patternBytes(30'000)};
  // Where the receiver stages this peer's transfer, under the name FileReceiver::stagingName
  // gives.
  std::filesystem::path staging() const { return folder.path / FileReceiver::stagingName(peer.transferID); }
  // An ASSERT here returns only from this helper, so the calling test goes on after a failed
  // chunk.
  void sendAllChunks() {
    for (const auto& chunk : peer.chunks()) ASSERT_EQ(receiver->consume(chunk).status, "ready");
  }
};

// lstat does not follow links, so a link at the staging name would fail the regular-file check.
TEST_F(FileReceiverTest, StagingFileIsPrivate) {
  ASSERT_EQ(receiver->consume(peer.begin()).status, "ready");
  struct stat st {};
  ASSERT_EQ(::lstat(staging().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Conflict is judged by the entry itself, not its target: a dangling link and a directory both
// block the name. The refused begins leave only the user's entry.
TEST_F(FileReceiverTest, ExistingEntriesConflictEvenDanglingLinks) {
  std::filesystem::create_symlink(folder.path / "nowhere", folder.path / peer.name);
  const auto reply = receiver->consume(peer.begin());
  EXPECT_EQ(reply.error, kConflict);
  std::filesystem::remove(folder.path / peer.name);
  std::filesystem::create_directory(folder.path / peer.name);
  EXPECT_EQ(receiver->consume(peer.begin()).error, kConflict);
  EXPECT_EQ(folderEntries(folder.path), std::set<std::string>{peer.name});
}

// The user's file appears after the last chunk but before commit. Commit reports the conflict,
// keeps the user's bytes and removes the staged file.
TEST_F(FileReceiverTest, EntryCreatedAtTheFinalNameDuringTheTransferIsNeverReplaced) {
  ASSERT_EQ(receiver->consume(peer.begin()).status, "ready");
  sendAllChunks();
  { std::ofstream(folder.path / peer.name) << "the user's own file"; }
  const auto reply = receiver->consume(peer.plain("commit"));
  EXPECT_EQ(reply.error, kConflict);
  EXPECT_EQ(folderEntries(folder.path), std::set<std::string>{peer.name});  // staging removed
  const auto kept = fileBytes(folder.path / peer.name);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "the user's own file");
}

// The impostor holds identical bytes, so the check at commit cannot rest on content alone. Commit
// fails, and the foreign entry at the staging name is left where it is.
TEST_F(FileReceiverTest, SwappedStagingFileIsNeverPublishedNorRemoved) {
  ASSERT_EQ(receiver->consume(peer.begin()).status, "ready");
  sendAllChunks();
  // Another process puts its own file, with the very same bytes, at the staging name.
  {
    std::ofstream out(folder.path / "impostor", std::ios::binary);
    out.write(reinterpret_cast<const char*>(peer.content.data()),
              static_cast<std::streamsize>(peer.content.size()));
  }
  std::filesystem::rename(folder.path / "impostor", staging());
  const auto reply = receiver->consume(peer.plain("commit"));
  EXPECT_EQ(reply.error, kFailed);
  EXPECT_EQ(folderEntries(folder.path),
            std::set<std::string>{staging().filename().string()});  // foreign entry stays
}

// Sixty rounds move the revoke across the commit. Either commit completes with the whole file in
// place, or it fails and the folder is empty; nothing in between is allowed.
TEST_F(FileReceiverTest, RevokeRacingCommitNeverLeavesHalfAnOutcome) {
  for (int round = 0; round < 60; ++round) {
    TemporaryFolder target;
    auto racing =
        *FileReceiver::open("session-files", target.path, FileTransferDirection::mobileToMac, false);
    DevicePeer small{.content = patternBytes(4000, static_cast<std::uint32_t>(round))};
    ASSERT_EQ(racing->consume(small.begin()).status, "ready");
    ASSERT_EQ(racing->consume(small.chunk(0, 4000)).status, "ready");
    std::atomic<bool> go = false;
    std::thread revoker([&] {
      // Busy-waits so the revoke starts as close as possible to the commit.
      while (!go) {
      }
      // The delay grows with the round: round 0 revokes at once, round 59 after 2950 fences.
      for (int spin = 0; spin < round * 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      racing->revoke();
    });
    go = true;
    const auto reply = racing->consume(small.plain("commit"));
    revoker.join();
    if (reply.status == "complete") {
      EXPECT_EQ(folderEntries(target.path), std::set<std::string>{small.name});
      EXPECT_EQ(fileBytes(target.path / small.name), small.content);
    } else {
      EXPECT_EQ(reply.error, kFailed);
      EXPECT_EQ(folderEntries(target.path), std::set<std::string>{});
    }
    // Whatever the order, nothing is published after revoke has returned.
    EXPECT_EQ(racing->consume(small.begin()).status, "error");
  }
}

// A staged file must not outlive a revoke followed by destruction.
TEST_F(FileReceiverTest, EndingMidTransferRemovesTheStagedFile) {
  ASSERT_EQ(receiver->consume(peer.begin()).status, "ready");
  ASSERT_TRUE(std::filesystem::exists(staging()));
  receiver->revoke();
  receiver.reset();
  EXPECT_EQ(folderEntries(folder.path), std::set<std::string>{});
}

// cancel() removes the staged file and, like revoke, leaves the receiver answering a new begin
// with no transfer id.
TEST_F(FileReceiverTest, CancelRevokesAndAborts) {
  ASSERT_EQ(receiver->consume(peer.begin()).status, "ready");
  receiver->cancel();
  EXPECT_EQ(folderEntries(folder.path), std::set<std::string>{});
  EXPECT_EQ(receiver->consume(peer.begin()).transferID, "");
}

// A link to a folder and a folder that does not exist are both refused at open with the storage
// failure.
TEST(FileReceiverOpenTest, RefusesUnusableFolders) {
  TemporaryFolder folder;
  std::filesystem::create_symlink(folder.path, folder.path / "link");
  EXPECT_EQ(FileReceiver::open("s", folder.path / "link", FileTransferDirection::mobileToMac, false).error(),
            TransferFailure::storage);
  EXPECT_EQ(
      FileReceiver::open("s", folder.path / "missing", FileTransferDirection::mobileToMac, false).error(),
      TransferFailure::storage);
}

// Opened with true as its last argument. Between the last chunk and commit, the folder is moved
// away and a link takes its name. Commit fails, and neither the moved folder nor the link's target
// keeps any entry.
TEST(FileReceiverExternalTest, FolderReplacedByALinkIsRefused) {
  TemporaryFolder root;
  const auto folder = root.path / "inbox";
  std::filesystem::create_directory(folder);
  auto receiver = *FileReceiver::open("session-files", folder, FileTransferDirection::mobileToMac, true);
  DevicePeer peer{.content = patternBytes(100)};
  ASSERT_EQ(receiver->consume(peer.begin()).status, "ready");
  ASSERT_EQ(receiver->consume(peer.chunk(0, 100)).status, "ready");
  std::filesystem::rename(folder, root.path / "moved");
  std::filesystem::create_directory(root.path / "elsewhere");
  std::filesystem::create_symlink(root.path / "elsewhere", folder);
  EXPECT_EQ(receiver->consume(peer.plain("commit")).error, kFailed);
  receiver.reset();
  EXPECT_EQ(folderEntries(root.path / "moved"), std::set<std::string>{});
  EXPECT_EQ(folderEntries(root.path / "elsewhere"), std::set<std::string>{});
}

// One bit of the staged file is flipped after all chunks were accepted. The hash taken again at
// commit catches it. Unlike the swapped file, the staged file is still the receiver's own, so it
// is removed.
TEST(FileReceiverExternalTest, StagedBytesChangedBehindTheReceiverAreCaughtByTheSecondHash) {
  TemporaryFolder folder;
  auto receiver = *FileReceiver::open("session-files", folder.path, FileTransferDirection::mobileToMac, true);
  DevicePeer peer{.content = patternBytes(30'000)};
  ASSERT_EQ(receiver->consume(peer.begin()).status, "ready");
  for (const auto& chunk : peer.chunks()) ASSERT_EQ(receiver->consume(chunk).status, "ready");
  {
    std::fstream out(folder.path / FileReceiver::stagingName(peer.transferID),
                     std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(123);
    out.put(static_cast<char>(peer.content[123] ^ 0x40));
  }
  EXPECT_EQ(receiver->consume(peer.plain("commit")).error, kFailed);
  EXPECT_EQ(folderEntries(folder.path), std::set<std::string>{});  // still its own file: removed
}

// A 300000-byte file published through the receiver opened with true, which hashes the staged
// bytes again.
TEST(FileReceiverExternalTest, PublishesAfterHashingAgain) {
  TemporaryFolder folder;
  auto receiver = *FileReceiver::open("session-files", folder.path, FileTransferDirection::mobileToMac, true);
  DevicePeer peer{.content = patternBytes(300'000)};
  ASSERT_EQ(receiver->consume(peer.begin()).status, "ready");
  for (const auto& chunk : peer.chunks()) ASSERT_EQ(receiver->consume(chunk).status, "ready");
  EXPECT_EQ(receiver->consume(peer.plain("commit")).status, "complete");
  EXPECT_EQ(fileBytes(folder.path / peer.name), peer.content);
}


// Names a device may send: refused ones end the transfer before anything is staged, accepted ones are
// published under exactly that name.
struct ReceivedName {
  const char* name;
  std::string fileName;
  // Whether the receiver accepts this name and publishes under it.
  bool accepted;
  friend void PrintTo(const ReceivedName& c, std::ostream* os) { *os << c.name; }
};

// Bidirectional overrides, zero-width characters, C1 controls and names with a leading dot are
// refused. Accented, Chinese and emoji names, spaces and inner dots are accepted.
const ReceivedName kReceivedNames[] = {
    {"RightToLeftOverride", "invoice\u202Efdp.exe", false},
    {"ZeroWidthSpace", "a\u200Bb.txt", false},
    {"NextLineC1", "a\u0085b.txt", false},
    {"LeadingDot", ".bashrc", false},
    {"LeadingDotOnly", ".", false},
    {"Accented", "r\u00E9sum\u00E9.pdf", true},
    {"Chinese", "\u6570\u636E.txt", true},
    {"Space", "a b.txt", true},
    {"Emoji", "emoji \U0001F389.png", true},
    {"DotInside", "archive.tar.gz", true},
};

class ReceivedNameCheck : public testing::TestWithParam<ReceivedName> {};

TEST_P(ReceivedNameCheck, RefusedBeforeStagingOrPublishedAsIs) {
  TemporaryFolder folder;
  auto receiver = *FileReceiver::open("session-files", folder.path, FileTransferDirection::mobileToMac, false);
  DevicePeer peer{.name = GetParam().fileName, .content = patternBytes(1'000)};
  const auto began = receiver->consume(peer.begin());
  if (!GetParam().accepted) {
    EXPECT_EQ(began.status, "error");
    EXPECT_EQ(began.error, kFailed);
    EXPECT_EQ(folderEntries(folder.path), std::set<std::string>{});
    return;
  }
  ASSERT_EQ(began.status, "ready");
  for (const auto& chunk : peer.chunks()) ASSERT_EQ(receiver->consume(chunk).status, "ready");
  ASSERT_EQ(receiver->consume(peer.plain("commit")).status, "complete");
  EXPECT_EQ(folderEntries(folder.path), std::set<std::string>{GetParam().fileName});
  EXPECT_EQ(fileBytes(folder.path / GetParam().fileName), peer.content);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceivedNameCheck, testing::ValuesIn(kReceivedNames),
                         testing_support::NamedCase{});

// A "begin" announcing more bytes than the folder's file system has free is refused at once with the
// storage failure. Needs the right to mount a small tmpfs (a private mount namespace as root).
TEST(FileReceiverFreeSpaceTest, MoreThanTheFreeSpaceIsRefusedAtBegin) {
  // The tmpfs is mounted inside the temporary folder, so the path is unique to this run.
  TemporaryFolder folder;
  const auto mountPoint = folder.path / "small";
  std::filesystem::create_directory(mountPoint);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child mounts in its own namespace, so nothing outlives it; exit codes tell the parent.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
      ::_exit(77);
    // The child reports each failure as an exit code, and _exit skips the gtest and static
    // teardown of its forked copy.
    auto receiver = FileReceiver::open("session-files", mountPoint, FileTransferDirection::mobileToMac, false);
    if (!receiver) ::_exit(2);
    // 2 MiB, more than the 1 MiB tmpfs can hold.
    DevicePeer tooLarge{.name = "large.bin", .content = patternBytes(2 * 1024 * 1024)};
    const auto refusedReply = (*receiver)->consume(tooLarge.begin());
    // The reply must be the sentence for TransferFailure::storage, not the general failure text.
    if (refusedReply.status != "error" || refusedReply.error != sentence(TransferFailure::storage)) ::_exit(3);
    if (!folderEntries(mountPoint).empty()) ::_exit(4);
    // 100 KiB fits, so the refusal above depended on size and the receiver stays usable
    // afterwards.
    DevicePeer fits{.name = "small.bin", .content = patternBytes(100 * 1024)};
    if ((*receiver)->consume(fits.begin()).status != "ready") ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 77 means the child could not make its own mount namespace or mount the tmpfs, so the
  // test is skipped rather than failed.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: setup, 2: open, 3: not refused with the storage text, 4: staged, "
                                       "5: a small file was refused";
}

}  // namespace
}  // namespace varnex::transfer
