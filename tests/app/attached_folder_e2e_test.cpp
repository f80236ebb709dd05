// An attached folder end to end on a private X server: the real controller with the program's own
// services, the webrtcbin test viewer on loopback sharing a temporary tree through a read store on the
// session's attachments channel, the window showing "<name> · Read-only", "Open attached folder"
// mounting the loopback WebDAV workspace with rclone, every file read back through the mount equal to
// its source, and "Eject" taking the mount away. Where FUSE cannot be used the files are read back over
// WebDAV from the workspace's URL instead, and the test says so.

#include "app/attached_folder_mount.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "session/signal_message.h"
#include "support/event_loop.h"
#include "support/host_window.h"
#include "support/qt_application.h"
#include "support/test_viewer.h"
#include "support/transfer_peer.h"
#include "support/viewer_folder_share.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

namespace varnex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session::wallClockNow;
using testing_support::waitUntil;
using testing_support::XvfbServer;

const XvfbServer& folderDesktop() { return testing_support::programDesktop(1024, 768); }

// Runs a child process while the event loop keeps serving the workspace; its standard output, or
// nothing when it failed.
std::optional<QByteArray> run(const QString& program, const QStringList& arguments,
                              const QString& folder = {}) {
  return testing_support::runOnEventLoop(program, arguments, 120s, folder);
}

// "<sha256>  ./<path>" of every file below `folder`, sorted.
std::vector<std::string> digests(const fs::path& folder) {
  const auto out =
      run(QStringLiteral("find"),
          {QStringLiteral("."), QStringLiteral("-type"), QStringLiteral("f"), QStringLiteral("-exec"),
           QStringLiteral("sha256sum"), QStringLiteral("{}"), QStringLiteral("+")},
          QString::fromStdString(folder.string()));
  std::vector<std::string> lines;
  if (!out) return lines;
  for (const auto& line : QString::fromUtf8(*out).split('\n', Qt::SkipEmptyParts))
    lines.push_back(line.toStdString());
  std::sort(lines.begin(), lines.end());
  return lines;
}

QString shown(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool isMountPoint(const fs::path& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line))
    if (line.find(" " + path.string() + " ") != std::string::npos) return true;
  return false;
}

bool fuseUsable() {
  return ::access("/dev/fuse", R_OK | W_OK) == 0 && !QStandardPaths::findExecutable("rclone").isEmpty() &&
         !QStandardPaths::findExecutable("fusermount3").isEmpty();
}

class AttachedFolder : public testing_support::HostWindowTest {
 protected:
  void SetUp() override {
    folderDesktop();
    testing_support::qtApplication();
    ASSERT_TRUE(data_.isValid());
    // The mount points go under the data folder: a private one for this test.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data_.path().toStdString()));
    launch();

    folder_ = tree_.path / "Holiday";
    fs::create_directories(folder_ / "a b");
    std::ofstream(folder_ / "a b" / "inner.txt") << "inside";
    std::ofstream(folder_ / "x;y") << "semicolon";
    std::ofstream(folder_ / "&") << "ampersand";
    std::ofstream(folder_ / "e\xCC\x81") << "decomposed";
    std::ofstream(folder_ / "empty") << "";
    const auto big = testing_support::patternBytes(300'000, 3);  // many 9,216-byte reads
    std::ofstream(folder_ / "big.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  }
  void TearDown() override {
    share_.reset();
    viewer_.reset();
    HostWindowTest::TearDown();  // the file actions unmount what is still mounted
  }

  void connect() {
    const HostControls& c = delegate_->controls();
    ASSERT_TRUE(waitUntil([&] { return c.picker->count() == 1; }, 10s));
    ASSERT_NO_FATAL_FAILURE(createInvitation());
    viewer_ = std::make_unique<testing_support::TestViewer>(viewerFactory_,
                                                            testing_support::loopbackConfiguration());
    const auto answer = viewer_->answer(c.invitation->toPlainText().toStdString(), wallClockNow());
    ASSERT_TRUE(answer.has_value());
    viewer_->keepAlive();
    approve(QString::fromStdString(*answer));
    ASSERT_TRUE(waitUntil([&] { return status().startsWith(QStringLiteral("Connected · ")); }, 30s))
        << status().toStdString();
    ASSERT_TRUE(waitUntil([&] { return viewer_->hostChannel("brevont.attachments.v1") != nullptr; }));
  }

  QTemporaryDir data_;
  testing_support::TemporaryFolder tree_;
  fs::path folder_;
  rtc::WebrtcbinPeerConnectionFactory viewerFactory_;
  std::unique_ptr<testing_support::TestViewer> viewer_;
  std::unique_ptr<testing_support::ViewerFolderShare> share_;
};

TEST_F(AttachedFolder, TheSharedFolderIsShownMountedReadBackAndEjected) {
  connect();
  if (HasFatalFailure()) return;
  const HostControls& c = delegate_->controls();
  EXPECT_EQ(c.attachmentStatus->text(), QStringLiteral("No mobile folder shared"));
  EXPECT_FALSE(c.openFolderButton->isEnabled());

  share_ = std::make_unique<testing_support::ViewerFolderShare>(
      *viewer_->hostChannel("brevont.attachments.v1"), folder_, viewer_->offer()->hostID,
      viewer_->offer()->sessionID);
  ASSERT_TRUE(share_->ready());
  ASSERT_EQ(share_->grant().name, "Holiday");
  ASSERT_TRUE(share_->share());
  ASSERT_TRUE(
      waitUntil([&] { return c.attachmentStatus->text() == QStringLiteral("Holiday · Read-only"); }, 20s))
      << c.attachmentStatus->text().toStdString();
  ASSERT_TRUE(delegate_->attachmentURL());
  const std::string url = delegate_->attachmentURL()->string();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_TRUE(c.openFolderButton->isEnabled());
  const auto expected = digests(folder_);
  ASSERT_EQ(expected.size(), 6u);

  if (!fuseUsable()) {
    std::fprintf(stderr, "FUSE or rclone is not usable here: the files are read back over WebDAV instead\n");
    for (const char* name : {"a%20b/inner.txt", "x%3By", "%26", "big.bin"}) {
      const auto body = run(QStringLiteral("curl"),
                            {QStringLiteral("-s"), QStringLiteral("-f"), QString::fromStdString(url + name)});
      ASSERT_TRUE(body) << name;
    }
    const auto big =
        run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("curl -s -f \"$0\" | sha256sum"),
                                   QString::fromStdString(url + "big.bin")});
    ASSERT_TRUE(big);
    const auto line = std::find_if(expected.begin(), expected.end(),
                                   [](const std::string& l) { return l.ends_with("./big.bin"); });
    ASSERT_NE(line, expected.end());
    EXPECT_EQ(big->left(64).toStdString(), line->substr(0, 64));
    EXPECT_GT(share_->answered(), 30);
    return;
  }

  click(QStringLiteral("Open attached folder in the file manager"));
  ASSERT_TRUE(waitUntil(
      [&] {
        return status() == shown(attached_folder_text::kOpened) ||
               status() == shown(attached_folder_text::kOpenFailed) ||
               status() == shown(attached_folder_text::kMountFailed);
      },
      60s))
      << status().toStdString();
  // The file manager may or may not open on a bare X server; the mount is what counts.
  ASSERT_NE(status(), shown(attached_folder_text::kMountFailed));
  const fs::path mounts = fs::path(data_.path().toStdString()) / "Brevont" / "Mounts";
  std::vector<fs::path> points;
  for (const auto& entry : fs::directory_iterator(mounts))
    if (entry.path().extension() != ".lock") points.push_back(entry.path());
  ASSERT_EQ(points.size(), 1u);
  // The live host's lock beside its mount point keeps another launch from taking it for stale.
  const fs::path lock = points[0].string() + ".lock";
  EXPECT_TRUE(fs::is_regular_file(lock));
  ASSERT_TRUE(isMountPoint(points[0]));
  EXPECT_EQ(digests(points[0]), expected);
  // The capability path never shows in the mount table.
  std::ifstream table("/proc/self/mountinfo");
  const std::string mountTable((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
  EXPECT_EQ(mountTable.find(url.substr(url.find('/', 7) + 1, 36)), std::string::npos);

  click(QStringLiteral("Eject from the file manager"));
  ASSERT_TRUE(waitUntil([&] { return status() == shown(attached_folder_text::kEjected); }, 30s))
      << status().toStdString();
  EXPECT_FALSE(isMountPoint(points[0]));
  EXPECT_FALSE(fs::exists(points[0]));
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace varnex::app
