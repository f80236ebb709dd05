#include "transfer/file_receiver.h"

#include "session/base64.h"
#include "session/identifier.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace varnex::transfer {
namespace {

constexpr std::size_t kRehashPiece = 262'144;
// Written bytes are handed to the disk in runs of this size while the transfer goes on (see chunk()).
constexpr std::int64_t kWriteBehind = 8 * 1024 * 1024;

bool sameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Same file, and nothing written to it or changed about it since `a` was taken.
bool sameFileUnchanged(const struct stat& a, const struct stat& b) {
  return sameIdentity(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

void TransferFence::revoke() {
  const auto held = hold();
  revoked_ = true;
}

bool TransferFence::revoked() const {
  const auto held = hold();
  return revoked_;
}

std::expected<std::unique_ptr<FileReceiver>, TransferFailure> FileReceiver::open(
    std::string sessionID, const std::filesystem::path& folder, FileTransferDirection direction,
    bool external) {
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return std::unexpected(TransferFailure::storage);
  if (external) {
    struct statvfs volume {};
    if (::fstatvfs(directory.get(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0)
      return std::unexpected(TransferFailure::storage);
  }
  return std::unique_ptr<FileReceiver>(new FileReceiver(std::move(sessionID), std::move(directory), direction,
                                                        external ? std::optional(folder) : std::nullopt));
}

FileReceiver::FileReceiver(std::string sessionID, UniqueFd directory, FileTransferDirection direction,
                           std::optional<std::filesystem::path> externalFolder)
    : sessionID_(std::move(sessionID)),
      direction_(direction),
      directory_(std::move(directory)),
      externalFolder_(std::move(externalFolder)) {}

FileReceiver::~FileReceiver() {
  const std::lock_guard operation(operations_);
  file_.reset();
  if (manifest_) removeStagingFile();
}

std::string FileReceiver::stagingName(std::string_view transferID) {
  return std::string(kStagingPrefix) + std::string(transferID) + ".partial";
}

void FileReceiver::revoke() { fence_.revoke(); }

void FileReceiver::cancel() {
  revoke();
  const std::lock_guard operation(operations_);
  abort();
}

FileReply FileReceiver::reply(std::string transferID, std::string status, std::int64_t offset) const {
  return FileReply{std::move(transferID), direction_, std::move(status), offset, std::nullopt};
}

FileReply FileReceiver::consume(std::string_view text) {
  const std::lock_guard operation(operations_);
  std::string transferID;  // repeated in the reply once the message has been read
  auto outcome = [&]() -> std::expected<FileReply, TransferFailure> {
    if (fence_.revoked()) return std::unexpected(TransferFailure::revoked);
    if (text.size() > FileMessage::maximumBytes) return std::unexpected(TransferFailure::invalid);
    auto message = FileMessage::decode(text);
    if (!message) return std::unexpected(TransferFailure::invalid);
    transferID = message->transferID;
    return handle(*message);
  }();
  if (outcome) return std::move(*outcome);
  abort();
  FileReply failed = reply(std::move(transferID), "error", 0);
  failed.error = std::string(sentence(outcome.error()));
  return failed;
}

std::expected<FileReply, TransferFailure> FileReceiver::handle(const FileMessage& message) {
  if (message.version != 1 || message.sessionID != sessionID_ ||
      message.direction.value_or(FileTransferDirection::mobileToMac) != direction_ ||
      !session::isIdentifierText(message.transferID))
    return std::unexpected(TransferFailure::invalid);
  if (auto destination = checkDestination(); !destination) return std::unexpected(destination.error());
  if (message.kind == "begin") return begin(message);
  if (message.kind == "chunk") return chunk(message);
  if (message.kind == "commit") return commit(message);
  if (message.kind == "cancel") {
    if (!inProgress(message)) return std::unexpected(TransferFailure::invalid);
    abort();
    return reply(message.transferID, "cancelled", 0);
  }
  return std::unexpected(TransferFailure::invalid);
}

bool FileReceiver::inProgress(const FileMessage& message) const {
  return manifest_ && manifest_->id == message.transferID;
}

std::expected<FileReply, TransferFailure> FileReceiver::begin(const FileMessage& message) {
  // A received name never starts with ".": hidden files (".bashrc" in a home folder chosen as the receive
  // folder) are not something a device sends, and the host's own sender refuses them too.
  if (manifest_ || !message.manifest || !message.manifest->valid() ||
      message.manifest->id != message.transferID || message.manifest->name.starts_with('.'))
    return std::unexpected(TransferFailure::invalid);
  if (externalFolder_ && fence_.revoked()) return std::unexpected(TransferFailure::revoked);
  // A file the folder's file system has no room for is refused now, not after it filled the disk.
  struct statvfs volume {};
  if (::fstatvfs(directory_.get(), &volume) == 0 &&
      static_cast<std::uint64_t>(message.manifest->size) >
          static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize))
    return std::unexpected(TransferFailure::storage);
  if (auto created = createStagingFile(*message.manifest); !created) return std::unexpected(created.error());
  manifest_ = *message.manifest;
  offset_ = 0;
  writtenBehind_ = 0;
  (void)hasher_.finishHex();  // start a fresh digest
  return reply(message.transferID, "ready", 0);
}

std::expected<void, TransferFailure> FileReceiver::createStagingFile(const FileManifest& manifest) {
  struct stat existing {};
  if (::fstatat(directory_.get(), manifest.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(TransferFailure::conflict);
  if (errno != ENOENT) return std::unexpected(TransferFailure::storage);
  UniqueFd file(::openat(directory_.get(), stagingName(manifest.id).c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(TransferFailure::storage);
  struct stat identity {};
  if (::fstat(file.get(), &identity) != 0) return std::unexpected(TransferFailure::storage);
  file_ = std::move(file);
  stagedIdentity_ = identity;
  return {};
}

std::expected<FileReply, TransferFailure> FileReceiver::chunk(const FileMessage& message) {
  if (!inProgress(message) || message.offset != offset_ || !message.data ||
      message.data->size() > FileMessage::maximumDataText)
    return std::unexpected(TransferFailure::invalid);
  const auto bytes = session::base64Decode(*message.data);
  if (!bytes || bytes->empty() || bytes->size() > FileMessage::maximumChunk ||
      offset_ + static_cast<std::int64_t>(bytes->size()) > manifest_->size ||
      message.sha256 != hashHex(*bytes) || !file_)
    return std::unexpected(TransferFailure::invalid);
  if (!writeAll(file_.get(), *bytes)) return std::unexpected(TransferFailure::storage);
  hasher_.update(*bytes);
  offset_ += static_cast<std::int64_t>(bytes->size());
  if (offset_ - writtenBehind_ >= kWriteBehind) {
    // Starts writing the last run to disk without waiting for it, so that the disk works while further
    // chunks arrive and the flush at "commit" finds little left to do; a large file would otherwise
    // reach "commit" with all of its bytes still to be written. This promises nothing: only the flush
    // at "commit" makes the file durable, and a failed write-out is still reported by that flush (a
    // write-out that is only started leaves the file's error for the flush to report). A refusal
    // (a file system without the call) changes nothing.
    (void)::sync_file_range(file_.get(), writtenBehind_, offset_ - writtenBehind_, SYNC_FILE_RANGE_WRITE);
    writtenBehind_ = offset_;
  }
  return reply(message.transferID, "ready", offset_);
}

std::expected<FileReply, TransferFailure> FileReceiver::commit(const FileMessage& message) {
  if (!inProgress(message) || offset_ != manifest_->size || !file_)
    return std::unexpected(TransferFailure::invalid);
  if (hasher_.finishHex() != manifest_->sha256) return std::unexpected(TransferFailure::integrity);
  if (::fsync(file_.get()) != 0) return std::unexpected(TransferFailure::storage);
  if (auto published = publish(); !published) return std::unexpected(published.error());
  file_.reset();
  (void)::fsync(directory_.get());  // makes the new name durable; the file itself is already
  manifest_.reset();
  stagedIdentity_.reset();
  return reply(message.transferID, "complete", offset_);
}

std::expected<void, TransferFailure> FileReceiver::publish() {
  struct stat staged {};
  if (::fstat(file_.get(), &staged) != 0 || staged.st_size != manifest_->size)
    return std::unexpected(TransferFailure::integrity);
  if (externalFolder_) {
    if (auto again = hashStagedFileAgain(manifest_->size); !again) return again;
  }
  const auto held = fence_.hold();
  if (fence_.revokedWhileHeld()) return std::unexpected(TransferFailure::revoked);
  if (auto destination = checkDestination(); !destination) return destination;
  const std::string staging = stagingName(manifest_->id);
  struct stat named {};
  if (::fstatat(directory_.get(), staging.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFileUnchanged(staged, named))
    return std::unexpected(TransferFailure::integrity);
  if (::renameat2(directory_.get(), staging.c_str(), directory_.get(), manifest_->name.c_str(),
                  RENAME_NOREPLACE) != 0)
    // A filesystem without exclusive renames answers EINVAL: refused as storage rather than risking a
    // rename that could replace the user's file.
    return std::unexpected(errno == EEXIST ? TransferFailure::conflict : TransferFailure::storage);
  return {};
}

std::expected<void, TransferFailure> FileReceiver::hashStagedFileAgain(std::int64_t size) {
  session::Sha256Stream again;
  std::vector<std::uint8_t> buffer(kRehashPiece);
  std::int64_t read = 0;
  while (read < size) {
    if (fence_.revoked()) return std::unexpected(TransferFailure::integrity);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - read, kRehashPiece));
    const ssize_t got = ::pread(file_.get(), buffer.data(), want, read);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(TransferFailure::storage);
    if (got == 0) return std::unexpected(TransferFailure::integrity);
    again.update(std::span(buffer).first(static_cast<std::size_t>(got)));
    read += got;
  }
  if (again.finishHex() != manifest_->sha256) return std::unexpected(TransferFailure::integrity);
  return {};
}

std::expected<void, TransferFailure> FileReceiver::checkDestination() const {
  if (!externalFolder_) return {};
  struct stat open {
  }, named{};
  if (::fstat(directory_.get(), &open) != 0 || ::lstat(externalFolder_->c_str(), &named) != 0 ||
      !sameIdentity(open, named) || !S_ISDIR(named.st_mode))
    return std::unexpected(TransferFailure::storage);
  return {};
}

void FileReceiver::removeStagingFile() {
  if (!stagedIdentity_ || !manifest_) return;
  const std::string staging = stagingName(manifest_->id);
  struct stat named {};
  if (::fstatat(directory_.get(), staging.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameIdentity(named, *stagedIdentity_))
    (void)::unlinkat(directory_.get(), staging.c_str(), 0);
}

void FileReceiver::abort() {
  file_.reset();
  if (manifest_) removeStagingFile();
  manifest_.reset();
  stagedIdentity_.reset();
  offset_ = 0;
  writtenBehind_ = 0;
  (void)hasher_.finishHex();
}

}  // namespace varnex::transfer
