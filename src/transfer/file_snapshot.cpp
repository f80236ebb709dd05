/*
 * Makes a private copy of one chosen file or folder and hashes it, so that the manifest describes
 * exactly the bytes that will be sent. prepare checks the item without following links and creates
 * a fresh 0700 folder. It then sends a file straight to copyAndHash. A folder is first written by
 * writeFolderArchive to a temporary archive in that folder, and that archive is then copied and
 * hashed. Any failure removes the whole folder, and discard later removes it again using the
 * copy's parent path.
 */
#include "transfer/file_snapshot.h"

#include "session/clipboard_records.h"
#include "session/digest.h"
#include "transfer/folder_archive.h"
#include "transfer/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace varnex::transfer {
namespace {

constexpr std::string_view kArchiveName = "archive.zip";  // removed again once copied to "original"

}  // namespace

// The switch names every Kind; the return after it covers a value outside the enum.
std::string SnapshotError::description() const {
  switch (kind) {
    case Kind::invalidFile:
      return "Varnex could not prepare this item. Check available storage and choose a file or folder "
             "without "
             "links.";
    case Kind::cancelled:
      return "Transfer cancelled.";
    case Kind::system:
      return std::strerror(code);
  }
  return std::strerror(code);
}

// A relative value is ignored: TMPDIR="tmp" gives "/tmp".
std::filesystem::path FileSnapshot::userTemporaryDirectory() {
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && value[0] == '/') return value;
  return "/tmp";
}

std::expected<FileSnapshot, SnapshotError> FileSnapshot::prepare(
    const std::filesystem::path& source, std::string id, const std::filesystem::path& temporaryDirectory,
    std::stop_token stop) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(SnapshotError::system(errno));
  // A link at the top level reads as invalidFile, not as a system error.
  if (S_ISLNK(st.st_mode)) return std::unexpected(SnapshotError{});
  const bool folder = S_ISDIR(st.st_mode);
  std::string name = itemName(source);
  // "/home/u/Photos/" gives name "Photos" and then "Photos.zip", because a folder is sent as one
  // archive.
  if (folder) name += ".zip";

  const auto directory = temporaryDirectory / (std::string(folderPrefix) + session::makeUppercaseUUID());
  // Every snapshot gets a new UUID folder; mkdir fails rather than reuse an existing one.
  if (::mkdir(directory.c_str(), 0700) != 0) return std::unexpected(SnapshotError::system(errno));
  const auto copy = directory / copyName;

  auto made = [&]() -> std::expected<FileSnapshot, SnapshotError> {
    if (!folder) return copyAndHash(source, copy, std::move(id), std::move(name), stop);
    const auto archive = directory / kArchiveName;
    auto written = writeFolderArchive(source, archive, stop);
    if (!written) return std::unexpected(written.error());
    // The archive is hashed as a copy, just like a plain file, so the manifest covers the bytes in
    // "original" and not the archive that is removed next.
    auto snapshot = copyAndHash(archive, copy, std::move(id), std::move(name), stop);
    std::error_code ignored;
    std::filesystem::remove(archive, ignored);
    // leftOut_ is set only on success; a file snapshot keeps 0.
    if (snapshot) snapshot->leftOut_ = *written;
    return snapshot;
  }();
  if (!made) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  return made;
}

std::expected<FileSnapshot, SnapshotError> FileSnapshot::copyAndHash(const std::filesystem::path& from,
                                                                     const std::filesystem::path& to,
                                                                     std::string id, std::string name,
                                                                     std::stop_token stop) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(SnapshotError::system(errno));
  if (!S_ISREG(st.st_mode) || st.st_size > FileManifest::maximumSize) return std::unexpected(SnapshotError{});
  // O_EXCL makes the copy fail rather than write over an existing file; that failure reads as
  // invalidFile.
  UniqueFd output(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!output) return std::unexpected(SnapshotError{});
  // No link is followed, and the descriptor must still be a regular file: the item may have been
  // swapped since it was looked at. Opened without blocking, so a pipe swapped in cannot hold the open
  // until a writer comes (reads of a regular file never block either way).
  UniqueFd input(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!input) return std::unexpected(errno == ELOOP ? SnapshotError{} : SnapshotError::system(errno));
  struct stat opened {};
  if (::fstat(input.get(), &opened) != 0) return std::unexpected(SnapshotError::system(errno));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(SnapshotError{});

  session::Sha256Stream hasher;
  std::vector<std::uint8_t> buffer(readSize);
  std::int64_t count = 0;
  while (true) {
    // Reads up to readSize (1 MiB) at a time, so a stop is noticed within one read.
    const ssize_t got = ::read(input.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(SnapshotError::system(errno));
    if (got == 0) break;
    // The stop is checked only after a non-empty read, so a file that has just ended still
    // finishes.
    if (stop.stop_requested()) return std::unexpected(SnapshotError{SnapshotError::Kind::cancelled});
    // The size is checked again while reading, because the file may have grown since lstat.
    if (count + got > FileManifest::maximumSize) return std::unexpected(SnapshotError{});
    count += got;
    if (!writeAll(output.get(), std::span(buffer).first(static_cast<std::size_t>(got))))
      return std::unexpected(SnapshotError::system(errno));
    // The hash is fed the same bytes that were just written, so the copy and the hash match.
    hasher.update(std::span(buffer).first(static_cast<std::size_t>(got)));
  }
  FileManifest manifest{std::move(id), std::move(name), count, hasher.finishHex()};
  // A manifest that fails its own check, for example an unusable name, reads as invalidFile.
  if (!manifest.valid()) return std::unexpected(SnapshotError{});
  return FileSnapshot(to, std::move(manifest));
}

void FileSnapshot::discard() const {
  std::error_code ignored;
  // url_ is "<folder>/original", so its parent is the whole snapshot folder.
  std::filesystem::remove_all(url_.parent_path(), ignored);
}

}  // namespace varnex::transfer
