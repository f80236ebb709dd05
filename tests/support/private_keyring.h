#pragma once

#include "child_lifetime.h"
#include "support/event_loop.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

namespace varnex::testing_support {

// A private session bus with gnome-keyring-daemon's Secret Service on it, unlocked with a test password,
// its keyring files in a temporary folder. The constructor points this process's session bus at it
// (DBUS_SESSION_BUS_ADDRESS), so make it before anything in the process talks to the session bus, and
// keep it for the whole test program. Child processes (secret-tool) inherit the address.
class PrivateKeyring {
 public:
  PrivateKeyring() {
    application();
    if (!home_.isValid()) return;
    QDir(home_.path()).mkpath("run");
    QFile::setPermissions(home_.filePath("run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    endsWithTest(bus_);
    bus_.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    if (!bus_.waitForStarted(10'000)) return;
    waitUntil([&] { return bus_.canReadLine(); }, std::chrono::seconds(30));
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
    if (address_.isEmpty()) return;
    qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", address_);
    environment.insert("HOME", home_.path());
    environment.insert("XDG_DATA_HOME", home_.filePath("data"));
    environment.insert("XDG_RUNTIME_DIR", home_.filePath("run"));
    keyring_.setProcessEnvironment(environment);
    keyring_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    endsWithTest(keyring_);
    keyring_.start("gnome-keyring-daemon", {"--unlock", "--components=secrets", "--foreground"});
    if (!keyring_.waitForStarted(10'000)) return;
    keyring_.write("test-keyring-password");
    keyring_.closeWriteChannel();

    auto probe = QDBusConnection::connectToBus(address_, "varnex-keyring-probe");
    ready_ = waitUntil(
        [&] {
          return probe.isConnected() && probe.interface()->isServiceRegistered("org.freedesktop.secrets");
        },
        std::chrono::seconds(60));
    QDBusConnection::disconnectFromBus("varnex-keyring-probe");
  }

  ~PrivateKeyring() {
    keyring_.terminate();
    if (!keyring_.waitForFinished(5'000)) keyring_.kill();
    bus_.terminate();
    if (!bus_.waitForFinished(5'000)) bus_.kill();
  }

  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }

 private:
  QTemporaryDir home_;
  QProcess bus_;
  QProcess keyring_;
  QString address_;
  bool ready_ = false;
};

struct ToolResult {
  int exitCode = -1;
  QByteArray output;
};

// Runs secret-tool with `arguments`, feeding it `input`.
inline ToolResult secretTool(const QStringList& arguments, const QByteArray& input = {}) {
  QProcess tool;
  endsWithTest(tool);
  tool.start("secret-tool", arguments);
  if (!tool.waitForStarted(10'000)) return {};
  tool.write(input);
  tool.closeWriteChannel();
  if (!tool.waitForFinished(60'000)) return {};
  return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1, tool.readAllStandardOutput()};
}

}  // namespace varnex::testing_support
