#include "platform/folder_mounter.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <fstream>
#include <sstream>

// rclone's FUSE mount of the workspace URL. The URL (with its capability secret) reaches rclone only
// through its environment, which only this user can read: the arguments name the remote "varnexfolder:",
// and so does the mount table. "--daemon" makes the started process end once the mount is ready, so its
// exit status is the mount's outcome; the mount itself lives on until it is unmounted.
namespace varnex::platform {
namespace {

constexpr const char* kRemote = "varnexfolder";

// Runs one child process with an argument list; `done` gets whether it exited with status 0.
bool launch(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
            FolderMounter::Done done) {
  const QString executable = QStandardPaths::findExecutable(program);
  if (executable.isEmpty()) return false;
  auto* process = new QProcess();
  process->setProcessEnvironment(environment);
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  process->setStandardInputFile(QProcess::nullDevice());
  auto finish = std::make_shared<FolderMounter::Done>(std::move(done));
  QObject::connect(process, &QProcess::finished, process,
                   [process, finish](int code, QProcess::ExitStatus status) {
                     if (auto callback = std::exchange(*finish, nullptr))
                       callback(status == QProcess::NormalExit && code == 0);
                     process->deleteLater();
                   });
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [process, finish](QProcess::ProcessError error) {
                     if (error != QProcess::FailedToStart) return;
                     if (auto callback = std::exchange(*finish, nullptr)) callback(false);
                     process->deleteLater();
                   });
  process->start(executable, arguments);
  return true;
}

// The mount points listed in /proc/self/mountinfo (fifth field, with its octal escapes undone).
std::vector<std::filesystem::path> mountPoints() {
  std::vector<std::filesystem::path> points;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    std::string decoded;
    for (std::size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size()) {
        decoded += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += field[i];
      }
    }
    points.emplace_back(decoded);
  }
  return points;
}

class RcloneFolderMounter final : public FolderMounter {
 public:
  bool mount(const std::string& url, const std::string& volumeName, const std::filesystem::path& mountPoint,
             Done done) override {
    auto environment = QProcessEnvironment::systemEnvironment();
    // No configuration file is read or written: the remote exists only in this environment.
    environment.insert("RCLONE_CONFIG", "/dev/null");
    const QString prefix = QStringLiteral("RCLONE_CONFIG_%1_").arg(QString::fromLatin1(kRemote).toUpper());
    environment.insert(prefix + "TYPE", "webdav");
    environment.insert(prefix + "URL", QString::fromStdString(url));
    environment.insert(prefix + "VENDOR", "other");
    return launch("rclone",
                  {"mount", QString::fromLatin1(kRemote) + ":", QString::fromStdString(mountPoint.string()),
                   "--read-only", "--daemon", "--daemon-wait", "30s", "--volname",
                   QString::fromStdString(volumeName), "--devname", QString::fromLatin1(kRemote) + ":"},
                  environment, std::move(done));
  }

  bool unmount(const std::filesystem::path& mountPoint, Done done) override {
    return launch("fusermount3", {"-u", QString::fromStdString(mountPoint.string())},
                  QProcessEnvironment::systemEnvironment(), std::move(done));
  }

  bool unmountNow(const std::filesystem::path& mountPoint) override {
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const QString executable = QStandardPaths::findExecutable("fusermount3");
    if (executable.isEmpty()) return false;
    process.start(executable, {"-u", QString::fromStdString(mountPoint.string())});
    if (!process.waitForFinished(5'000)) {
      process.kill();
      process.waitForFinished(1'000);
      return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  }

  bool reveal(const std::filesystem::path& folder, Done done) override {
    return launch("xdg-open", {QString::fromStdString(folder.string())},
                  QProcessEnvironment::systemEnvironment(), std::move(done));
  }

  std::vector<std::filesystem::path> mountedBelow(const std::filesystem::path& parent) override {
    std::vector<std::filesystem::path> below;
    for (auto& point : mountPoints())
      if (point.parent_path() == parent) below.push_back(std::move(point));
    return below;
  }
};

}  // namespace

std::unique_ptr<FolderMounter> makeFolderMounter() {
  if (QStandardPaths::findExecutable("rclone").isEmpty() ||
      QStandardPaths::findExecutable("fusermount3").isEmpty())
    return nullptr;
  return std::make_unique<RcloneFolderMounter>();
}

}  // namespace varnex::platform
