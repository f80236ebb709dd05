#pragma once

#include "child_lifetime.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace varnex::testing_support {

// The process's QCoreApplication, made on first use (gtest's main makes none).
inline QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "varnex-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() != nullptr ? QCoreApplication::instance()
                                                                         : new QCoreApplication(argc, argv);
  return *app;
}

// Runs the event loop until `done()` holds or `timeout` passes; returns whether it held. Waits on events
// (a short wake-up timer re-checks the condition), never on a fixed sleep. The default bound is only a
// guard against a hang: a condition that holds returns at once, and on a machine loaded several times
// over a peer connection or an X server can take tens of seconds to get there.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  application();
  QDeadlineTimer deadline(timeout);
  QTimer wake;
  wake.start(20);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Lets already-posted events run (for checks that something does NOT happen after a step).
inline void drainEvents(std::chrono::milliseconds period = std::chrono::milliseconds(200)) {
  QDeadlineTimer deadline(period);
  QTimer wake;
  wake.start(20);
  while (!deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Runs `program` and waits for it on the event loop, so that this process serves what the program asks of
// it meanwhile (the clipboard's content, a WebDAV workspace); its standard output, or nothing when it did
// not start, ran past `bound` (it is then killed) or failed.
inline std::optional<QByteArray> runOnEventLoop(const QString& program, const QStringList& arguments,
                                                std::chrono::milliseconds bound = std::chrono::seconds(10),
                                                const QString& workingFolder = {}) {
  QProcess process;
  endsWithTest(process);
  if (!workingFolder.isEmpty()) process.setWorkingDirectory(workingFolder);
  process.start(program, arguments);
  if (!process.waitForStarted(10'000)) return std::nullopt;
  if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, bound)) {
    process.kill();
    process.waitForFinished(2000);
    return std::nullopt;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
  return process.readAllStandardOutput();
}

}  // namespace varnex::testing_support
