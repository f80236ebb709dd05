#pragma once

#include "support/child_lifetime.h"
#include "support/event_loop.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <chrono>

// One of the browser scripts of tests/support/browser_viewer, run with node and spoken with in JSON lines:
// a command a line on its stdin, a record a line on its stdout. It ends with the process that started it;
// when that lets it go, its stdin closes and it has ten seconds to close its browser.
namespace varnex::testing_support {

class BrowserScript {
 public:
  // `errors`: the script's stderr forwarded to this process's, or kept for the record of its end.
  BrowserScript(const QString& script, QProcess::ProcessChannelMode errors) {
    process_.setWorkingDirectory(QStringLiteral(VARNEX_SOURCE_DIR "/tests/support/browser_viewer"));
    process_.setProcessChannelMode(errors);
    endsWithTest(process_);
    process_.start(QStringLiteral("node"), {script});
  }
  ~BrowserScript() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(10000)) {
      process_.kill();
      process_.waitForFinished(2000);
    }
  }
  BrowserScript(const BrowserScript&) = delete;
  BrowserScript& operator=(const BrowserScript&) = delete;

  bool started() { return process_.waitForStarted(10000); }
  void send(const QJsonObject& command) {
    process_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
  }
  // The next record the script writes, or an error record when none comes within `timeout`.
  QJsonObject next(std::chrono::milliseconds timeout) {
    if (!waitUntil([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; },
                   timeout))
      return {{QStringLiteral("error"), QStringLiteral("no reply from the browser in time")}};
    if (!process_.canReadLine()) {
      return {{QStringLiteral("error"), QStringLiteral("the browser's driver ended: ") +
                                            QString::fromUtf8(process_.readAllStandardError())}};
    }
    return QJsonDocument::fromJson(process_.readLine()).object();
  }

 private:
  QProcess process_;
};

}  // namespace varnex::testing_support
