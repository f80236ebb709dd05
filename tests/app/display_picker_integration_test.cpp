// The window's display picker on a real X server: monitors added and removed with xrandr reach the
// picker through the RandR watch, and a session on a monitor that goes away stops.

#include "app/platform_display_catalogue.h"

#include "app/delegate_fixture.h"
#include "support/child_lifetime.h"
#include "support/xvfb_server.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>

namespace varnex::app {
namespace {

using testing_support::XvfbServer;

// One X server for the test program: its one QApplication draws there too.
const XvfbServer& pickerDesktop() { return testing_support::programDesktop(1280, 720); }

// Runs xrandr against the test's Xvfb by setting DISPLAY in a copy of the environment. It returns
// true only for a normal exit with code 0 within 10 s, so a hung or failing call counts as
// failure.
bool xrandr(const QStringList& arguments) {
  QProcess process;
  testing_support::endsWithTest(process);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(pickerDesktop().displayName()));
  process.setProcessEnvironment(environment);
  process.start(QStringLiteral("xrandr"), arguments);
  return process.waitForFinished(10'000) && process.exitStatus() == QProcess::NormalExit &&
         process.exitCode() == 0;
}

class PickerOnXvfb : public testing::DelegateFixture {
 protected:
  // Checks the tools first so that a missing binary fails with the install hint rather than a
  // later obscure error. The X server is started before the base SetUp runs, and a real display
  // server and RandR change watch for it back the catalogue; both must be created or the test
  // stops.
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xrandr"}) {
      ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
          << tool << " is missing: run scripts/install-deps";
    }
    pickerDesktop();
    DelegateFixture::SetUp();
    auto server = platform::createDisplayServer(pickerDesktop().displayName());
    auto watch = platform::createDisplayChangeWatch(pickerDesktop().displayName());
    ASSERT_TRUE(server.has_value());
    ASSERT_TRUE(watch.has_value());
    services_.displays = std::make_unique<PlatformDisplayCatalogue>(std::move(*server), std::move(*watch));
  }
  void TearDown() override {
    // The delegate is torn down before the extra monitor is removed, so the next test starts with
    // the lone screen. The xrandr result is ignored here.
    DelegateFixture::TearDown();
    xrandr({QStringLiteral("--delmonitor"), QStringLiteral("EXTRA")});  // fails harmlessly when gone
  }
  // Runs the event loop until the picker shows `titles`.
  bool pickerShows(const QStringList& titles) {
    // Changes reach the picker asynchronously through the RandR watch, so this pumps events in 50
    // ms slices for up to 10 s and then compares once more.
    QDeadlineTimer deadline(10'000);
    while (pickerTitles() != titles && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return pickerTitles() == titles;
  }
};

const QString kScreen = QStringLiteral("screen · 1280 × 720");
// In xrandr's setmonitor syntax, 640/160x720/90+640+0 is a 640 × 720 pixel monitor at x 640, the
// right half of the 1280 × 720 screen.
const QString kExtra = QStringLiteral("EXTRA · 640 × 720");

TEST_F(PickerOnXvfb, MonitorsAddedAndRemovedWithXrandrAppearInAndLeaveThePicker) {
  HostDelegate& d = launch();
  ASSERT_TRUE(pickerShows({kScreen})) << pickerTitles().join(QStringLiteral(", ")).toStdString();
  // The refresh generation is captured after the first listing, so a larger value after the
  // monitor is added shows that a new listing ran.
  const std::int64_t generation = d.displayRefreshGeneration();

  ASSERT_TRUE(xrandr({QStringLiteral("--setmonitor"), QStringLiteral("EXTRA"),
                      QStringLiteral("640/160x720/90+640+0"), QStringLiteral("none")}));
  EXPECT_TRUE(pickerShows({kScreen, kExtra})) << pickerTitles().join(QStringLiteral(", ")).toStdString();
  EXPECT_GT(d.displayRefreshGeneration(), generation);  // a reload, not a poll of the old list

  ASSERT_TRUE(xrandr({QStringLiteral("--delmonitor"), QStringLiteral("EXTRA")}));
  EXPECT_TRUE(pickerShows({kScreen})) << pickerTitles().join(QStringLiteral(", ")).toStdString();
  // With no session on the removed monitor, the status stays the plain Ready text.
  EXPECT_EQ(
      status(),
      QStringLiteral("Ready. Allow connection requests, then select this computer on your other device."));
}

TEST_F(PickerOnXvfb, SessionOnAMonitorThatIsDeletedStops) {
  HostDelegate& d = launch();
  ASSERT_TRUE(xrandr({QStringLiteral("--setmonitor"), QStringLiteral("EXTRA"),
                      QStringLiteral("640/160x720/90+640+0"), QStringLiteral("none")}));
  ASSERT_TRUE(pickerShows({kScreen, kExtra}));
  // Index 1 is EXTRA, and the offer's geometry carries its own 640 × 720 size.
  pick(1);
  testing::FakeLiveSession* session = startLiveSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->offer->geometry, (session::DisplayGeometry{1, 640, 720}));

  ASSERT_TRUE(xrandr({QStringLiteral("--delmonitor"), QStringLiteral("EXTRA")}));
  ASSERT_TRUE(pickerShows({kScreen}));
  // Deleting the monitor closes the session with one reason, drops the peer and sets the
  // disconnect status.
  EXPECT_EQ(session->closeReasons, std::vector<std::string>{"Sharing stopped."});
  EXPECT_EQ(d.peer(), nullptr);
  EXPECT_EQ(status(), QStringLiteral("The shared display disconnected. Sharing stopped."));
}

}  // namespace
}  // namespace varnex::app
