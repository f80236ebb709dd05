#pragma once

#include "child_lifetime.h"
#include "support/event_loop.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <chrono>
#include <memory>
#include <vector>

namespace varnex::testing_support {

// A bus daemon of the test's own standing in for the system bus, with python3-dbusmock's stand-ins for
// system services on it ("logind", "upower", ...). The mocks are real D-Bus services: the code under
// test reaches them through `connect()` exactly as it would reach the real ones. Ended with the object.
class PrivateSystemBus {
 public:
  PrivateSystemBus() {
    application();
    endsWithTest(daemon_);
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!daemon_.waitForStarted(10'000)) return;
    waitUntil([&] { return daemon_.canReadLine(); }, std::chrono::seconds(30));
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateSystemBus() {
    for (auto& mock : mocks_) {
      mock->terminate();
      if (!mock->waitForFinished(5000)) mock->kill();
    }
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    daemon_.terminate();
    if (!daemon_.waitForFinished(5000)) daemon_.kill();
  }
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  [[nodiscard]] bool running() const { return !address_.isEmpty(); }
  [[nodiscard]] const QString& address() const { return address_; }

  // Starts the dbusmock template `name` and waits until it owns `service`; false when it does not.
  bool startMock(const QString& name, const QString& service, const QString& parameters = {}) {
    auto mock = std::make_unique<QProcess>();
    endsWithTest(*mock);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
    mock->setProcessEnvironment(environment);
    mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                          QStringLiteral("--template"), name};
    if (!parameters.isEmpty()) arguments << QStringLiteral("--parameters") << parameters;
    // Debian's own interpreter: python3-dbusmock is installed for it.
    mock->start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!mock->waitForStarted(10'000)) return false;
    mocks_.push_back(std::move(mock));
    QDBusConnection probe = connect(QStringLiteral("mock-probe-") + name);
    return waitUntil([&] { return probe.interface()->isServiceRegistered(service).value(); },
                     std::chrono::seconds(60));
  }

  // A connection of this process to the bus under its own name.
  QDBusConnection connect(const QString& name) {
    names_ << name;
    return QDBusConnection::connectToBus(address_, name);
  }

 private:
  QProcess daemon_;
  QString address_;
  QStringList names_;
  std::vector<std::unique_ptr<QProcess>> mocks_;
};

}  // namespace varnex::testing_support
