#pragma once

#include "session/digest.h"
#include "transfer/file_records.h"
#include "transfer/unique_fd.h"

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Saves the files that a viewer device sends into a folder the user chose, one file at a time.
//
// Each file is written under a private staging name (".brevont-<id>.partial", mode 0600) in the folder,
// every chunk and then the whole file is checked against the manifest's SHA-256, and the file appears
// under its final name only through an exclusive rename, so an existing entry is never replaced. Any
// failure removes the staged file, and only while its device and inode are still the ones recorded when
// it was created. The receiver never resumes: after a failure the device starts the file again.
//
// Threads: `consume` and `cancel` may be called from any thread; they run one at a time. `revoke` may be
// called from any thread at any moment and only touches the fence, so it never waits for a message.
namespace varnex::transfer {

// The revocation flag, shared between the receiver's operations and `revoke`. Its lock is held only to
// read or set the flag, and across the last steps of publishing, so a revocation and the final rename
// exclude each other: once `revoke` returns, no rename starts.
class TransferFence {
 public:
  void revoke();
  [[nodiscard]] bool revoked() const;
  [[nodiscard]] std::unique_lock<std::mutex> hold() const { return std::unique_lock(mutex_); }
  [[nodiscard]] bool revokedWhileHeld() const { return revoked_; }

 private:
  mutable std::mutex mutex_;
  bool revoked_ = false;
};

class FileReceiver {
 public:
  // Opens the destination folder (never through a symbolic link at the folder itself). `external` is
  // for a folder that may be moved or replaced under the receiver: it is checked again before each step
  // that writes, and a staged file is hashed again before it is published. Fails only with `storage`.
  [[nodiscard]] static std::expected<std::unique_ptr<FileReceiver>, TransferFailure> open(
      std::string sessionID, const std::filesystem::path& folder, FileTransferDirection direction,
      bool external);
  // Removes a staged file of an unfinished transfer (identity-checked) and closes the folder.
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  // The reply to one raw message of the files channel. Never fails: every failure is an "error" reply.
  [[nodiscard]] FileReply consume(std::string_view message);
  // Withdraws file receiving for good; every later message is refused.
  void revoke();
  // Revokes, then drops the transfer in progress.
  void cancel();

  [[nodiscard]] static std::string hash(std::span<const std::uint8_t> bytes) { return hashHex(bytes); }
  [[nodiscard]] static std::string stagingName(std::string_view transferID);

 private:
  FileReceiver(std::string sessionID, UniqueFd directory, FileTransferDirection direction,
               std::optional<std::filesystem::path> externalFolder);

  std::expected<FileReply, TransferFailure> handle(const FileMessage& message);
  std::expected<FileReply, TransferFailure> begin(const FileMessage& message);
  std::expected<FileReply, TransferFailure> chunk(const FileMessage& message);
  std::expected<FileReply, TransferFailure> commit(const FileMessage& message);
  std::expected<void, TransferFailure> checkDestination() const;
  std::expected<void, TransferFailure> createStagingFile(const FileManifest& manifest);
  std::expected<void, TransferFailure> publish();
  std::expected<void, TransferFailure> hashStagedFileAgain(std::int64_t size);
  void removeStagingFile();
  void abort();
  [[nodiscard]] bool inProgress(const FileMessage& message) const;
  [[nodiscard]] FileReply reply(std::string transferID, std::string status, std::int64_t offset) const;

  const std::string sessionID_;
  const FileTransferDirection direction_;
  const UniqueFd directory_;
  const std::optional<std::filesystem::path> externalFolder_;
  TransferFence fence_;

  std::mutex operations_;  // one message at a time
  std::optional<FileManifest> manifest_;
  UniqueFd file_;
  std::optional<struct stat> stagedIdentity_;
  std::int64_t offset_ = 0;
  std::int64_t writtenBehind_ = 0;  // bytes before this offset have been handed to the disk
  session::Sha256Stream hasher_;
};

}  // namespace varnex::transfer
