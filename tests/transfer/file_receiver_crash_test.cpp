// A receiving process killed at any moment never leaves a partial or replaced file under a final name:
// a child receives files into a folder and is killed with SIGKILL at a random point, many times over;
// after each kill every final name holds either the user's untouched file or a complete received file.
#include "transfer/file_receiver.h"

#include "support/transfer_peer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace varnex::transfer {
namespace {

using testing_support::DevicePeer;
using testing_support::fileBytes;
using testing_support::folderEntries;
using testing_support::patternBytes;
using testing_support::TemporaryFolder;

constexpr std::size_t kFileSize = 100'000;
constexpr int kFiles = 24;
const std::string kUserFile = "existing.bin";
const std::vector<std::uint8_t> kUserBytes = patternBytes(5000, 999);

DevicePeer peerFor(int index) {
  DevicePeer peer;
  peer.name =
      index % 3 == 2 ? kUserFile : "file-" + std::to_string(index) + ".bin";  // every third tries to replace
  peer.content = patternBytes(kFileSize, static_cast<std::uint32_t>(index));
  return peer;
}

// Every message of every file, built before the child starts so that the child only receives.
std::vector<std::string> allMessages() {
  std::vector<std::string> messages;
  for (int index = 0; index < kFiles; ++index) {
    const auto peer = peerFor(index);
    messages.push_back(peer.begin());
    for (auto& chunk : peer.chunks()) messages.push_back(std::move(chunk));
    messages.push_back(peer.plain("commit"));
  }
  return messages;
}

[[noreturn]] void receiveUntilKilled(const std::filesystem::path& folder,
                                     const std::vector<std::string>& messages) {
  auto receiver = FileReceiver::open("session-files", folder, FileTransferDirection::mobileToMac, false);
  if (!receiver) ::_exit(3);
  for (const auto& message : messages) (void)(*receiver)->consume(message);
  ::pause();  // all done: wait for the kill
  ::_exit(4);
}

TEST(FileReceiverCrashTest, KilledReceiverNeverExposesPartialOrReplacedFiles) {
  std::mt19937 random(std::random_device{}());
  const auto messages = allMessages();
  std::uniform_int_distribution<int> delayMs(0, 300);
  int publishedSeen = 0;
  for (int run = 0; run < 40; ++run) {
    TemporaryFolder folder;
    {
      std::ofstream out(folder.path / kUserFile, std::ios::binary);
      out.write(reinterpret_cast<const char*>(kUserBytes.data()),
                static_cast<std::streamsize>(kUserBytes.size()));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) receiveUntilKilled(folder.path, messages);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;

    for (const auto& name : folderEntries(folder.path)) {
      SCOPED_TRACE("run " + std::to_string(run) + ": " + name);
      if (name.starts_with(kStagingPrefix)) {
        EXPECT_TRUE(name.ends_with(".partial"));  // a staged leftover, never under a final name
        continue;
      }
      if (name == kUserFile) {
        EXPECT_EQ(fileBytes(folder.path / name), kUserBytes);
        continue;
      }
      ASSERT_TRUE(name.starts_with("file-") && name.ends_with(".bin"));
      const int index = std::stoi(name.substr(5));
      EXPECT_EQ(fileBytes(folder.path / name), peerFor(index).content);
      ++publishedSeen;
    }
  }
  // The kills must have landed both before and after some commits for the run to mean anything.
  EXPECT_GT(publishedSeen, 0);
}

}  // namespace
}  // namespace varnex::transfer
