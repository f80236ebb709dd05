#pragma once

#include "attachments/attachment_records.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// The sharing side of the attached-folder protocol: holds one local folder, issues the grant for it and
// answers "stat", "list" and "read" under that grant. It never writes to the folder. On this system the
// device that shares is a phone; the host only reads, so the store serves tests and test peers.
//
// A reader stays inside the folder because it names items only by identifiers the store issued, every
// path is opened one component at a time below the folder's descriptor without following symbolic links,
// the folder's path must still lead to the very directory opened at creation, and a listing or read is
// refused when the item's tag changes while the store works on it.
//
// Thread-safe: requests and revocation run one at a time (a lock); `grant()` never changes.
namespace varnex::attachments {

// The store's two clocks: uptime (seconds, for its own 900 s deadline) and wall time (seconds since 1970,
// for the grant). Tests step both.
struct AttachmentClock {
  std::function<double()> uptime;
  std::function<double()> wallTime;
  [[nodiscard]] static AttachmentClock system();
};

class AttachmentReadStore {
 public:
  static constexpr double kLifetime = 900;
  static constexpr std::size_t kMaxKeptNames = 4'096;
  static constexpr std::size_t kMaxIssuedIdentifiers = 16'383;

  // Opens `source` (a directory, not a symbolic link). Fails with `unavailable` when it cannot.
  [[nodiscard]] static std::expected<std::unique_ptr<AttachmentReadStore>, AttachmentFailure> open(
      const std::filesystem::path& source, std::string hostID, std::string sessionID,
      AttachmentClock clock = AttachmentClock::system());
  ~AttachmentReadStore();
  AttachmentReadStore(const AttachmentReadStore&) = delete;
  AttachmentReadStore& operator=(const AttachmentReadStore&) = delete;

  [[nodiscard]] const AttachmentGrant& grant() const { return grant_; }
  // Answers one request; every failure becomes the reply's `error`.
  [[nodiscard]] AttachmentReply consume(const AttachmentRequest& request);
  // Ends service at once and for good.
  void revoke();

  // The digest a "read" reply carries.
  [[nodiscard]] static std::string hash(std::span<const std::uint8_t> bytes) {
    return AttachmentReply::sha256Hex(bytes);
  }

 private:
  AttachmentReadStore(std::filesystem::path source, int root, AttachmentGrant grant, AttachmentClock clock);
  [[nodiscard]] std::expected<AttachmentReply, AttachmentFailure> respond(
      const AttachmentRequest& request, const std::vector<std::string>& path);
  [[nodiscard]] std::expected<AttachmentReply, AttachmentFailure> list(const AttachmentRequest& request,
                                                                       int fd,
                                                                       const std::vector<std::string>& path,
                                                                       const AttachmentItem& folder);
  [[nodiscard]] std::expected<AttachmentReply, AttachmentFailure> read(const AttachmentRequest& request,
                                                                       int fd, const AttachmentItem& file);
  [[nodiscard]] std::expected<int, AttachmentFailure> openItem(const std::vector<std::string>& path) const;

  const AttachmentGrant grant_;
  const std::filesystem::path source_;
  const int root_;
  const AttachmentClock clock_;
  const double deadline_;
  std::mutex mutex_;
  bool revoked_ = false;
  std::map<std::string, std::vector<std::string>> paths_;
  std::map<std::string, std::string> identifiers_;
};

// Describes an open directory or regular file as an item (identifier and name given); `invalid` for any
// other type or a size over 100 GiB, `unavailable` when its status cannot be taken.
[[nodiscard]] std::expected<AttachmentItem, AttachmentFailure> describeOpenItem(int fd, std::string id,
                                                                                std::string name);

// True for the file receiver's staging names: ".brevont-" + UUID + ".partial".
[[nodiscard]] bool isStagingName(std::string_view name);

}  // namespace varnex::attachments
