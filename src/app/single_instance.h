#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace varnex::app {

// One host per user and X display. The first launch holds an advisory lock (the kernel drops it when
// the process ends, however it ends, SIGKILL included) and listens on a local socket; a later launch
// finds the lock taken, asks the first through the socket to raise its window, and exits.
//
// Main thread only.
class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Outcome {
    first,           // this process is the host; `onRaise` runs when a later launch asks
    alreadyRunning,  // another host runs for this user and display and was asked to raise its window
  };

  // `name` tells hosts apart (the program passes the display's name); `folder` holds the lock and the
  // socket (the user's runtime folder in the program, a temporary one in tests).
  SingleInstance(QString name, QString folder);
  ~SingleInstance() override;

  [[nodiscard]] Outcome claim();
  std::function<void()> onRaise;

  // The name the program uses for the current display ($DISPLAY, else "no-display").
  [[nodiscard]] static QString displayName();
  // $XDG_RUNTIME_DIR when set, else the temporary folder.
  [[nodiscard]] static QString runtimeFolder();

 private:
  QString lockPath_;
  QString socketName_;
  int lock_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace varnex::app
