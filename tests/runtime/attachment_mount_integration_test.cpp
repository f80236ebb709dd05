#include "platform/folder_mounter.h"
#include "platform/system_clock.h"
#include "runtime/workspace/host_attachment_bridge.h"
#include "support/attachment_phone.h"
#include "support/child_lifetime.h"
#include "support/qt_test_loop.h"
#include "support/run_command.h"
#include "support/stepped_clock.h"

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

// One real read-only mount of a shared folder: rclone over FUSE reads the workspace, which reads a read
// store of a temporary tree; every file read back through the mount equals its source.
namespace varnex::runtime {
namespace {

namespace fs = std::filesystem;

using testing_support::spinFor;

// "sha256sum" of every file below `folder`, as sorted lines "<digest>  ./<path>". Run as a child
// process while the event loop serves the mount.
std::vector<std::string> digests(const fs::path& folder) {
  QProcess process;
  testing_support::endsWithTest(process);
  process.setWorkingDirectory(QString::fromStdString(folder.string()));
  process.start("find", {".", "-type", "f", "-exec", "sha256sum", "{}", "+"});
  EXPECT_TRUE(process.waitForStarted(10'000));
  EXPECT_TRUE(spinFor([&] { return process.state() == QProcess::NotRunning; }, 120));
  std::vector<std::string> lines;
  for (const auto& line : QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
    lines.push_back(line.toStdString());
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The command line of the process whose /proc folder is `process`, empty when it has none or has ended
// meanwhile: a process that exits between the listing and the read makes the read fail with ESRCH, which
// a stream would throw.
std::string commandLineOf(const fs::path& process) {
  const int file = ::open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return {};
  std::string arguments;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file, buffer, sizeof buffer);
    if (n <= 0) break;
    arguments.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(file);
  return arguments;
}

bool isMountPoint(const fs::path& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line))
    if (line.find(" " + path.string() + " ") != std::string::npos) return true;
  return false;
}

TEST(AttachmentMount, RcloneMountReadsTheSharedTreeAndEjects) {
  testing_support::application();
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available to this user";
  auto mounter = platform::makeFolderMounter();
  if (!mounter) GTEST_SKIP() << "rclone or fusermount3 is not installed";

  const fs::path root = fs::temp_directory_path() / ("varnex-mount-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path folder = root / "Shared";
  fs::create_directories(folder / "a b");
  std::ofstream(folder / "a b" / "inner.txt") << "inside";
  std::ofstream(folder / "x;y") << "semicolon";
  std::ofstream(folder / "&") << "ampersand";
  std::ofstream(folder / "e\xCC\x81") << "decomposed";
  std::ofstream(folder / "empty") << "";
  {
    std::ofstream big(folder / "big.bin", std::ios::binary);
    for (int i = 0; i < 50'000; ++i) big << static_cast<char>(i % 253);
  }

  testing_support::SteppedClock timers;
  auto phone = std::make_shared<testing_support::AttachmentPhoneChannel>(folder, "host", "session");
  auto bridge = HostAttachmentBridge::create(phone, "host", "session", timers,
                                             [] { return platform::systemClock()->wallTime(); });
  std::string url;
  bridge->setWorkspaceHook([&](const auto& u, const auto&) { url = u ? u->string() : ""; });
  phone->handler = bridge;
  phone->share();
  ASSERT_TRUE(spinFor([&] { return !url.empty(); }, 10));

  const fs::path point = root / "mount";
  fs::create_directories(point);
  // rclone runs detached from the test: a failed step must still take its mount away, which ends it.
  struct Unmount {
    fs::path point;
    ~Unmount() {
      if (isMountPoint(point)) testing_support::runCommand({"fusermount3", "-u", "-z", point.string()});
    }
  } unmountAtEnd{point};
  std::optional<bool> mounted;
  ASSERT_TRUE(mounter->mount(url, "Varnex \xC2\xB7 Shared", point, [&](bool ok) { mounted = ok; }));
  ASSERT_TRUE(spinFor([&] { return mounted.has_value(); }, 60));
  if (!*mounted) {
    fs::remove_all(root);
    GTEST_SKIP() << "rclone could not mount through FUSE here (mounting not permitted)";
  }
  EXPECT_TRUE(isMountPoint(point));
  std::ifstream mountinfo("/proc/self/mountinfo");
  const std::string table((std::istreambuf_iterator<char>(mountinfo)), {});
  EXPECT_EQ(table.find(bridge->workspace()->secret()), std::string::npos)
      << "the secret is in the mount table";

  std::error_code listing;
  for (auto it = fs::directory_iterator("/proc", listing); !listing && it != fs::directory_iterator();
       it.increment(listing)) {
    const std::string arguments = commandLineOf(it->path());
    EXPECT_EQ(arguments.find(bridge->workspace()->secret()), std::string::npos) << it->path();
  }
  EXPECT_FALSE(listing) << listing.message();

  const auto expected = digests(folder);
  EXPECT_EQ(expected.size(), 6u);
  EXPECT_EQ(digests(point), expected);

  std::optional<bool> unmounted;
  ASSERT_TRUE(mounter->unmount(point, [&](bool ok) { unmounted = ok; }));
  ASSERT_TRUE(spinFor([&] { return unmounted.has_value(); }, 30));
  EXPECT_TRUE(*unmounted);
  EXPECT_FALSE(isMountPoint(point));
  bridge->close();
  fs::remove_all(root);
}

}  // namespace
}  // namespace varnex::runtime
