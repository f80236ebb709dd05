// gtest and Qt before Xlib: Xlib defines None, Bool and Status as macros, which they use as names.
#include <gtest/gtest.h>

#include <algorithm>

#include <QDBusConnection>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "platform/linux/atspi_text_focus_reader.h"
#include "platform/system_clock.h"
#include "platform/text_focus_reader.h"
#include "runtime/text_focus_monitor.h"
#include "session/clock.h"
#include "support/child_lifetime.h"
#include "support/event_loop.h"
#include "support/xvfb_server.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace varnex::runtime {
namespace {

using platform::PixelRect;
using session::TextFocusRect;
using session::TextFocusSnapshot;
using testing_support::waitUntil;
using testing_support::XvfbServer;
using State = TextFocusSnapshot::State;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
constexpr PixelRect kDisplay{{0, 0}, {kScreenWidth, kScreenHeight}};
// Where the application's window is asked to go: away from the screen's origin, so window-relative
// coordinates taken for screen ones show.
constexpr int kWindowX = 120;
constexpr int kWindowY = 90;
// Accessibility frames are whole pixels; allow a little for rounding on either side.
constexpr double kTolerancePixels = 2.0;

// Where the accessibility bus launcher is installed on Debian and on distributions that keep helpers in
// lib/.
std::optional<std::string> busLauncher() {
  for (const char* path : {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return std::nullopt;
}

// A rectangle of the screen in pixels, as the test expects a normalised one to come out.
struct Pixels {
  double x, y, width, height;
};

void expectNear(const TextFocusRect& rect, const Pixels& expected, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_NEAR(rect.x * kScreenWidth, expected.x, kTolerancePixels);
  EXPECT_NEAR(rect.y * kScreenHeight, expected.y, kTolerancePixels);
  EXPECT_NEAR(rect.width * kScreenWidth, expected.width, kTolerancePixels);
  EXPECT_NEAR(rect.height * kScreenHeight, expected.height, kTolerancePixels);
}

// A desktop with an accessibility service: a private X server, a private session bus whose services
// include the accessibility bus launcher, and a GTK application with two entries and a button.
class AccessibleDesktop {
 public:
  bool start() {
    xvfb_ = XvfbServer::start(kScreenWidth, kScreenHeight);
    if (!xvfb_ || !runtimeDir_.isValid()) return false;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(xvfb_->displayName()));
    // The launcher puts the accessibility bus's socket here; ours alone.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir_.path());
    for (const char* name :
         {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "GTK_MODULES"}) {
      environment.remove(QString::fromLatin1(name));
    }

    bus_.setProcessEnvironment(environment);
    bus_.setStandardErrorFile(QProcess::nullDevice());
    testing_support::endsWithTest(bus_);
    bus_.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
    if (!bus_.waitForStarted(5000)) return false;
    while (!bus_.canReadLine()) {
      if (!bus_.waitForReadyRead(60'000)) return false;
    }
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
    session_ = QDBusConnection::connectToBus(address_, QStringLiteral("test-session"));
    if (!session_.isConnected()) return false;

    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("x11"));
    environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    app_.setProcessEnvironment(environment);
    // GTK's warnings go to the test's log; the answers come on standard output.
    app_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Debian's own interpreter: the GTK bindings (python3-gi) are installed for it.
    testing_support::endsWithTest(app_);
    app_.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(VARNEX_SOURCE_DIR "/tests/support/text_entry_app.py"),
                QString::number(kWindowX), QString::number(kWindowY)});
    if (!app_.waitForStarted(5000)) return false;
    const auto first = nextReport();
    return first && first->value("active").toBool() && first->value("focus").toString() == "first";
  }

  ~AccessibleDesktop() {
    if (app_.state() != QProcess::NotRunning) {
      app_.closeWriteChannel();  // the application quits at the end of its input
      if (!app_.waitForFinished(3000)) {
        app_.kill();
        app_.waitForFinished(3000);
      }
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("test-session"));
    if (bus_.state() != QProcess::NotRunning) {
      // The accessibility bus launcher leaves with the session bus, and takes its bus with it.
      bus_.terminate();
      bus_.waitForFinished(3000);
    }
  }

  // Sends one command to the application and returns its answer.
  std::optional<QJsonObject> command(const QByteArray& line) {
    app_.write(line + "\n");
    return nextReport();
  }

  [[nodiscard]] const QDBusConnection& session() const { return session_; }
  [[nodiscard]] std::int64_t appProcess() const { return app_.processId(); }
  [[nodiscard]] std::int64_t busProcess() const { return bus_.processId(); }

  // The window's place on the screen, asked of the X server rather than of GTK.
  std::optional<std::pair<int, int>> windowOrigin(unsigned long window) const {
    Display* display = XOpenDisplay(xvfb_->displayName().c_str());
    if (display == nullptr) return std::nullopt;
    int x = 0;
    int y = 0;
    ::Window child = 0;
    const bool ok =
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) != 0;
    XCloseDisplay(display);
    if (!ok) return std::nullopt;
    return std::pair{x, y};
  }

 private:
  std::optional<QJsonObject> nextReport() {
    while (!app_.canReadLine()) {
      if (!app_.waitForReadyRead(60'000)) return std::nullopt;  // GTK starts slowly on a loaded machine
    }
    const auto document = QJsonDocument::fromJson(app_.readLine());
    if (!document.isObject()) return std::nullopt;
    return document.object();
  }

  std::unique_ptr<XvfbServer> xvfb_;
  QTemporaryDir runtimeDir_;
  QProcess bus_;
  QString address_;
  QDBusConnection session_{QString()};
  QProcess app_;
};

class AtspiTextFocus : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!busLauncher()) GTEST_SKIP() << "the accessibility bus launcher (at-spi2-core) is not installed";
    testing_support::application();
    // A fatal failure here would make GoogleTest skip every case, which CTest counts as skipped, not
    // failed: what goes wrong is kept and each case fails with it in SetUp.
    desktop_ = new AccessibleDesktop;
    if (!desktop_->start()) {
      setupFailure_ = "the X server, the session bus or the GTK application did not start";
      return;
    }
    reader_ = platform::makeTextFocusReader(desktop_->session()).release();
    if (dynamic_cast<platform::AtspiTextFocusReader*>(reader_) == nullptr)
      setupFailure_ =
          "the session bus offers an accessibility bus, yet the factory did not pick the AT-SPI2 reader";
  }

  static void TearDownTestSuite() {
    delete reader_;
    reader_ = nullptr;
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    if (!busLauncher()) GTEST_SKIP() << "the accessibility bus launcher (at-spi2-core) is not installed";
    ASSERT_TRUE(setupFailure_.empty()) << setupFailure_;
    ASSERT_NE(reader_, nullptr) << "the accessible desktop did not start";
  }

  // One read through the reader, answered on this thread's event loop.
  static TextFocusSnapshot readOnce(std::int64_t processID, platform::TextFocusReader* reader = reader_) {
    auto answer = std::make_shared<std::optional<TextFocusSnapshot>>();
    reader->read(processID, kDisplay, [answer](TextFocusSnapshot s) { *answer = std::move(s); });
    EXPECT_TRUE(waitUntil([&] { return answer->has_value(); }, 60s)) << "the read was never answered";
    return answer->value_or(TextFocusSnapshot{State::unavailable, 0, std::nullopt, std::nullopt});
  }

  // Reads until `wanted` holds (the application registers on the accessibility bus, and a focus change
  // reaches it, a moment after GTK made it); returns the last read.
  static TextFocusSnapshot readUntil(std::int64_t processID,
                                     const std::function<bool(const TextFocusSnapshot&)>& wanted,
                                     platform::TextFocusReader* reader = reader_) {
    TextFocusSnapshot last = readOnce(processID, reader);
    // A loaded machine can take seconds to carry a focus change to the accessibility bus.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!wanted(last) && std::chrono::steady_clock::now() < deadline) {
      testing_support::drainEvents(50ms);
      last = readOnce(processID, reader);
    }
    return last;
  }

  static TextFocusSnapshot readEditable() {
    return readUntil(desktop_->appProcess(), [](const auto& s) { return s.state == State::editable; });
  }

  // Moves the focus (and the selection) and returns the application's account of its window.
  static QJsonObject arrange(std::initializer_list<QByteArray> commands) {
    std::optional<QJsonObject> report;
    for (const auto& line : commands) {
      report = desktop_->command(line);
      EXPECT_TRUE(report.has_value()) << "no answer to " << line.toStdString();
      if (!report) return {};
    }
    return *report;
  }

  // The entry's frame on the screen: its place in the window (GTK's layout) plus the window's place
  // (the X server's).
  static Pixels entryFrame(const QJsonObject& report, const char* entry) {
    const auto origin = desktop_->windowOrigin(static_cast<unsigned long>(report.value("window").toDouble()));
    EXPECT_TRUE(origin.has_value());
    EXPECT_EQ(origin, (std::pair{kWindowX, kWindowY})) << "the window is not where it was placed";
    const auto r = report.value(entry).toArray();
    return {origin->first + r[0].toDouble(), origin->second + r[1].toDouble(), r[2].toDouble(),
            r[3].toDouble()};
  }

  // Where GTK draws the insertion point before the character at `offset`, on the screen, 2 pixels wide.
  static Pixels insertionPoint(const QJsonObject& report, int offset) {
    const auto point = report.value("offsets").toArray()[offset].toArray();
    return {kWindowX + point[0].toDouble(), kWindowY + point[1].toDouble(), 2, point[2].toDouble()};
  }

  static inline AccessibleDesktop* desktop_ = nullptr;
  static inline platform::TextFocusReader* reader_ = nullptr;
  static inline std::string setupFailure_;
};

TEST_F(AtspiTextFocus, ReadsTheFocusedEntryItsFrameAndItsCaretOnTheScreen) {
  const auto report = arrange({"focus first", "select 5 5"});
  const auto focus = readEditable();
  ASSERT_EQ(focus.state, State::editable);
  EXPECT_NE(focus.focusID, 0u);
  EXPECT_TRUE(focus.isValid());
  ASSERT_TRUE(focus.field.has_value());
  expectNear(*focus.field, entryFrame(report, "first"), "field");
  ASSERT_TRUE(focus.caret.has_value());
  expectNear(*focus.caret, insertionPoint(report, 5), "caret after \"hello\"");

  // Nothing changed: the same answer, the same focus number.
  EXPECT_EQ(readOnce(desktop_->appProcess()), focus);
}

TEST_F(AtspiTextFocus, TheCaretStandsAfterTheSelectionWhicheverEndTheCursorIsAt) {
  // Selection from 2 to 9 with GTK's cursor at 2: the insertion point after the selection is at 9.
  const auto report = arrange({"focus first", "select 9 2"});
  const auto focus = readUntil(desktop_->appProcess(), [&](const auto& s) {
    return s.caret && std::abs(s.caret->x * kScreenWidth - insertionPoint(report, 9).x) <= kTolerancePixels;
  });
  ASSERT_EQ(focus.state, State::editable);
  ASSERT_TRUE(focus.caret.has_value());
  expectNear(*focus.caret, insertionPoint(report, 9), "caret after the selection");

  // At the end of the text there is no character to stand before.
  const auto end = arrange({"select 11 11"});
  const auto atEnd = readUntil(desktop_->appProcess(), [&](const auto& s) {
    return s.caret && std::abs(s.caret->x * kScreenWidth - insertionPoint(end, 11).x) <= kTolerancePixels;
  });
  ASSERT_TRUE(atEnd.caret.has_value());
  expectNear(*atEnd.caret, insertionPoint(end, 11), "caret at the end of the text");
  EXPECT_EQ(atEnd.focusID, focus.focusID);
}

TEST_F(AtspiTextFocus, AnotherFieldGetsTheNextFocusNumber) {
  arrange({"focus first", "select 0 0"});
  const auto first = readEditable();
  ASSERT_EQ(first.state, State::editable);

  const auto report = arrange({"focus second"});
  const auto second =
      readUntil(desktop_->appProcess(), [&](const auto& s) { return s.focusID != first.focusID; });
  ASSERT_EQ(second.state, State::editable);
  EXPECT_EQ(second.focusID, first.focusID + 1);
  ASSERT_TRUE(second.field.has_value());
  expectNear(*second.field, entryFrame(report, "second"), "second field");

  // Once forgotten (the monitor stopped), the same field counts as newly focused.
  reader_->forgetPrevious();
  EXPECT_EQ(readOnce(desktop_->appProcess()).focusID, second.focusID + 1);
}

TEST_F(AtspiTextFocus, AButtonWithTheFocusIsNoTextFocus) {
  arrange({"focus first"});
  const auto field = readEditable();
  ASSERT_EQ(field.state, State::editable);

  const auto report = arrange({"focus button"});
  EXPECT_EQ(report.value("focus").toString(), "button");
  const auto none =
      readUntil(desktop_->appProcess(), [](const auto& s) { return s.state != State::editable; });
  EXPECT_EQ(none, (TextFocusSnapshot{State::none, field.focusID, std::nullopt, std::nullopt}));
}

TEST_F(AtspiTextFocus, ProcessesWithoutAnAccessibleFocus) {
  // No process in front: nothing is focused.
  EXPECT_EQ(readOnce(0).state, State::none);
  // A process that publishes nothing on the accessibility bus (the session bus daemon): its focus
  // cannot be read.
  EXPECT_EQ(readOnce(desktop_->busProcess()).state, State::unavailable);
}

TEST_F(AtspiTextFocus, AnAccessibilityBusAddressThatLeadsNowhereIsAskedForAgain) {
  // As after the bus launcher restarted: the address the reader knows is gone, the session bus knows
  // the new one.
  arrange({"focus first"});
  platform::AtspiTextFocusReader reader(desktop_->session(),
                                        QStringLiteral("unix:path=/nonexistent/varnex-a11y-bus"));
  const auto focus = readUntil(
      desktop_->appProcess(), [](const auto& s) { return s.state == State::editable; }, &reader);
  EXPECT_EQ(focus.state, State::editable);
}

TEST_F(AtspiTextFocus, TheMonitorReportsTheFieldThenItsLossOnTheRealClock) {
  arrange({"focus first", "select 3 3"});
  session::Clock& timers = *platform::systemClock();
  std::vector<TextFocusSnapshot> sent;
  TextFocusMonitor monitor(kDisplay, [&](const TextFocusSnapshot& s) { sent.push_back(s); },
                           {timers, *reader_, [] { return true; }, [] { return desktop_->appProcess(); }});
  monitor.start();
  ASSERT_TRUE(waitUntil([&] { return !sent.empty() && sent.back().state == State::editable; }, 10s));

  arrange({"focus button"});
  ASSERT_TRUE(waitUntil([&] { return sent.back().state == State::none; }, 10s));
  monitor.stop();
  // Every report is one the viewer's decoder accepts, and the field came before its loss (a loaded
  // machine may let a read land before the application's focus settled, so the field need not be first).
  for (const auto& s : sent) EXPECT_TRUE(s.isValid());
  const auto field = std::ranges::find_if(sent, [](const auto& s) { return s.state == State::editable; });
  ASSERT_NE(field, sent.end());
  EXPECT_TRUE(std::any_of(field, sent.end(), [](const auto& s) { return s.state == State::none; }));
}

// A session bus that offers no accessibility bus (no launcher among its services): the desktop of a
// machine without an accessibility service.
TEST(TextFocusReaderChoice, ASessionBusWithoutAnAccessibilityBusGivesTheReaderOfNoFocus) {
  testing_support::application();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString config = dir.filePath(QStringLiteral("session.conf"));
  QFile file(config);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("<busconfig><type>session</type><listen>unix:dir=" + dir.path().toUtf8() +
             "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
  file.close();
  QProcess bus;
  testing_support::endsWithTest(bus);
  bus.setStandardErrorFile(QProcess::nullDevice());
  bus.start(QStringLiteral("dbus-daemon"), {"--config-file=" + config, "--nofork", "--print-address=1"});
  ASSERT_TRUE(bus.waitForStarted(5000));
  while (!bus.canReadLine()) ASSERT_TRUE(bus.waitForReadyRead(5000));
  const QString address = QString::fromUtf8(bus.readLine()).trimmed();
  {
    const auto session = QDBusConnection::connectToBus(address, QStringLiteral("plain-session"));
    ASSERT_TRUE(session.isConnected());
    const auto reader = platform::makeTextFocusReader(session);
    EXPECT_NE(dynamic_cast<platform::NoTextFocusReader*>(reader.get()), nullptr);
    EXPECT_FALSE(reader->tracksFocus());

    // An AT-SPI2 reader whose bus is gone, on a session that offers no other: the focus cannot be read.
    platform::AtspiTextFocusReader orphan(session, QStringLiteral("unix:path=/nonexistent/varnex-a11y-bus"));
    std::optional<TextFocusSnapshot> answer;
    orphan.read(4242, kDisplay, [&](TextFocusSnapshot s) { answer = s; });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, 5s));
    EXPECT_EQ(*answer, (TextFocusSnapshot{State::unavailable, 0, std::nullopt, std::nullopt}));
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("plain-session"));
  bus.terminate();
  bus.waitForFinished(3000);
}

}  // namespace
}  // namespace varnex::runtime
