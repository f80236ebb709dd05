// Starts the real program twice on one private X server: the second launch must leave at once, with its
// message, after bringing the first one's window forward; once the first is killed outright, a new
// launch must start normally.

#include "support/child_lifetime.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <vector>

namespace varnex::app {
namespace {

using testing_support::XvfbServer;

// Polls every 50 ms until ready() holds or the time is up, then checks once more so a condition
// that became true during the last sleep still counts. Seconds become milliseconds: 15 gives
// 15000.
bool waitFor(const std::function<bool()>& ready, double seconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < qint64(seconds * 1000)) {
    if (ready()) return true;
    QThread::msleep(50);
  }
  return ready();
}

// Owns one launch. The destructor kills a process that is still running and waits up to 5 s, so an
// early assertion failure does not leave a host running.
struct Program {
  std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
  Program() { testing_support::endsWithTest(*process); }
  ~Program() {
    if (process->state() != QProcess::NotRunning) {
      process->kill();
      process->waitForFinished(5000);
    }
  }
};

class SingleInstanceOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    // windowsOf() depends on the xdotool command.
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());
    xvfb_ = XvfbServer::start(1280, 800);
    ASSERT_TRUE(xvfb_);
    display_ = XOpenDisplay(xvfb_->displayName().c_str());
    ASSERT_NE(display_, nullptr);
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert(QStringLiteral("DISPLAY"), QString::fromStdString(xvfb_->displayName()));
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Dropping WAYLAND_DISPLAY and pointing the session bus at a path that does not exist keeps
    // the program on the private X server. The temporary directory serves as both config and
    // runtime directory.
    env_.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
    env_.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.path());
    env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.path());
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  void start(Program& program) {
    // Every launch gets the same environment, so all three share one config and runtime directory.
    program.process->setProcessEnvironment(env_);
    program.process->start(QStringLiteral(VARNEX_HOST_PROGRAM), {});
    ASSERT_TRUE(program.process->waitForStarted(5000));
  }

  // The program's visible top-level windows, found by its process id.
  std::vector<Window> windowsOf(const QProcess& program) const {
    // Runs xdotool search restricted to visible windows of that pid and reads one decimal window
    // id per output line. The list is empty when nothing is printed.
    QProcess tool;
    testing_support::endsWithTest(tool);
    tool.setProcessEnvironment(env_);
    tool.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                           QStringLiteral("--pid"), QString::number(program.processId())});
    tool.waitForFinished(5000);
    std::vector<Window> found;
    for (const auto& line : QString::fromLatin1(tool.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
      found.push_back(static_cast<Window>(line.toULong()));
    return found;
  }

  // Where `window` stands among the root's children, bottom first; -1 when it is not one of them.
  int stackingIndex(Window window) const {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Returns -1 if the tree query fails. Otherwise children are listed bottom to top, so a larger
    // index means higher in the stack.
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return -1;
    int index = -1;
    for (unsigned int i = 0; i < count; ++i)
      if (children[i] == window) index = static_cast<int>(i);
    // The child array is allocated by Xlib and must be released with XFree.
    if (children != nullptr) XFree(children);
    return index;
  }

  std::unique_ptr<XvfbServer> xvfb_;
  Display* display_ = nullptr;
  QTemporaryDir home_;
  QProcessEnvironment env_;
};

TEST_F(SingleInstanceOnXvfb, SecondLaunchRaisesTheFirstAndLeavesAndAKilledHostDoesNotBlockTheNext) {
  Program first;
  start(first);
  std::vector<Window> windows;
  ASSERT_TRUE(waitFor([&] { return !(windows = windowsOf(*first.process)).empty(); }, 60))
      << "the first host showed no window";
  // The first visible window xdotool reports is taken as the host's window.
  const Window hostWindow = windows.front();

  // Another client's window on top, so raising is visible in the stacking order.
  const Window cover = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1280, 800, 0, 0, 0);
  XMapRaised(display_, cover);
  XSync(display_, False);
  ASSERT_GT(stackingIndex(cover), stackingIndex(hostWindow));

  Program second;
  start(second);
  ASSERT_TRUE(second.process->waitForFinished(30000)) << "the second launch did not leave";
  EXPECT_EQ(second.process->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.process->exitCode(), 0);
  // The second launch's message is looked for on standard output.
  EXPECT_TRUE(second.process->readAllStandardOutput().contains("already running"));
  // Polled because the raise may reach the server only after the second launch has already exited.
  EXPECT_TRUE(waitFor([&] { return stackingIndex(hostWindow) > stackingIndex(cover); }, 15))
      << "the first host's window was not raised";
  EXPECT_EQ(first.process->state(), QProcess::Running);

  first.process->kill();  // SIGKILL: no clean-up of the lock or the socket
  ASSERT_TRUE(first.process->waitForFinished(5000));

  // The third launch finds whatever the killed host left in the shared directories.
  Program third;
  start(third);
  EXPECT_TRUE(waitFor([&] { return !windowsOf(*third.process).empty(); }, 60))
      << "a launch after the first was killed did not start: "
      << third.process->readAllStandardOutput().toStdString();
  EXPECT_EQ(third.process->state(), QProcess::Running);
}

}  // namespace
}  // namespace varnex::app
