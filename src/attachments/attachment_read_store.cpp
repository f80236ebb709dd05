/*
 * Serves read-only requests on one local folder under a grant it issues. open takes a descriptor
 * for the folder and makes the grant. consume checks revocation, both deadlines, the grant and the
 * version, maps the request's item identifier to a stored relative path, and hands it to respond.
 * respond checks the folder is still the one that was opened, reopens the path below that
 * descriptor and dispatches to stat, list or read. list issues identifiers for the entries it
 * returns, recording them in paths_ and identifiers_ so a path keeps its identifier for the
 * store's life. All of this state is guarded by mutex_, which consume and revoke take.
 */
#include "attachments/attachment_read_store.h"

#include "session/digest.h"
#include "session/identifier.h"
#include "session/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace varnex::attachments {
namespace {

// Closes its descriptor on every way out of a request.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Closes the descriptor already held before taking the other one, so moving a new Fd into a
  // variable in a loop leaks nothing.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Gives up ownership: the field becomes -1, so the destructor does not close the returned
  // descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

double clockSeconds(clockid_t id) {
  timespec now{};
  ::clock_gettime(id, &now);
  // Nanoseconds become a fraction: 5 s and 500000000 ns give 5.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// O_NOFOLLOW makes opening a symbolic link fail, so no component can lead out through a link.
// O_NONBLOCK keeps an open of a FIFO or device from blocking before describeOpenItem rejects it.
constexpr int kEntryFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// Builds the key for identifiers_: {"a", "b"} gives "a/b", and an empty path gives an empty key.
std::string joined(const std::vector<std::string>& path) {
  std::string key;
  for (const auto& name : path) {
    if (!key.empty()) key += '/';
    key += name;
  }
  return key;
}

}  // namespace

AttachmentClock AttachmentClock::system() {
  // Uptime comes from the monotonic clock, so setting the system time does not move the store's
  // own deadline. Wall time comes from the real-time clock, which the grant's expiry is measured
  // in.
  return {[] { return clockSeconds(CLOCK_MONOTONIC); }, [] { return clockSeconds(CLOCK_REALTIME); }};
}

bool isStagingName(std::string_view name) {
  constexpr std::string_view prefix = ".brevont-";
  constexpr std::string_view suffix = ".partial";
  // Checking the length first means the middle part taken below can never have a negative length.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  return session::isIdentifierText(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

std::expected<AttachmentItem, AttachmentFailure> describeOpenItem(int fd, std::string id, std::string name) {
  // fstat describes the object behind the descriptor, not whatever a path names now.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(AttachmentFailure::unavailable);
  const bool directory = S_ISDIR(st.st_mode);
  // Anything other than a directory or a regular file, such as a FIFO or device, is refused, as is
  // a size over kMaxItemSize.
  if ((!directory && !S_ISREG(st.st_mode)) || st.st_size > kMaxItemSize)
    return std::unexpected(AttachmentFailure::invalid);
  // Device (as a signed 32-bit number), inode, size, then modification and status-change times.
  const std::string tagText = std::to_string(static_cast<std::int32_t>(st.st_dev)) + ":" +
                              std::to_string(static_cast<std::uint64_t>(st.st_ino)) + ":" +
                              std::to_string(static_cast<std::int64_t>(st.st_size)) + ":" +
                              std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_sec)) + ":" +
                              std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_nsec)) + ":" +
                              std::to_string(static_cast<std::int64_t>(st.st_ctim.tv_sec)) + ":" +
                              std::to_string(static_cast<std::int64_t>(st.st_ctim.tv_nsec));
  // Directories report size 0. modified keeps whole seconds only. The etag is the digest of the
  // tag text, so a change in any of those seven values gives a different etag.
  return AttachmentItem{std::move(id),
                        std::move(name),
                        directory,
                        directory ? 0 : static_cast<std::int64_t>(st.st_size),
                        static_cast<double>(st.st_mtim.tv_sec),
                        session::sha256Hex(tagText)};
}

std::expected<std::unique_ptr<AttachmentReadStore>, AttachmentFailure> AttachmentReadStore::open(
    const std::filesystem::path& source, std::string hostID, std::string sessionID, AttachmentClock clock) {
  // O_DIRECTORY fails for anything but a directory, and O_NOFOLLOW fails when source itself is a
  // symbolic link.
  const int root = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return std::unexpected(AttachmentFailure::unavailable);
  // A path with a trailing slash, such as "/a/b/", has an empty filename, so its parent's filename
  // "b" is used instead.
  auto name = source.filename().empty() ? source.parent_path().filename() : source.filename();
  auto grant =
      AttachmentGrant::make(std::move(hostID), std::move(sessionID), name.string(), clock.wallTime());
  // From here the store owns root and closes it in its destructor.
  return std::unique_ptr<AttachmentReadStore>(
      new AttachmentReadStore(source, root, std::move(grant), std::move(clock)));
}

AttachmentReadStore::AttachmentReadStore(std::filesystem::path source, int root, AttachmentGrant grant,
                                         AttachmentClock clock)
    : grant_(std::move(grant)),
      source_(std::move(source)),
      root_(root),
      clock_(std::move(clock)),
      deadline_(clock_.uptime() + kLifetime) {
  // The root identifier maps to the empty path, so the folder itself can always be named; openItem
  // then returns a copy of root_.
  paths_[std::string(kRootID)] = {};
}

AttachmentReadStore::~AttachmentReadStore() { ::close(root_); }

void AttachmentReadStore::revoke() {
  std::lock_guard lock(mutex_);
  // revoked_ is never reset, so every later request fails with revoked. Clearing the maps drops
  // every issued identifier.
  revoked_ = true;
  paths_.clear();
  identifiers_.clear();
}

AttachmentReply AttachmentReadStore::consume(const AttachmentRequest& request) {
  std::lock_guard lock(mutex_);
  // Every failure becomes a reply carrying the request's id and the failure's message text.
  auto failed = [&](AttachmentFailure failure) {
    auto reply = AttachmentReply::to(request.id);
    reply.error = std::string(errorDescription(failure));
    return reply;
  };
  // Two limits apply: the store's own deadline, 900 s of uptime after creation, and the grant's
  // wall-clock expiry. Only version 1 is served.
  if (revoked_ || clock_.uptime() >= deadline_ || !(request.grant == grant_) || request.version != 1 ||
      clock_.wallTime() >= grant_.expiresAt)
    return failed(AttachmentFailure::revoked);
  const auto found = paths_.find(request.itemID);
  // Only the root identifier and identifiers issued by list are known; anything else is invalid.
  if (found == paths_.end()) return failed(AttachmentFailure::invalid);
  // Linux has no file coordinator: the item is read under its own path directly, which is the URL the
  // coordinated read would have handed back.
  const std::vector<std::string> path = found->second;
  auto reply = respond(request, path);
  if (!reply) return failed(reply.error());
  return std::move(*reply);
}

std::expected<int, AttachmentFailure> AttachmentReadStore::openItem(
    const std::vector<std::string>& path) const {
  // The walk starts from a duplicate, so closing its descriptors never closes root_. Each move
  // into current closes the previous level. Every component except the last must be a directory.
  Fd current(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return std::unexpected(AttachmentFailure::unavailable);
  for (std::size_t i = 0; i < path.size(); ++i) {
    const bool last = i + 1 == path.size();
    Fd next(::openat(current.get(), path[i].c_str(), kEntryFlags | (last ? 0 : O_DIRECTORY)));
    if (next.get() < 0) return std::unexpected(AttachmentFailure::unavailable);
    current = std::move(next);
  }
  return current.release();
}

std::expected<AttachmentReply, AttachmentFailure> AttachmentReadStore::respond(
    const AttachmentRequest& request, const std::vector<std::string>& path) {
  if (clock_.uptime() >= deadline_) return std::unexpected(AttachmentFailure::revoked);
  // The folder's path must still lead to the directory opened at creation, and not through a link.
  struct stat opened {};
  struct stat current {};
  // lstat on the folder's path, compared with the opened descriptor by device and inode, fails
  // when the folder was moved, replaced or swapped for a link; a link makes S_ISDIR false, because
  // lstat describes the link itself.
  if (::fstat(root_, &opened) != 0 || ::lstat(source_.c_str(), &current) != 0 ||
      opened.st_dev != current.st_dev || opened.st_ino != current.st_ino || !S_ISDIR(current.st_mode))
    return std::unexpected(AttachmentFailure::changed);

  auto opening = openItem(path);
  if (!opening) return std::unexpected(opening.error());
  Fd fd(*opening);
  // The root item takes the grant's name, which may be a shortened form of the folder name; any
  // other item takes its last path component.
  auto item = describeOpenItem(fd.get(), request.itemID, path.empty() ? grant_.name : path.back());
  if (!item) return std::unexpected(item.error());

  // "stat" describes files and folders alike. Any other kind than "stat", "list" or "read" is
  // invalid.
  if (request.kind == "stat") {
    auto reply = AttachmentReply::to(request.id);
    reply.item = std::move(*item);
    return reply;
  }
  if (request.kind == "list") return list(request, fd.get(), path, *item);
  if (request.kind == "read") return read(request, fd.get(), *item);
  return std::unexpected(AttachmentFailure::invalid);
}

std::expected<AttachmentReply, AttachmentFailure> AttachmentReadStore::list(
    const AttachmentRequest& request, int fd, const std::vector<std::string>& path,
    const AttachmentItem& folder) {
  // A page number is required and must lie between 0 and kMaxPage; listing a file is invalid.
  if (!folder.directory || !request.page || *request.page < 0 || *request.page > kMaxPage)
    return std::unexpected(AttachmentFailure::invalid);
  // The etag is optional for a listing; when given it must match the folder's current tag.
  if (request.etag && *request.etag != folder.etag) return std::unexpected(AttachmentFailure::changed);

  std::vector<std::string> names;
  {
    // Uses a duplicate because closedir closes the descriptor handed to fdopendir, while fd stays
    // owned by respond. The duplicate shares fd's position, so rewinddir makes each listing start
    // at the first entry.
    const int streamFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (streamFd < 0) return std::unexpected(AttachmentFailure::unavailable);
    DIR* stream = ::fdopendir(streamFd);
    if (stream == nullptr) {
      ::close(streamFd);
      return std::unexpected(AttachmentFailure::unavailable);
    }
    ::rewinddir(stream);
    bool overflow = false;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      // ".", ".." and staging files do not count toward kMaxKeptNames.
      if (name == "." || name == ".." || isStagingName(name)) continue;
      // The limit comes before the name test: the 4,097th entry fails even if it would be left out.
      if (names.size() >= kMaxKeptNames) {
        overflow = true;
        break;
      }
      // Names with a slash, a backslash or a control character are left out silently.
      if (name.find_first_of("/\\") != std::string_view::npos || session::containsControlCharacters(name))
        continue;
      names.emplace_back(name);
    }
    ::closedir(stream);
    if (overflow) return std::unexpected(AttachmentFailure::capacity);
  }
  // Code-point order of the composed form; UTF-8 byte order is code-point order.
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(names.size());
  // Pairs sort by composed form first and raw name second, so a decomposed "e" + U+0301 sorts as
  // "é", and two names with the same composed form keep a fixed order.
  for (auto& name : names) sorted.emplace_back(composed(name), std::move(name));
  std::sort(sorted.begin(), sorted.end());

  const auto page = static_cast<std::size_t>(*request.page);
  // With N names per page, page p is accepted while p × N is at most the count, so page 0 of an
  // empty folder gives an empty list and not an error.
  if (sorted.size() < page * kItemsPerPage) return std::unexpected(AttachmentFailure::invalid);

  std::vector<AttachmentItem> items;
  const std::size_t end = std::min(sorted.size(), page * kItemsPerPage + kItemsPerPage);
  for (std::size_t i = page * kItemsPerPage; i < end; ++i) {
    const std::string& name = sorted[i].second;
    Fd entry(::openat(fd, name.c_str(), kEntryFlags));
    // Entries that cannot be opened, such as symbolic links (because of O_NOFOLLOW) or names that
    // vanished, are skipped, so a page may hold fewer than kItemsPerPage items.
    if (entry.get() < 0) continue;
    auto entryPath = path;
    entryPath.push_back(name);
    const std::string key = joined(entryPath);
    std::string id;
    // A path listed before keeps its identifier, so listing a folder again gives the same
    // identifiers.
    if (auto known = identifiers_.find(key); known != identifiers_.end()) {
      id = known->second;
    } else {
      // paths_ includes the root entry: at 16,383 entries one more is issued, and at 16,384 the
      // next request fails, so at most kMaxIssuedIdentifiers identifiers are ever issued.
      if (paths_.size() > kMaxIssuedIdentifiers) return std::unexpected(AttachmentFailure::capacity);
      // Upper case, the same form readUuid gives a request's fields.
      id = session::asciiUppercased(session::makeLowercaseUUID());
      paths_[id] = std::move(entryPath);
      identifiers_[key] = id;
    }
    auto described = describeOpenItem(entry.get(), id, name);
    // An entry that cannot be described is dropped from the page, but the identifier issued for it
    // stays recorded.
    if (described) items.push_back(std::move(*described));
  }

  // Describing the folder again after the work refuses the whole page if the folder's tag changed
  // while it was listed.
  auto again = describeOpenItem(fd, folder.id, folder.name);
  if (!again) return std::unexpected(again.error());
  if (again->etag != folder.etag) return std::unexpected(AttachmentFailure::changed);

  auto reply = AttachmentReply::to(request.id);
  reply.item = folder;
  reply.items = std::move(items);
  // nextPage is set only when names remain after this page: with N per page and 2N + 1 names, page
  // 1 ends at 2N < 2N + 1, so nextPage is 2.
  if (page * kItemsPerPage + kItemsPerPage < sorted.size())
    reply.nextPage = static_cast<std::int64_t>(page) + 1;
  return reply;
}

std::expected<AttachmentReply, AttachmentFailure> AttachmentReadStore::read(const AttachmentRequest& request,
                                                                            int fd,
                                                                            const AttachmentItem& file) {
  // A file, an offset from 0 to the size, a length from 1 to kMaxReadBytes and a matching etag are
  // required; any other case is reported as changed.
  if (file.directory || !request.offset || *request.offset < 0 || *request.offset > file.size ||
      !request.length || *request.length < 1 || *request.length > kMaxReadBytes || !request.etag ||
      *request.etag != file.etag)
    return std::unexpected(AttachmentFailure::changed);
  // Never reads past the end: size 10, offset 8 and length 5 give 2 bytes; an offset equal to the
  // size gives 0 bytes and skips pread.
  const auto count = static_cast<std::size_t>(std::min(file.size - *request.offset, *request.length));
  std::vector<std::uint8_t> data(count);
  const ssize_t got = count == 0 ? 0 : ::pread(fd, data.data(), count, static_cast<off_t>(*request.offset));
  if (got < 0) return std::unexpected(AttachmentFailure::unavailable);
  // pread may return fewer bytes than asked, so the buffer is cut to what arrived and the digest
  // covers exactly those bytes.
  data.resize(static_cast<std::size_t>(got));

  // Describing the file again refuses data read while the file was changing.
  auto again = describeOpenItem(fd, file.id, file.name);
  if (!again) return std::unexpected(again.error());
  if (again->etag != file.etag) return std::unexpected(AttachmentFailure::changed);

  auto reply = AttachmentReply::to(request.id);
  reply.sha256 = hash(data);
  reply.data = std::move(data);
  return reply;
}

}  // namespace varnex::attachments
