#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Mounting the attached folder's loopback WebDAV URL read-only in the desktop's file system, unmounting
// it, and opening a folder in the file manager. Each step runs a child process (an argument list, never
// a shell) and reports its outcome later on the main thread. The URL holds the workspace's capability
// secret: an implementation never puts it into a process's arguments or the mount table.
//
// Main thread only. Completions never run inside the call that started them.
namespace varnex::platform {

class FolderMounter {
 public:
  using Done = std::function<void(bool succeeded)>;

  virtual ~FolderMounter() = default;

  // Mounts `url` read-only on the existing, empty folder `mountPoint`, named `volumeName`. False when the
  // process could not be started (then `done` is never called); otherwise `done(true)` once it is mounted,
  // `done(false)` when mounting failed.
  [[nodiscard]] virtual bool mount(const std::string& url, const std::string& volumeName,
                                   const std::filesystem::path& mountPoint, Done done) = 0;
  // Unmounts `mountPoint`. False when the process could not be started; `done(false)` while the volume is
  // busy or on any other failure.
  [[nodiscard]] virtual bool unmount(const std::filesystem::path& mountPoint, Done done) = 0;
  // Unmounts `mountPoint` and waits (a few seconds at most) for the outcome: for the program's start and
  // end, when no event loop will deliver a completion.
  [[nodiscard]] virtual bool unmountNow(const std::filesystem::path& mountPoint) = 0;
  // Opens `folder` in the file manager ("xdg-open"). False when that could not be started.
  [[nodiscard]] virtual bool reveal(const std::filesystem::path& folder, Done done) = 0;
  // The folders below `parent` that are mount points now (left by an earlier run that ended abruptly).
  [[nodiscard]] virtual std::vector<std::filesystem::path> mountedBelow(
      const std::filesystem::path& parent) = 0;
};

// rclone's read-only FUSE mount; nullptr when rclone or FUSE is missing.
[[nodiscard]] std::unique_ptr<FolderMounter> makeFolderMounter();

}  // namespace varnex::platform
