#pragma once

#include "transfer/file_records.h"

#include <cerrno>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

// A private copy of an item the user chose to send, with the manifest of exactly the copied bytes, so
// that what is sent is what was measured and hashed whatever happens to the item meanwhile. A folder is
// copied as one ZIP archive of its contents; symbolic links inside it are left out, never followed.
//
// Each snapshot is one folder "varnex-transfer-<UUID>" (mode 0700) directly in the temporary directory,
// holding only the file "original" (mode 0600). Making one blocks for the whole copy: never on the main
// thread. Values are immutable and may be handed between threads.
namespace varnex::transfer {

struct SnapshotError {
  enum class Kind {
    invalidFile,  // a link, not a regular file, too large, or an unusable name
    cancelled,    // the caller asked the copy to stop
    system,       // a file operation failed; `code` is its errno
  };
  Kind kind = Kind::invalidFile;
  int code = 0;

  // A failed file operation; an errno of 0 (nothing set) reads as an I/O error rather than success.
  [[nodiscard]] static SnapshotError system(int errnoValue) {
    return SnapshotError{Kind::system, errnoValue == 0 ? EIO : errnoValue};
  }
  // The user's sentence: the fixed text for an unusable item, the system's text for a failed operation.
  [[nodiscard]] std::string description() const;
  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
};

class FileSnapshot {
 public:
  static constexpr std::string_view folderPrefix = "varnex-transfer-";
  static constexpr std::string_view copyName = "original";
  static constexpr std::size_t readSize = 1'048'576;

  // Snapshots the file or folder at `source` into a new folder under `temporaryDirectory`, with a
  // manifest whose id is `id`. Stops with `cancelled` within one read once `stop` is requested. On any
  // failure no snapshot folder is left behind.
  [[nodiscard]] static std::expected<FileSnapshot, SnapshotError> prepare(
      const std::filesystem::path& source, std::string id, const std::filesystem::path& temporaryDirectory,
      std::stop_token stop = {});
  // Copies the regular file `from` into the new file `to` (0600) while hashing it. Leaves a partial copy
  // on failure; `prepare` removes the whole folder.
  [[nodiscard]] static std::expected<FileSnapshot, SnapshotError> copyAndHash(
      const std::filesystem::path& from, const std::filesystem::path& to, std::string id, std::string name,
      std::stop_token stop = {});
  // $TMPDIR when set and absolute, else /tmp.
  [[nodiscard]] static std::filesystem::path userTemporaryDirectory();

  // Removes the snapshot's folder with everything in it; harmless when repeated or already gone.
  void discard() const;

  [[nodiscard]] const std::filesystem::path& url() const { return url_; }
  [[nodiscard]] const FileManifest& manifest() const { return manifest_; }
  // For a folder: how many items the archive left out (links, special files, names holding "\\").
  [[nodiscard]] std::size_t leftOut() const { return leftOut_; }

 private:
  FileSnapshot(std::filesystem::path url, FileManifest manifest)
      : url_(std::move(url)), manifest_(std::move(manifest)) {}
  std::filesystem::path url_;
  FileManifest manifest_;
  std::size_t leftOut_ = 0;
};

}  // namespace varnex::transfer
