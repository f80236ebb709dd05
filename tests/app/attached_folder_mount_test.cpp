/*
 * Drives AttachedFolderMount against a fake mounter whose finish calls stand in for the
 * asynchronous answers to mount, reveal and unmount, so each test steps the mount through its
 * states explicitly. The fixture gives every test its own temporary mounts folder, records each
 * status text and the latest open-button state, and deletes the folder tree before and after.
 * Checks look at the calls the fake recorded, the last status text, and the files left in the
 * mounts folder. Those files include the ".lock" file beside each point, which a second instance's
 * stale sweep uses to tell live mount points from abandoned ones.
 */
#include "app/attached_folder_mount.h"

#include "platform/fake/fake_folder_mounter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

namespace varnex::app {
namespace {

namespace fs = std::filesystem;
namespace text = attached_folder_text;

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name make the root unique per process and per test, so parallel runs and
    // successive tests never share a mounts folder; mounts_ sits two levels below that root.
    mounts_ = fs::temp_directory_path() /
              ("varnex-mounts-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
              "Brevont" / "Mounts";
    // Clears a root that an earlier crashed run with the same pid and test name may have left, so
    // checks such as fs::is_empty(mounts_) start from nothing.
    fs::remove_all(mounts_.parent_path().parent_path());
    mounter_ = std::make_shared<platform::FakeFolderMounter>();
    mount_ = std::make_unique<AttachedFolderMount>(mounter_, mounts_);
    // Kept in order, so a test can check either the last text or that no text came at all.
    mount_->onStatus = [this](const std::string& t) { statuses_.push_back(t); };
    mount_->onOpenButton = [this](bool enabled) { button_ = enabled; };
  }
  void TearDown() override { fs::remove_all(mounts_.parent_path().parent_path()); }

  // Shares a folder and mounts it to the end: opened in the file manager.
  void mounted(const std::string& url = "http://127.0.0.1:1/S/") {
    mount_->setWorkspace(url, "Photos");
    mount_->openAttachedFolder();
    // Answers the pending mount with success and then the reveal it starts, leaving a mount point
    // and the opened status.
    mounter_->finishMount(true);
    mounter_->finishReveal(true);
  }

  fs::path mounts_;
  std::shared_ptr<platform::FakeFolderMounter> mounter_;
  std::unique_ptr<AttachedFolderMount> mount_;
  std::vector<std::string> statuses_;
  // Starts false; only setWorkspace and the mount's own transitions change it.
  bool button_ = false;
};

TEST_F(MountTest, OpenWithoutAFolderAsksForOne) {
  mount_->openAttachedFolder();
  // With no workspace set, opening only asks for a share and never calls the mounter.
  EXPECT_EQ(statuses_, std::vector<std::string>{std::string(text::kShareFirst)});
  EXPECT_TRUE(mounter_->mounts.empty());
}

TEST_F(MountTest, OpenMountsUnderAFreshFolderWithTheVolumeNameThenReveals) {
  mount_->setWorkspace("http://127.0.0.1:1/S/", "Photos");
  EXPECT_TRUE(button_);
  mount_->openAttachedFolder();
  ASSERT_EQ(mounter_->mounts.size(), 1u);
  const auto& call = mounter_->mounts[0];
  EXPECT_EQ(call.volumeName, "Varnex \xC2\xB7 Photos");
  EXPECT_EQ(call.url, "http://127.0.0.1:1/S/");
  // The point is a new directory directly inside mounts_, and it already exists before the mounter
  // answers.
  EXPECT_EQ(call.path.parent_path(), mounts_);
  EXPECT_TRUE(fs::is_directory(call.path));
  // The button is off while the mount is pending and comes back on finishMount.
  EXPECT_FALSE(button_);
  EXPECT_TRUE(mount_->attachingFolder());
  mounter_->finishMount(true);
  EXPECT_TRUE(button_);
  EXPECT_EQ(mount_->mountPoint(), call.path);
  EXPECT_EQ(mount_->mountSource(), "http://127.0.0.1:1/S/");
  ASSERT_EQ(mounter_->reveals.size(), 1u);
  mounter_->finishReveal(true);
  EXPECT_EQ(statuses_.back(), text::kOpened);
}

TEST_F(MountTest, OpeningTwiceMountsOnceAndRevealsAgain) {
  mounted();
  // Already mounted, so opening reveals the existing point again instead of mounting a second
  // time.
  mount_->openAttachedFolder();
  EXPECT_EQ(mounter_->mounts.size(), 1u);
  EXPECT_EQ(mounter_->reveals.size(), 2u);
}

TEST_F(MountTest, OpenIsIgnoredWhileMountingOrUnmounting) {
  mount_->setWorkspace("http://127.0.0.1:1/S/", "Photos");
  mount_->openAttachedFolder();
  // The second open arrives while the first mount is still pending and is dropped.
  mount_->openAttachedFolder();
  EXPECT_EQ(mounter_->mounts.size(), 1u);
  mounter_->finishMount(true);
  mount_->ejectAttachment();
  // Dropped as well, because the eject's unmount has not answered yet.
  mount_->openAttachedFolder();
  EXPECT_EQ(mounter_->mounts.size(), 1u);
  EXPECT_EQ(statuses_.size(), 0u);  // the reveal has not answered either
}

TEST_F(MountTest, FailedMountRemovesItsFolder) {
  mount_->setWorkspace("http://127.0.0.1:1/S/", "Photos");
  mount_->openAttachedFolder();
  const auto point = mounter_->mounts[0].path;
  mounter_->finishMount(false);
  // A failed mount deletes the directory made for it, so no empty point is left for the stale
  // sweep.
  EXPECT_FALSE(fs::exists(point));
  EXPECT_EQ(statuses_.back(), text::kMountFailed);
  EXPECT_FALSE(mount_->mountPoint());
  EXPECT_TRUE(button_);
}

TEST_F(MountTest, MounterThatCannotStartReportsTheWorkspace) {
  mount_->setWorkspace("http://127.0.0.1:1/S/", "Photos");
  // refuseStart makes the fake decline to start; the model then reports kCannotCreate, clears its
  // attaching state and leaves neither point nor lock behind.
  mounter_->refuseStart = true;
  mount_->openAttachedFolder();
  EXPECT_EQ(statuses_.back(), text::kCannotCreate);
  EXPECT_FALSE(mount_->attachingFolder());
  EXPECT_TRUE(button_);
  EXPECT_TRUE(fs::is_empty(mounts_));
}

TEST_F(MountTest, FolderChangeWhileMountingUnmountsTheFreshMountWithoutRevealing) {
  mount_->setWorkspace("http://127.0.0.1:1/A/", "A");
  mount_->openAttachedFolder();
  mount_->setWorkspace("http://127.0.0.1:1/B/", "B");  // nothing mounted yet: nothing to unmount
  EXPECT_TRUE(mounter_->unmounts.empty());
  // The late success belongs to the old workspace, so the model unmounts it rather than revealing
  // it.
  mounter_->finishMount(true);
  EXPECT_TRUE(mounter_->reveals.empty());
  ASSERT_EQ(mounter_->unmounts.size(), 1u);
  const auto point = mounter_->unmounts[0].path;
  mounter_->finishUnmount(true);
  EXPECT_FALSE(fs::exists(point));
  EXPECT_FALSE(mount_->mountPoint());
}

TEST_F(MountTest, OpeningANewFolderFirstUnmountsTheOldOneOrSaysItIsBusy) {
  mounted("http://127.0.0.1:1/A/");
  // The workspace callback unmounts at once; with a busy volume the old mount stays.
  mount_->setWorkspace("http://127.0.0.1:1/B/", "B");
  mounter_->finishUnmount(false);
  ASSERT_TRUE(mount_->mountPoint());
  mount_->openAttachedFolder();
  // Opening while the old mount is still there retries its unmount first, which makes the second
  // unmount call.
  ASSERT_EQ(mounter_->unmounts.size(), 2u);
  mounter_->finishUnmount(false);
  // A busy old volume stops the open: the status is kPreviousBusy and nothing new is mounted.
  EXPECT_EQ(statuses_.back(), text::kPreviousBusy);
  EXPECT_EQ(mounter_->mounts.size(), 1u);
  mount_->openAttachedFolder();
  // Only once the old unmount succeeds does the open go on to mount the new URL.
  mounter_->finishUnmount(true);
  ASSERT_EQ(mounter_->mounts.size(), 2u);
  EXPECT_EQ(mounter_->mounts[1].url, "http://127.0.0.1:1/B/");
}

TEST_F(MountTest, EjectTexts) {
  // Ejecting with nothing mounted only reports it.
  mount_->ejectAttachment();
  EXPECT_EQ(statuses_.back(), text::kNothingMounted);
  mounted();
  mount_->ejectAttachment();
  mount_->ejectAttachment();  // while unmounting
  EXPECT_EQ(statuses_.back(), text::kEjectBusy);
  // A busy answer keeps the mount point and the busy text.
  mounter_->finishUnmount(false);
  EXPECT_EQ(statuses_.back(), text::kEjectBusy);
  EXPECT_TRUE(mount_->mountPoint());
  mount_->ejectAttachment();
  mounter_->finishUnmount(true);
  EXPECT_EQ(statuses_.back(), text::kEjected);
  EXPECT_FALSE(mount_->mountPoint());
  EXPECT_TRUE(button_);  // the folder is still shared
}

TEST_F(MountTest, RevealFailureAndLateRevealAfterTheMountChanged) {
  mount_->setWorkspace("http://127.0.0.1:1/S/", "Photos");
  mount_->openAttachedFolder();
  mounter_->finishMount(true);
  mounter_->finishReveal(false);
  EXPECT_EQ(statuses_.back(), text::kOpenFailed);
  // Starts a second reveal that is left unanswered while the mount is ejected and unmounted below.
  mount_->openAttachedFolder();
  mount_->ejectAttachment();
  mounter_->finishUnmount(true);
  const auto before = statuses_.size();
  // The stale reveal answers after its mount is gone and adds no status.
  mounter_->finishReveal(true);
  EXPECT_EQ(statuses_.size(), before);
}

TEST_F(MountTest, QuitUnmountsAndLaunchRemovesStaleMountPoints) {
  mounted();
  const auto point = *mount_->mountPoint();
  // The quit path unmounts at once through the fake's synchronous call, recorded in unmountedNow,
  // and removes the point without waiting for an answer.
  mount_->unmountForQuit();
  EXPECT_EQ(mounter_->unmountedNow, std::vector<fs::path>{point});
  EXPECT_FALSE(fs::exists(point));

  fs::create_directories(mounts_ / "stale-mounted");
  fs::create_directories(mounts_ / "stale-empty");
  fs::create_directories(mounts_ / "stale-busy");
  // stale-busy is both mounted and busy, so its unmount fails and the sweep keeps its directory;
  // stale-empty is not mounted and is removed.
  mounter_->mounted = {mounts_ / "stale-mounted", mounts_ / "stale-busy"};
  mounter_->busy = {mounts_ / "stale-busy"};
  mount_->removeStaleMounts();
  EXPECT_FALSE(fs::exists(mounts_ / "stale-mounted"));
  EXPECT_FALSE(fs::exists(mounts_ / "stale-empty"));
  EXPECT_TRUE(fs::exists(mounts_ / "stale-busy"));
}

TEST_F(MountTest, LaunchLeavesTheMountPointsOfALiveHostAlone) {
  // This fixture's host is live on another display, with its folder mounted.
  mounted();
  const auto livePoint = *mount_->mountPoint();
  // A live mount keeps a lock file named after its point plus ".lock".
  EXPECT_TRUE(fs::exists(fs::path(livePoint.string() + ".lock")));
  // Left by hosts that are gone: one with a lock file nobody holds, one from before lock files.
  const auto staleLocked = mounts_ / "stale-locked";
  fs::create_directories(staleLocked);
  { std::ofstream(staleLocked.string() + ".lock"); }
  const auto staleBare = mounts_ / "stale-bare";
  fs::create_directories(staleBare);
  const auto orphanLock = mounts_ / "orphan.lock";
  { std::ofstream(orphanLock.string()); }

  // A second host of the same user launches with the same mounts folder.
  auto otherMounter = std::make_shared<platform::FakeFolderMounter>();
  otherMounter->mounted = {livePoint, staleLocked};
  // A second instance on the same mounts folder, as a second host of the same user would have.
  AttachedFolderMount other(otherMounter, mounts_);
  other.removeStaleMounts();
  // livePoint is listed as mounted too, but its lock is held by the first instance, so only
  // staleLocked is unmounted.
  EXPECT_EQ(otherMounter->unmountedNow, std::vector<fs::path>{staleLocked});
  EXPECT_TRUE(fs::is_directory(livePoint));
  EXPECT_TRUE(fs::exists(fs::path(livePoint.string() + ".lock")));
  EXPECT_FALSE(fs::exists(staleLocked));
  EXPECT_FALSE(fs::exists(staleLocked.string() + ".lock"));
  EXPECT_FALSE(fs::exists(staleBare));
  // A lock file with no point beside it is removed as well.
  EXPECT_FALSE(fs::exists(orphanLock));

  // The first host ends without unmounting: its point is stale now and the next launch removes it.
  mount_.reset();
  otherMounter->unmountedNow.clear();
  other.removeStaleMounts();
  // Destroying the first instance released its lock without unmounting, so the sweep now treats
  // livePoint as stale.
  EXPECT_EQ(otherMounter->unmountedNow, std::vector<fs::path>{livePoint});
  EXPECT_FALSE(fs::exists(livePoint));
  EXPECT_FALSE(fs::exists(livePoint.string() + ".lock"));
  EXPECT_TRUE(fs::is_empty(mounts_));
}

// A second host's launch removes every mount point without a held lock. Were the folder made before its
// lock, a launch in between would take the fresh point for stale: the lock file comes first.
TEST_F(MountTest, TheLockFileExistsBeforeTheMountPointDoes) {
  fs::create_directories(mounts_);
  // Non-blocking, so the read loop below ends when the queue is drained instead of waiting.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // IN_CREATE reports every entry made directly in mounts_, in the order it was made.
  ASSERT_GE(::inotify_add_watch(watch, mounts_.c_str(), IN_CREATE), 0);
  mount_->setWorkspace("http://127.0.0.1:1/S/", "Photos");
  mount_->openAttachedFolder();
  ASSERT_EQ(mounter_->mounts.size(), 1u);
  const fs::path point = mounter_->mounts[0].path;

  // Everything made in the mounts folder, in order.
  std::vector<std::string> made;
  alignas(inotify_event) char buffer[4096];
  // read returns -1 once the queue is empty, which ends the loop.
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) made.emplace_back(event->name);
      // Each record is the fixed header followed by len bytes of name, padding included.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  const std::string name = point.filename().string();
  // The lock file must come first; a point made before its lock could be swept by a launch in
  // between.
  EXPECT_EQ(made, (std::vector<std::string>{name + ".lock", name}));

  // And a launch while mounting leaves the point alone.
  AttachedFolderMount other(std::make_shared<platform::FakeFolderMounter>(), mounts_);
  other.removeStaleMounts();
  // The other instance's sweep finds the point's lock already held and leaves it, even though the
  // mount has not answered yet.
  EXPECT_TRUE(fs::is_directory(point));
  mounter_->finishMount(true);
  EXPECT_EQ(mount_->mountPoint(), point);
}

TEST_F(MountTest, MountPointLockIsHeldFromMountUntilUnmount) {
  mount_->setWorkspace("http://127.0.0.1:1/S/", "Photos");
  mount_->openAttachedFolder();
  const fs::path lock = mounter_->mounts[0].path.string() + ".lock";
  const auto lockedElsewhere = [&] {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // A new open file description gets its own flock, so a failing non-blocking exclusive lock
    // means the model holds it; a missing file counts as not held.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  };
  EXPECT_TRUE(lockedElsewhere());  // already while mounting
  mounter_->finishMount(true);
  mounter_->finishReveal(true);
  EXPECT_TRUE(lockedElsewhere());
  mount_->ejectAttachment();
  mounter_->finishUnmount(true);
  EXPECT_FALSE(fs::exists(lock));
  // Both the point and its lock are gone after the unmount.
  EXPECT_TRUE(fs::is_empty(mounts_));
}

}  // namespace
}  // namespace varnex::app
