#pragma once

#include "platform/folder_mounter.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varnex::platform {

// Records every mount, unmount and reveal and keeps its completion until the test finishes it with
// `finishMount`, `finishUnmount` or `finishReveal`. `refuseStart` makes the next start fail.
struct FakeFolderMounter final : FolderMounter {
  struct Call {
    std::string url;
    std::string volumeName;
    std::filesystem::path path;
    Done done;
  };
  std::vector<Call> mounts;
  std::vector<Call> unmounts;
  std::vector<Call> reveals;
  std::set<std::filesystem::path> mounted;
  std::vector<std::filesystem::path> unmountedNow;
  std::set<std::filesystem::path> busy;  // unmountNow fails for these
  bool refuseStart = false;

  bool mount(const std::string& url, const std::string& volumeName, const std::filesystem::path& mountPoint,
             Done done) override {
    if (std::exchange(refuseStart, false)) return false;
    mounts.push_back({url, volumeName, mountPoint, std::move(done)});
    return true;
  }
  bool unmount(const std::filesystem::path& mountPoint, Done done) override {
    if (std::exchange(refuseStart, false)) return false;
    unmounts.push_back({{}, {}, mountPoint, std::move(done)});
    return true;
  }
  bool unmountNow(const std::filesystem::path& mountPoint) override {
    unmountedNow.push_back(mountPoint);
    if (busy.contains(mountPoint)) return false;
    mounted.erase(mountPoint);
    return true;
  }
  bool reveal(const std::filesystem::path& folder, Done done) override {
    if (std::exchange(refuseStart, false)) return false;
    reveals.push_back({{}, {}, folder, std::move(done)});
    return true;
  }
  std::vector<std::filesystem::path> mountedBelow(const std::filesystem::path& parent) override {
    std::vector<std::filesystem::path> below;
    for (const auto& path : mounted)
      if (path.parent_path() == parent) below.push_back(path);
    return below;
  }

  // Each finishes the latest call of its kind; the record stays for the test to read.
  void finishMount(bool ok) {
    if (ok) mounted.insert(mounts.back().path);
    std::exchange(mounts.back().done, nullptr)(ok);
  }
  void finishUnmount(bool ok) {
    if (ok) mounted.erase(unmounts.back().path);
    std::exchange(unmounts.back().done, nullptr)(ok);
  }
  void finishReveal(bool ok) { std::exchange(reveals.back().done, nullptr)(ok); }
};

}  // namespace varnex::platform
