#include "transfer/folder_archive.h"

#include "transfer/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace varnex::transfer {
namespace {

// Opens `components` below `root` one step at a time, never following a link, so a directory swapped for
// a link after the walk cannot lead the read outside the folder. The last step opens without blocking: a
// pipe swapped in for a file would otherwise hold the open until a writer comes, and the caller checks
// that what it got is a regular file before reading.
UniqueFd openBelow(int root, const std::vector<std::string>& components) {
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; current && i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    current = UniqueFd(::openat(current.get(), components[i].c_str(), flags));
  }
  return current;
}

// A file entry whose bytes are read only while the archive is written, so that a large folder never
// needs one open descriptor per file. Exactly the size seen during the walk is stored; a file that shrank
// meanwhile fails the archive rather than storing a length that does not match its entry.
struct LazyFile {
  int root = -1;
  bool* notRegular = nullptr;  // set when the item became something other than a regular file
  std::vector<std::string> components;
  std::stop_token stop;
  zip_uint64_t size = 0;
  time_t mtime = 0;
  UniqueFd fd;
  zip_uint64_t done = 0;
  zip_error_t error{};

  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<LazyFile*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN: {
        if (self->stop.stop_requested()) {
          zip_error_set(&self->error, ZIP_ER_CANCELLED, 0);
          return -1;
        }
        errno = 0;
        self->fd = openBelow(self->root, self->components);
        struct stat st {};
        if (!self->fd || ::fstat(self->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
          if (self->fd || errno == ELOOP) *self->notRegular = true;
          zip_error_set(&self->error, ZIP_ER_OPEN, errno == 0 ? EINVAL : errno);
          self->fd.reset();
          return -1;
        }
        self->done = 0;
        return 0;
      }
      case ZIP_SOURCE_READ: {
        if (self->stop.stop_requested()) {
          zip_error_set(&self->error, ZIP_ER_CANCELLED, 0);
          return -1;
        }
        const zip_uint64_t want = std::min(length, self->size - self->done);
        if (want == 0) return 0;
        const ssize_t got = ::read(self->fd.get(), data, want);
        if (got < 0) {
          zip_error_set(&self->error, ZIP_ER_READ, errno);
          return -1;
        }
        if (got == 0) {
          zip_error_set(&self->error, ZIP_ER_READ, EIO);
          return -1;
        }
        self->done += static_cast<zip_uint64_t>(got);
        return got;
      }
      case ZIP_SOURCE_CLOSE:
        self->fd.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = self->size;
        st->mtime = self->mtime;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, length);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&self->error);
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

class Archiver {
 public:
  Archiver(zip_t* archive, int root, std::stop_token stop)
      : archive_(archive), root_(root), stop_(std::move(stop)) {}

  std::expected<void, SnapshotError> walk(int directory, std::vector<std::string>& components,
                                          const std::string& prefix) {
    const int duplicate = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    DIR* stream = duplicate >= 0 ? ::fdopendir(duplicate) : nullptr;
    if (stream == nullptr) {
      const int openError = errno;
      if (duplicate >= 0) ::close(duplicate);
      return std::unexpected(SnapshotError::system(openError));
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    const int readError = errno;
    ::closedir(stream);  // closes the duplicate descriptor too
    if (readError != 0) return std::unexpected(SnapshotError::system(readError));
    std::sort(names.begin(), names.end());  // the same folder always gives the same archive

    for (const auto& name : names) {
      if (stop_.stop_requested()) return std::unexpected(SnapshotError{SnapshotError::Kind::cancelled});
      struct stat st {};
      if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since the listing
        return std::unexpected(SnapshotError::system(errno));
      }
      // Links, sockets, devices and pipes are left out, and so are names an extractor could read as a
      // path: "\\" is a separator to some of them.
      if ((!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) || name.find('\\') != std::string::npos) {
        ++leftOut_;
        continue;
      }
      const std::string entryName = prefix + name;
      components.push_back(name);
      std::expected<void, SnapshotError> added;
      if (S_ISDIR(st.st_mode)) {
        added = addDirectory(directory, components, entryName, st);
      } else {
        added = addFile(components, entryName, st);
      }
      components.pop_back();
      if (!added) return added;
    }
    return {};
  }

  [[nodiscard]] std::size_t leftOut() const { return leftOut_; }
  // An item the walk saw as a regular file was something else when its bytes were read.
  [[nodiscard]] bool swapped() const { return notRegular_; }

 private:
  std::expected<void, SnapshotError> addDirectory(int parent, std::vector<std::string>& components,
                                                  const std::string& entryName, const struct stat& st) {
    UniqueFd child(
        ::openat(parent, components.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return std::unexpected(SnapshotError::system(errno));
    const zip_int64_t index = zip_dir_add(archive_, entryName.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return std::unexpected(archiveError());
    (void)zip_file_set_mtime(archive_, static_cast<zip_uint64_t>(index), st.st_mtim.tv_sec, 0);
    return walk(child.get(), components, entryName + "/");
  }

  std::expected<void, SnapshotError> addFile(const std::vector<std::string>& components,
                                             const std::string& entryName, const struct stat& st) {
    auto* lazy = new LazyFile;
    lazy->root = root_;
    lazy->notRegular = &notRegular_;
    lazy->components = components;
    lazy->stop = stop_;
    lazy->size = static_cast<zip_uint64_t>(st.st_size);
    lazy->mtime = st.st_mtim.tv_sec;
    zip_error_init(&lazy->error);
    zip_source_t* source = zip_source_function_create(&LazyFile::callback, lazy, nullptr);
    if (source == nullptr) {
      zip_error_fini(&lazy->error);
      delete lazy;
      return std::unexpected(SnapshotError::system(ENOMEM));
    }
    if (zip_file_add(archive_, entryName.c_str(), source, ZIP_FL_ENC_GUESS) < 0) {
      zip_source_free(source);
      return std::unexpected(archiveError());
    }
    return {};
  }

  SnapshotError archiveError() const {
    return SnapshotError::system(zip_error_code_system(zip_get_error(archive_)));
  }

  zip_t* archive_;
  int root_;
  std::stop_token stop_;
  std::size_t leftOut_ = 0;
  bool notRegular_ = false;
};

}  // namespace

std::string itemName(const std::filesystem::path& source) {
  auto path = source.lexically_normal();
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  return path.filename().string();
}

std::expected<std::size_t, SnapshotError> writeFolderArchive(const std::filesystem::path& folder,
                                                             const std::filesystem::path& archivePath,
                                                             std::stop_token stop,
                                                             const std::function<void()>& afterWalk) {
  // The top entry is the folder's own name, never "", "." or "/": those would root the entries at the
  // extractor's filesystem root or let them mix with what its folder holds.
  const std::string top = itemName(folder);
  if (top.empty() || top == "." || top == ".." || top.find('\\') != std::string::npos)
    return std::unexpected(SnapshotError{});
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(errno == ELOOP ? SnapshotError{} : SnapshotError::system(errno));
  int openError = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_EXCL, &openError);
  if (archive == nullptr) return std::unexpected(SnapshotError::system(EIO));
  std::vector<std::string> components;
  Archiver archiver(archive, root.get(), stop);
  auto walked = [&]() -> std::expected<void, SnapshotError> {
    const zip_int64_t index = zip_dir_add(archive, top.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0)
      return std::unexpected(SnapshotError::system(zip_error_code_system(zip_get_error(archive))));
    return archiver.walk(root.get(), components, top + "/");
  }();
  if (!walked) {
    zip_discard(archive);
    return std::unexpected(walked.error());
  }
  if (afterWalk) afterWalk();
  if (zip_close(archive) != 0) {
    const zip_error_t* error = zip_get_error(archive);
    const SnapshotError failure = zip_error_code_zip(error) == ZIP_ER_CANCELLED || stop.stop_requested()
                                      ? SnapshotError{SnapshotError::Kind::cancelled}
                                  : archiver.swapped() ? SnapshotError{}
                                                       : SnapshotError::system(zip_error_code_system(error));
    zip_discard(archive);
    return std::unexpected(failure);
  }
  return archiver.leftOut();
}

}  // namespace varnex::transfer
