#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace varnex::testing_support {

// Keeps the messages of one logging category ("app.orvanta.CableDisplay") while it lives, with every
// level of that category switched on; other messages go on to the handler that was installed before.
// One at a time per program. Messages may come from any thread.
class CapturedLog {
 public:
  explicit CapturedLog(std::string category) : category_(std::move(category)) {
    QLoggingCategory::setFilterRules(QString::fromStdString(category_ + ".debug=true"));
    std::lock_guard lock(mutex());
    active() = this;
    previous_ = qInstallMessageHandler(&CapturedLog::handle);
  }
  ~CapturedLog() {
    qInstallMessageHandler(previous_);
    std::lock_guard lock(mutex());
    active() = nullptr;
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mutex());
    return lines_;
  }
  // How many kept lines read exactly `text`.
  [[nodiscard]] std::size_t count(const std::string& text) const {
    std::lock_guard lock(mutex());
    return static_cast<std::size_t>(std::ranges::count(lines_, text));
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static CapturedLog*& active() {
    static CapturedLog* log = nullptr;
    return log;
  }
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    QtMessageHandler forward = nullptr;
    {
      std::lock_guard lock(mutex());
      CapturedLog* log = active();
      if (log == nullptr) return;
      if (context.category != nullptr && log->category_ == context.category) {
        log->lines_.push_back(text.toStdString());
        return;
      }
      forward = log->previous_;
    }
    if (forward != nullptr) {
      forward(type, context, text);
    } else {
      std::fputs((qFormatLogMessage(type, context, text) + QLatin1Char('\n')).toLocal8Bit().constData(),
                 stderr);
    }
  }

  std::string category_;
  QtMessageHandler previous_ = nullptr;
  std::vector<std::string> lines_;
};

}  // namespace varnex::testing_support
