// The README's way to try the host on one machine, end to end: the program's manual road on a private X
// server, answered by the try-viewer front end (headless, as a separate process): the invitation goes
// to it as a file, its printed answer goes back into the program, the program approves, the viewer
// reports the desktop's picture, and the pointer it moves moves on the X display.

#include "support/child_lifetime.h"
#include "support/event_loop.h"
#include "support/host_window.h"
#include "support/qt_application.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <optional>

namespace varnex::app {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;
using testing_support::XvfbServer;

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1200;

const XvfbServer& tryDesktop() { return testing_support::programDesktop(kScreenWidth, kScreenHeight); }

// Where the X server has the pointer, asked over a connection of the test's own.
std::optional<QPoint> pointerOnDisplay() {
  Display* display = XOpenDisplay(tryDesktop().displayName().c_str());
  if (display == nullptr) return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, windowX = 0, windowY = 0;
  unsigned int mask = 0;
  const bool found =
      XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &windowX, &windowY, &mask);
  XCloseDisplay(display);
  if (!found) return std::nullopt;
  return QPoint(x, y);
}

// The try-viewer's printed lines, read as they come.
class TryViewerProcess {
 public:
  explicit TryViewerProcess(const QStringList& arguments) {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    testing_support::endsWithTest(process_);
    process_.start(QStringLiteral(VARNEX_TRY_VIEWER_PROGRAM), arguments);
  }
  ~TryViewerProcess() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  TryViewerProcess(const TryViewerProcess&) = delete;
  TryViewerProcess& operator=(const TryViewerProcess&) = delete;

  // The next printed line, waiting on the event loop (the program serves its session meanwhile).
  std::optional<QString> nextLine(std::chrono::milliseconds timeout) {
    if (!waitUntil([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; },
                   timeout))
      return std::nullopt;
    if (!process_.canReadLine()) return std::nullopt;
    const QString line = QString::fromUtf8(process_.readLine()).trimmed();
    seen_ << line;
    return line;
  }
  // Reads lines until one equals `wanted`.
  bool waitForLine(const QString& wanted, std::chrono::milliseconds timeout) {
    return lineStartingWith(wanted, timeout) == wanted;
  }
  // Reads lines until one starts with `prefix`, and gives it.
  std::optional<QString> lineStartingWith(const QString& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = nextLine(left);
      if (!line) return std::nullopt;
      if (line->startsWith(prefix)) return line;
    }
    return std::nullopt;
  }
  void send(const QString& command) { process_.write((command + QLatin1Char('\n')).toUtf8()); }
  void endInput() { process_.closeWriteChannel(); }
  bool finished(std::chrono::milliseconds timeout) {
    return waitUntil([&] { return process_.state() == QProcess::NotRunning; }, timeout);
  }
  [[nodiscard]] int exitCode() const { return process_.exitCode(); }
  [[nodiscard]] QString transcript() {
    return seen_.join(QLatin1Char('|')) + QStringLiteral(" / stderr: ") +
           QString::fromUtf8(process_.readAllStandardError());
  }

 private:
  QProcess process_;
  QStringList seen_;
};

class TryViewerRoad : public testing_support::HostWindowTest {
 protected:
  void SetUp() override {
    tryDesktop();
    testing_support::qtApplication();
    launch();
  }
};

TEST_F(TryViewerRoad, InvitationFileAnswerPrintedApprovedPictureAndPointerReachTheDisplay) {
  const HostControls& c = delegate_->controls();
  ASSERT_TRUE(waitUntil([&] { return c.picker->count() == 1; }, 10s));
  c.control->setChecked(true);  // "Allow keyboard and pointer control"
  ASSERT_NO_FATAL_FAILURE(createInvitation());

  const QString invitationFile = dir_.filePath(QStringLiteral("invitation.txt"));
  {
    QFile file(invitationFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_GT(file.write(c.invitation->toPlainText().toUtf8() + "\n"), 0);
  }
  const QString answerFile = dir_.filePath(QStringLiteral("answer.txt"));
  TryViewerProcess viewer({QStringLiteral("--headless"), QStringLiteral("--invitation"), invitationFile,
                           QStringLiteral("--answer"), answerFile, QStringLiteral("--address"),
                           QStringLiteral("127.0.0.1")});
  const std::optional<QString> answer = viewer.nextLine(60s);
  ASSERT_TRUE(answer.has_value()) << viewer.transcript().toStdString();
  ASSERT_FALSE(answer->isEmpty());
  {
    QFile written(answerFile);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(written.readAll()), *answer);
  }

  approve(*answer);
  ASSERT_TRUE(viewer.waitForLine(QStringLiteral("connected"), 60s)) << viewer.transcript().toStdString();
  const std::optional<QString> picture = viewer.lineStartingWith(QStringLiteral("picture "), 60s);
  ASSERT_TRUE(picture.has_value()) << viewer.transcript().toStdString();
  // The stream keeps the desktop's 4:3 shape; its size is the stream's own choice (the adaptation may
  // scale it into its box), never larger than the desktop.
  const QStringList size = picture->mid(8).split(QLatin1Char('x'));
  ASSERT_EQ(size.size(), 2) << picture->toStdString();
  const int width = size[0].toInt();
  const int height = size[1].toInt();
  EXPECT_TRUE(width > 0 && width <= kScreenWidth && width * kScreenHeight == height * kScreenWidth)
      << picture->toStdString();
  EXPECT_EQ(c.status->text(), QStringLiteral("Connected · screen and control"));

  // A pointer command is acknowledged by the front end and lands on the X display.
  viewer.send(QStringLiteral("pointer 0.25 0.75"));
  ASSERT_TRUE(viewer.waitForLine(QStringLiteral("sent pointer 0.25 0.75"), 10s))
      << viewer.transcript().toStdString();
  EXPECT_TRUE(waitUntil(
      [] {
        const auto at = pointerOnDisplay();
        return at && std::abs(at->x() - 400) <= 1 && std::abs(at->y() - 900) <= 1;
      },
      15s))
      << "pointer at " << (pointerOnDisplay() ? pointerOnDisplay()->x() : -1);
  // A malformed command is refused by the front end without reaching the host.
  viewer.send(QStringLiteral("pointer 2 0"));
  EXPECT_TRUE(viewer.waitForLine(QStringLiteral("refused pointer 2 0"), 10s))
      << viewer.transcript().toStdString();

  click(QStringLiteral("Stop sharing"));
  viewer.endInput();
  ASSERT_TRUE(viewer.finished(30s)) << viewer.transcript().toStdString();
  EXPECT_EQ(viewer.exitCode(), 0) << viewer.transcript().toStdString();
}

TEST_F(TryViewerRoad, AnUnreadableInvitationIsRefusedWithItsReason) {
  const QString invitationFile = dir_.filePath(QStringLiteral("invitation.txt"));
  {
    QFile file(invitationFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_GT(file.write("not an invitation\n"), 0);
  }
  TryViewerProcess viewer({QStringLiteral("--headless"), QStringLiteral("--invitation"), invitationFile});
  ASSERT_TRUE(viewer.finished(60s));
  EXPECT_EQ(viewer.exitCode(), 1);
  EXPECT_TRUE(viewer.transcript().contains(QStringLiteral("the invitation could not be read")))
      << viewer.transcript().toStdString();
}

}  // namespace
}  // namespace varnex::app
