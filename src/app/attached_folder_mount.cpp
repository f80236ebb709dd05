#include "app/attached_folder_mount.h"

#include "session/identifier.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace varnex::app {

namespace text = attached_folder_text;

namespace {

std::filesystem::path lockFileOf(const std::filesystem::path& point) {
  auto file = point;
  file += ".lock";
  return file;
}

enum class LockState { taken, absent, held };

// Tries to take the lock of a mount point without waiting. `fd` receives the open descriptor of a taken
// lock. A file that cannot be opened for another reason than its absence counts as held: nothing is
// removed that might be in use.
LockState takeLock(const std::filesystem::path& file, bool create, int& fd) {
  fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return errno == ENOENT ? LockState::absent : LockState::held;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(std::exchange(fd, -1));
    return LockState::held;
  }
  // Another launch may have taken the file for an orphan and removed it between our open and our lock:
  // a lock on a file no longer at that name guards nothing.
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::lstat(file.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
      opened.st_dev != named.st_dev) {
    ::close(std::exchange(fd, -1));
    return LockState::held;
  }
  return LockState::taken;
}

}  // namespace

AttachedFolderMount::AttachedFolderMount(std::shared_ptr<platform::FolderMounter> mounter,
                                         std::filesystem::path mounts)
    : mounter_(std::move(mounter)), mounts_(std::move(mounts)) {}

// The lock file stays when the host ends with its folder still mounted: the next launch finds its lock
// free and removes the stale mount point.
AttachedFolderMount::~AttachedFolderMount() {
  *alive_ = false;
  if (lock_ >= 0) ::close(lock_);
}

void AttachedFolderMount::releaseLock() {
  if (lock_ < 0) return;
  std::error_code ignored;
  std::filesystem::remove(lockFile_, ignored);
  ::close(std::exchange(lock_, -1));
}

std::filesystem::path AttachedFolderMount::defaultMountsFolder() {
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    data = std::filesystem::path(home) / ".local" / "share";
  }
  return data / "Brevont" / "Mounts";
}

void AttachedFolderMount::status(std::string_view message) {
  if (onStatus) onStatus(std::string(message));
}

void AttachedFolderMount::updateButton() {
  if (onOpenButton) onOpenButton(url_.has_value() && !attaching_ && !unmounting_);
}

void AttachedFolderMount::setWorkspace(std::optional<std::string> url, std::string name) {
  // Every change, a new folder too, first takes the old mount away.
  unmountAttachment();
  url_ = std::move(url);
  name_ = std::move(name);
  updateButton();
}

void AttachedFolderMount::openAttachedFolder() {
  if (attaching_ || unmounting_) return;
  if (!url_) {
    status(text::kShareFirst);
    return;
  }
  if (mount_) {
    if (mountSource_ == url_) {
      reveal(*mount_);
      return;
    }
    unmountAttachment([this, alive = std::weak_ptr<bool>(alive_)](bool unmounted) {
      if (!alive.lock()) return;
      if (unmounted) {
        openAttachedFolder();
      } else {
        status(text::kPreviousBusy);
      }
    });
    return;
  }
  const auto point = mounts_ / session::makeLowercaseUUID();
  std::error_code error;
  std::filesystem::create_directories(mounts_, error);
  // Locked before the folder exists: another host's launch removes every mount point it finds without a
  // held lock, a fresh one too.
  if (!error) {
    lockFile_ = lockFileOf(point);
    if (takeLock(lockFile_, true, lock_) != LockState::taken)
      error = std::make_error_code(std::errc::device_or_resource_busy);
  }
  if (!error) std::filesystem::create_directory(point, error);
  const std::string url = *url_;
  attaching_ = true;
  updateButton();
  const bool started = !error && mounter_ &&
                       mounter_->mount(url, "Varnex · " + name_, point,
                                       [this, alive = std::weak_ptr<bool>(alive_), point, url](bool mounted) {
                                         if (!alive.lock()) return;
                                         attaching_ = false;
                                         updateButton();
                                         if (!mounted) {
                                           std::error_code ignored;
                                           std::filesystem::remove(point, ignored);
                                           releaseLock();
                                           status(text::kMountFailed);
                                           return;
                                         }
                                         mount_ = point;
                                         mountSource_ = url;
                                         if (url_ == url) {
                                           reveal(point);
                                         } else {
                                           // The shared folder changed while mounting.
                                           unmountAttachment();
                                         }
                                       });
  if (!started) {
    attaching_ = false;
    std::error_code ignored;
    std::filesystem::remove(point, ignored);
    releaseLock();
    updateButton();
    status(text::kCannotCreate);
  }
}

void AttachedFolderMount::reveal(const std::filesystem::path& mountPoint) {
  const auto shown = [this, alive = std::weak_ptr<bool>(alive_), mountPoint](bool opened) {
    if (!alive.lock() || mount_ != mountPoint) return;
    status(opened ? text::kOpened : text::kOpenFailed);
  };
  if (!mounter_ || !mounter_->reveal(mountPoint, shown)) shown(false);
}

void AttachedFolderMount::unmountAttachment(std::function<void(bool)> completion) {
  const auto complete = [&completion](bool result) {
    if (completion) completion(result);
  };
  if (unmounting_) {
    complete(false);
    return;
  }
  if (!mount_) {
    complete(true);
    return;
  }
  unmounting_ = true;
  updateButton();
  const auto point = *mount_;
  const bool started = mounter_ && mounter_->unmount(point, [this, alive = std::weak_ptr<bool>(alive_), point,
                                                             completion](bool unmounted) {
    if (!alive.lock()) return;
    if (unmounted) {
      std::error_code ignored;
      std::filesystem::remove(point, ignored);
      releaseLock();
      mount_.reset();
      mountSource_.reset();
    }
    unmounting_ = false;
    updateButton();
    if (completion) completion(unmounted);
  });
  if (!started) {
    unmounting_ = false;
    updateButton();
    complete(false);
  }
}

void AttachedFolderMount::ejectAttachment() {
  if (!mount_) {
    status(text::kNothingMounted);
    return;
  }
  unmountAttachment([this, alive = std::weak_ptr<bool>(alive_)](bool unmounted) {
    if (alive.lock()) status(unmounted ? text::kEjected : text::kEjectBusy);
  });
}

void AttachedFolderMount::removeStaleMounts() {
  std::error_code error;
  if (!std::filesystem::is_directory(mounts_, error)) return;
  // The locks of stale points are held until their folders are gone, so that no host starting at the
  // same time takes them for its own.
  std::set<std::filesystem::path> live;
  std::vector<std::pair<std::filesystem::path, int>> taken;
  const auto judge = [&](const std::filesystem::path& point) {
    if (live.contains(point) ||
        std::any_of(taken.begin(), taken.end(), [&](const auto& held) { return held.first == point; }))
      return;
    int fd = -1;
    switch (takeLock(lockFileOf(point), false, fd)) {
      case LockState::held:
        live.insert(point);
        break;
      case LockState::taken:
        taken.emplace_back(point, fd);
        break;
      case LockState::absent:
        taken.emplace_back(point, -1);
        break;
    }
  };
  std::vector<std::filesystem::path> mounted;
  if (mounter_) mounted = mounter_->mountedBelow(mounts_);
  for (const auto& point : mounted) judge(point);
  for (const auto& entry : std::filesystem::directory_iterator(mounts_, error)) {
    std::error_code ignored;
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) judge(entry.path());
  }
  std::set<std::filesystem::path> stillMounted;
  for (const auto& point : mounted)
    if (!live.contains(point) && !mounter_->unmountNow(point)) stillMounted.insert(point);
  for (const auto& [point, fd] : taken) {
    std::error_code ignored;
    // Only empty folders go: one that holds anything stays, with its lock file.
    if (!stillMounted.contains(point) && std::filesystem::remove(point, ignored))
      std::filesystem::remove(lockFileOf(point), ignored);
    if (fd >= 0) ::close(fd);
  }
  // Lock files whose mount point is gone and whose host ended.
  for (const auto& entry : std::filesystem::directory_iterator(mounts_, error)) {
    const auto& file = entry.path();
    std::error_code ignored;
    if (file.extension() != ".lock" || !entry.is_regular_file(ignored)) continue;
    auto point = file;
    point.replace_extension();
    if (std::filesystem::exists(point, ignored)) continue;
    int fd = -1;
    if (takeLock(file, false, fd) == LockState::taken) {
      std::filesystem::remove(file, ignored);
      ::close(fd);
    }
  }
}

void AttachedFolderMount::unmountForQuit() {
  if (!mount_ || !mounter_) return;
  if (mounter_->unmountNow(*mount_)) {
    std::error_code ignored;
    std::filesystem::remove(*mount_, ignored);
    releaseLock();
    mount_.reset();
    mountSource_.reset();
  }
}

}  // namespace varnex::app
