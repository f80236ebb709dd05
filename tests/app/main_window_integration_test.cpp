// Starts the real program on a private X server with a system tray, as a person would see it, and
// keeps screenshots of the main window and of the tray menu in build/artifacts/screenshots/.

#include "app/varnex_theme.h"
#include "support/child_lifetime.h"
#include "support/screenshots.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

namespace varnex::app {
namespace {

using testing_support::kScreenshots;

// Polls `ready` every 100 ms until it is true or `seconds` pass; says whether it became true.
bool waitFor(const std::function<bool()>& ready, double seconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < qint64(seconds * 1000)) {
    if (ready()) return true;
    QThread::msleep(100);
  }
  return ready();
}

// A child process that is ended when the test ends, whatever happens.
struct Child {
  std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
  Child() { testing_support::endsWithTest(*process); }
  ~Child() {
    if (process->state() != QProcess::NotRunning) {
      process->terminate();
      if (!process->waitForFinished(5000)) process->kill();
      process->waitForFinished(2000);
    }
  }
};

class ProgramOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "trayer", "xdotool"}) {
      ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
          << tool << " is missing: run scripts/install-deps";
    }
    xvfb_ = testing_support::XvfbServer::start(1280, 960);
    ASSERT_NE(xvfb_, nullptr) << "Xvfb did not start";
    display_ = QString::fromStdString(xvfb_->displayName());

    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert(QStringLiteral("DISPLAY"), display_);
    env_.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env_.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // No session bus: the tray item then docks in the X11 tray (XEmbed), the way this test can see it.
    env_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
    env_.insert(QStringLiteral("XDG_CONFIG_HOME"), config_.path());
    env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), config_.path());

    // trayer now and then never maps its window on a loaded machine (seen once in many CI runs, not
    // reproducible by hand); a second start is not a weaker test of the program, which comes after.
    QString trayReport;
    bool trayUp = false;
    for (int attempt = 0; attempt < 2 && !trayUp; ++attempt) {
      if (attempt > 0) {
        tray_.process->kill();
        tray_.process->waitForFinished(2000);
        tray_.process = std::make_unique<QProcess>();
        testing_support::endsWithTest(*tray_.process);
      }
      tray_.process->setProcessEnvironment(env_);
      tray_.process->start(QStringLiteral("trayer"),
                           {QStringLiteral("--edge"),        QStringLiteral("top"),
                            QStringLiteral("--align"),       QStringLiteral("right"),
                            QStringLiteral("--widthtype"),   QStringLiteral("pixel"),
                            QStringLiteral("--width"),       QStringLiteral("64"),
                            QStringLiteral("--height"),      QStringLiteral("32"),
                            QStringLiteral("--SetDockType"), QStringLiteral("false"),
                            QStringLiteral("--expand"),      QStringLiteral("false"),
                            QStringLiteral("--transparent"), QStringLiteral("true"),
                            QStringLiteral("--alpha"),       QStringLiteral("0"),
                            QStringLiteral("--tint"),        QStringLiteral("0x2a3345")});
      ASSERT_TRUE(tray_.process->waitForStarted(5000));
      trayUp = waitFor(
          [&] {
            return !search({QStringLiteral("--class"), QStringLiteral("trayer")}).isEmpty();
          },
          60);
      if (!trayUp) {
        trayReport += QStringLiteral("attempt %1: %2; %3\n")
                          .arg(attempt + 1)
                          .arg(tray_.process->state() == QProcess::Running ? QStringLiteral("running")
                                                                           : QStringLiteral("exited"))
                          .arg(QString::fromLocal8Bit(tray_.process->readAllStandardError()));
      }
    }
    ASSERT_TRUE(trayUp) << "the tray did not start: " << trayReport.toStdString();

    // This test's own connection to the server, for screenshots.
    qputenv("DISPLAY", display_.toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char name[] = "varnex-screenshots";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, argv);
    QDir().mkpath(kScreenshots);
  }

  // Runs xdotool on the private server; its output lines.
  QStringList xdotool(const QStringList& arguments) const {
    QProcess tool;
    testing_support::endsWithTest(tool);
    tool.setProcessEnvironment(env_);
    tool.start(QStringLiteral("xdotool"), arguments);
    tool.waitForFinished(10000);
    return QString::fromLocal8Bit(tool.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  QStringList search(const QStringList& criteria) const {
    return xdotool(QStringList{QStringLiteral("search")} + criteria);
  }
  QRect geometry(const QString& window) const {
    QRect r;
    for (const QString& line :
         xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window})) {
      const auto value = line.section(QLatin1Char('='), 1).toInt();
      if (line.startsWith(QLatin1String("X="))) r.moveLeft(value);
      if (line.startsWith(QLatin1String("Y="))) r.moveTop(value);
      if (line.startsWith(QLatin1String("WIDTH="))) r.setWidth(value);
      if (line.startsWith(QLatin1String("HEIGHT="))) r.setHeight(value);
    }
    return r;
  }
  static QImage screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

  std::unique_ptr<testing_support::XvfbServer> xvfb_;
  Child tray_;
  QTemporaryDir config_;
  QString display_;
  QProcessEnvironment env_;
};

TEST_F(ProgramOnXvfb, ShowsTheWindowAndTheTrayMenuAndQuitsFromIt) {
  Child host;
  host.process->setProcessEnvironment(env_);
  host.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  host.process->start(QStringLiteral(VARNEX_HOST_PROGRAM), {});
  ASSERT_TRUE(host.process->waitForStarted(5000));
  const QString pid = QString::number(host.process->processId());

  QStringList windows;
  ASSERT_TRUE(waitFor(
      [&] {
        windows = search(
            {QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Varnex · Host$")});
        return !windows.isEmpty();
      },
      60))
      << "no main window";
  const QString mainWindow = windows.front();
  EXPECT_EQ(xdotool({QStringLiteral("getwindowname"), mainWindow}),
            QStringList{QStringLiteral("Varnex · Host")});
  const QRect frame = geometry(mainWindow);
  EXPECT_GE(frame.width(), 1040);
  EXPECT_GE(frame.height(), 820);

  // The first display listing has settled and the tray item has docked before the pictures are taken.
  QThread::msleep(1500);
  const QImage desktop = screen();
  const QImage window = desktop.copy(frame);
  ASSERT_TRUE(window.save(kScreenshots + QStringLiteral("/main-window.png")));
  // The column's margin, right of the sidebar and left of the cards, is the window's ink.
  const QColor margin = window.pixelColor(190 + 12, frame.height() / 2);
  EXPECT_EQ(margin.rgb(), VarnexTheme::ink().rgb()) << margin.name().toStdString();
  // The sidebar is washed with the surface colour, so it is lighter than the ink.
  EXPECT_GT(window.pixelColor(60, frame.height() / 2).blue(), VarnexTheme::ink().blue());

  // The rest of the column, scrolled with the wheel as a person would.
  xdotool({QStringLiteral("mousemove"), QString::number(frame.center().x()),
           QString::number(frame.center().y())});
  for (int i = 0; i < 3; ++i)
    xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("10"), QStringLiteral("5")});
  QThread::msleep(500);
  const QImage scrolled = screen().copy(frame);
  ASSERT_TRUE(scrolled.save(kScreenshots + QStringLiteral("/main-window-scrolled.png")));
  EXPECT_NE(scrolled, window) << "the column did not scroll";

  // The tray item: the one window of the program inside the tray.
  // The tray's panel is the largest of its windows (the others are tiny helpers).
  QRect trayArea;
  for (const QString& w : search({QStringLiteral("--class"), QStringLiteral("trayer")})) {
    const QRect r = geometry(w);
    if (r.width() * r.height() > trayArea.width() * trayArea.height()) trayArea = r;
  }
  ASSERT_TRUE(trayArea.isValid()) << "tray has no geometry";
  QStringList before = search({QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), pid});
  QRect icon;
  for (const QString& candidate : before) {
    const QRect r = geometry(candidate);
    if (candidate != mainWindow && r.width() <= 64 && r.height() <= 64 && trayArea.contains(r.center()))
      icon = r;
  }
  ASSERT_TRUE(icon.isValid()) << "the tray item did not dock in the tray";

  xdotool({QStringLiteral("mousemove"), QString::number(icon.center().x()),
           QString::number(icon.center().y()), QStringLiteral("click"), QStringLiteral("3")});
  QString menu;
  ASSERT_TRUE(waitFor(
      [&] {
        for (const QString& w : search({QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), pid})) {
          if (!before.contains(w)) menu = w;
        }
        return !menu.isEmpty();
      },
      60))
      << "clicking the tray item opened no menu";
  const QRect menuArea = geometry(menu);
  EXPECT_GT(menuArea.height(), 4 * 16) << "a menu of four items";
  QThread::msleep(400);
  const QImage withMenu = screen();
  // The tray and its menu, from a little left of the menu to the screen's right edge.
  const QRect shot =
      QRect(QPoint(menuArea.left() - 40, 0), QPoint(withMenu.width() - 1, menuArea.bottom() + 20))
          .intersected(withMenu.rect());
  ASSERT_TRUE(withMenu.copy(shot).save(kScreenshots + QStringLiteral("/tray-menu.png")));
  ASSERT_TRUE(withMenu.save(kScreenshots + QStringLiteral("/desktop-with-tray-menu.png")));

  // "Quit", the menu's last item, ends the program.
  xdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return")});
  ASSERT_TRUE(host.process->waitForFinished(20000)) << "Quit did not end the program";
  EXPECT_EQ(host.process->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host.process->exitCode(), 0);
}

}  // namespace
}  // namespace varnex::app
