#pragma once

#include "platform/folder_mounter.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The viewer's shared folder in the desktop's file system: "Open attached folder" mounts the session's
// workspace URL read-only under the data folder ("Brevont/Mounts/<UUID>") and opens it in the file
// manager; "Eject" unmounts it. At most one mount and one unmount run at a time. The mount is removed
// when the program quits, and mount points that an abrupt end left behind are removed at launch.
//
// Owned by the controller; main thread only. Every text goes to `onStatus` (the main status line).
namespace varnex::app {

namespace attached_folder_text {
inline constexpr std::string_view kShareFirst =
    "Share a Files folder from Attached Devices on your iPhone or iPad first.";
inline constexpr std::string_view kPreviousBusy =
    "The previous folder is busy. Close files using it, eject it, then open the new folder.";
inline constexpr std::string_view kCannotCreate = "Could not create the attached-folder workspace.";
inline constexpr std::string_view kMountFailed =
    "The file manager could not attach the folder. Keep the mobile app open and share it again.";
inline constexpr std::string_view kOpened = "Attached folder opened in the file manager · Read-only";
inline constexpr std::string_view kOpenFailed =
    "The file manager could not open the folder. Keep Varnex open on the iPhone or iPad, then try again.";
inline constexpr std::string_view kNothingMounted = "No attached folder is mounted in the file manager.";
inline constexpr std::string_view kEjected =
    "Folder ejected. To end its access, tap Disconnect folder on the iPhone or iPad.";
// The attached-folder line when a share is refused for its folder's name.
inline constexpr std::string_view kRefusedName =
    "The shared folder's name has characters that could mislead or break paths. Rename it on the "
    "iPhone or iPad and share it again.";
inline constexpr std::string_view kEjectBusy =
    "The folder is busy. Close files using it in the file manager or other apps, then try ejecting again.";
}  // namespace attached_folder_text

class AttachedFolderMount {
 public:
  // `mounts` is the folder that holds the mount points; nullptr `mounter` means mounting is unavailable
  // (every open then reports that the workspace could not be created).
  AttachedFolderMount(std::shared_ptr<platform::FolderMounter> mounter, std::filesystem::path mounts);
  ~AttachedFolderMount();
  AttachedFolderMount(const AttachedFolderMount&) = delete;
  AttachedFolderMount& operator=(const AttachedFolderMount&) = delete;

  // "$XDG_DATA_HOME/Brevont/Mounts" (XDG_DATA_HOME defaulting to ~/.local/share).
  [[nodiscard]] static std::filesystem::path defaultMountsFolder();

  std::function<void(const std::string& text)> onStatus;
  // The open button's state: enabled exactly when a folder is shared and no child process runs.
  std::function<void(bool enabled)> onOpenButton;

  // The session's workspace: its URL (none when no folder is shared) and the folder's display name.
  void setWorkspace(std::optional<std::string> url, std::string name);
  void openAttachedFolder();
  void ejectAttachment();
  // Unmounts the current mount, if any; `completion(true)` when nothing is left mounted.
  void unmountAttachment(std::function<void(bool)> completion = {});
  // At launch: unmounts and removes mount points left in the mounts folder by a host that is gone. A
  // live host of the same user (on another X display, say) holds a lock on each of its mount points:
  // "<mount point>.lock", locked with flock from before the mount until its folder is removed. A point
  // whose lock can be taken, or that has none, is stale; a locked one is left alone.
  void removeStaleMounts();
  // At quit: unmounts the current mount and removes its folder, waiting for the outcome.
  void unmountForQuit();

  [[nodiscard]] bool attachingFolder() const { return attaching_; }
  [[nodiscard]] bool unmountingFolder() const { return unmounting_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& mountPoint() const { return mount_; }
  [[nodiscard]] const std::optional<std::string>& mountSource() const { return mountSource_; }

 private:
  void status(std::string_view text);
  void updateButton();
  void reveal(const std::filesystem::path& mountPoint);
  // Gives up the current mount point's lock and removes its lock file.
  void releaseLock();

  std::shared_ptr<platform::FolderMounter> mounter_;
  const std::filesystem::path mounts_;
  std::optional<std::string> url_;
  std::string name_ = "Attached folder";
  std::optional<std::filesystem::path> mount_;
  std::optional<std::string> mountSource_;
  bool attaching_ = false;
  bool unmounting_ = false;
  int lock_ = -1;  // the flock-held lock file of the mount point in use, or -1
  std::filesystem::path lockFile_;
  // Cleared on destruction: a completion that arrives later does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace varnex::app
