#include "app/attached_folder_mount.h"

#include "session/identifier.h"

#include <cstdlib>
#include <set>
#include <system_error>

namespace varnex::app {

namespace text = attached_folder_text;

AttachedFolderMount::AttachedFolderMount(std::shared_ptr<platform::FolderMounter> mounter,
                                         std::filesystem::path mounts)
    : mounter_(std::move(mounter)), mounts_(std::move(mounts)) {}

AttachedFolderMount::~AttachedFolderMount() { *alive_ = false; }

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
  std::filesystem::create_directories(point, error);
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
    if (!error) {
      std::error_code ignored;
      std::filesystem::remove(point, ignored);
    }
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
  std::set<std::filesystem::path> stillMounted;
  if (mounter_)
    for (const auto& point : mounter_->mountedBelow(mounts_))
      if (!mounter_->unmountNow(point)) stillMounted.insert(point);
  for (const auto& entry : std::filesystem::directory_iterator(mounts_, error)) {
    std::error_code ignored;
    // Only empty folders go: one that holds anything stays.
    if (!stillMounted.contains(entry.path()) && entry.is_directory(ignored) && !entry.is_symlink(ignored))
      std::filesystem::remove(entry.path(), ignored);
  }
}

void AttachedFolderMount::unmountForQuit() {
  if (!mount_ || !mounter_) return;
  if (mounter_->unmountNow(*mount_)) {
    std::error_code ignored;
    std::filesystem::remove(*mount_, ignored);
    mount_.reset();
    mountSource_.reset();
  }
}

}  // namespace varnex::app
