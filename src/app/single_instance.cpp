#include "app/single_instance.h"

#include "app/app_log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace varnex::app {
namespace {

constexpr int kAskTimeoutMs = 2000;
constexpr char kRaise[] = "raise\n";

// Display names hold ":" and "."; a short digest keeps any of them a valid file and socket name.
QString safeName(const QString& name) {
  return QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

}  // namespace

SingleInstance::SingleInstance(QString name, QString folder) {
  const QString stem = QStringLiteral("varnex-host-") + safeName(name);
  lockPath_ = QDir(folder).filePath(stem + QStringLiteral(".lock"));
  socketName_ = QDir(folder).filePath(stem + QStringLiteral(".socket"));
}

SingleInstance::~SingleInstance() {
  server_.reset();
  if (lock_ >= 0) ::close(lock_);  // releases the lock
}

SingleInstance::Outcome SingleInstance::claim() {
  lock_ = ::open(lockPath_.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_);
    lock_ = -1;
    // The holder is alive (the kernel would have dropped a dead process's lock): ask it to come forward.
    QLocalSocket socket;
    socket.connectToServer(socketName_);
    if (socket.waitForConnected(kAskTimeoutMs)) {
      socket.write(kRaise);
      if (!socket.waitForBytesWritten(kAskTimeoutMs))
        qCWarning(lcHost) << "the running host did not take the request to show its window";
      socket.disconnectFromServer();
    } else {
      qCWarning(lcHost) << "the running host does not answer on its socket";
    }
    return Outcome::alreadyRunning;
  }
  if (lock_ < 0) qCWarning(lcHost) << "cannot create the instance lock" << lockPath_ << "; starting anyway";

  // Holding the lock, any socket file left here belongs to a host that died: replace it.
  QLocalServer::removeServer(socketName_);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketName_)) {
    qCWarning(lcHost) << "cannot listen for later launches:" << server_->errorString();
    return Outcome::first;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      connect(client, &QLocalSocket::readyRead, this, [this, client] {
        if (client->readAll().contains('\n') && onRaise) onRaise();
      });
    }
  });
  return Outcome::first;
}

QString SingleInstance::displayName() {
  const QString display = qEnvironmentVariable("DISPLAY");
  return display.isEmpty() ? QStringLiteral("no-display") : display;
}

QString SingleInstance::runtimeFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime;
  return QDir::tempPath();
}

}  // namespace varnex::app
