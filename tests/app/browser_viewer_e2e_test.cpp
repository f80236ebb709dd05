// A real browser as the viewer, on the manual pairing road: the program's own controller and services on
// a private X server; headless Chromium (Debian's package, driven from node with playwright-core by
// tests/support/browser_viewer/drive.mjs) answers the invitation with its own RTCPeerConnection, decodes
// the video, sends a pointer move and a key on the control channel, and notes when the host closes.
//
// Chromium gathers no candidate on loopback alone, nor on an interface without the default route: the
// test process moves into a private network namespace with a veth pair and a default route over it
// before it starts any thread, and the host, the X server and the browser all
// run there. Needs root (or the right to make namespaces); skipped without it.

#include <gtest/gtest.h>

#include "support/browser_network.h"
#include "support/browser_script.h"
#include "support/event_loop.h"
#include "support/host_window.h"
#include "support/qt_application.h"
#include "support/run_command.h"
#include "support/xvfb_server.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMutex>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

// clang-format off
#include "support/x11_test_desktop.h"
// clang-format on
#include <X11/keysym.h>

namespace varnex::app {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;
using testing_support::XvfbServer;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 720;
// The host's end of the veth pair; the browser gathers on both ends.
constexpr const char* kHostAddress = testing_support::kBrowserHostAddress;
// The viewer must see the host's close this soon after "Stop sharing" (the transport's own timeouts
// take 5 to 40 seconds).
constexpr auto kCloseSeen = 1000ms;

const XvfbServer& browserDesktop() { return testing_support::programDesktop(kScreenWidth, kScreenHeight); }

// Every message the program logs, kept for the checks on what it says about sessions.
QMutex logMutex;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;
void keepLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  {
    QMutexLocker lock(&logMutex);
    logLines << QString::fromUtf8(context.category ? context.category : "") + QStringLiteral(": ") + message;
  }
  if (previousHandler) previousHandler(type, context, message);
}
QStringList loggedLines() {
  QMutexLocker lock(&logMutex);
  return logLines;
}

std::string describe(const QJsonObject& record) {
  return QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString();
}

class BrowserViewerRoad : public testing_support::HostWindowTest {
 protected:
  void SetUp() override {
    if (const auto why = testing_support::enterBrowserNetwork())
      GTEST_SKIP() << "no private network: " << *why;
    for (const char* tool : {"Xvfb", "node", "chromium", "ip"}) {
      ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
          << tool << " is missing: run scripts/install-deps";
    }
    ASSERT_TRUE(QFile::exists(
        QStringLiteral(VARNEX_SOURCE_DIR "/tests/support/browser_viewer/node_modules/playwright-core")))
        << "playwright-core is missing: run scripts/install-deps";
    browserDesktop();
    testing_support::qtApplication();
    previousHandler = qInstallMessageHandler(keepLog);
    launch(makeDefaultServices(servicesOn(kHostAddress)));
  }
  void TearDown() override {
    HostWindowTest::TearDown();
    if (previousHandler != nullptr) qInstallMessageHandler(previousHandler);
  }
};

std::string sdpLineValue(const std::string& sdp, const std::string& prefix) {
  const auto at = sdp.find(prefix);
  if (at == std::string::npos) return {};
  const auto end = sdp.find_first_of("\r\n", at);
  return sdp.substr(at + prefix.size(), end - at - prefix.size());
}

TEST_F(BrowserViewerRoad, ChromiumAnswersWatchesControlsAndSeesTheCloseAtOnce) {
  const HostControls& c = delegate_->controls();
  testing_support::TestDesktop watcher(browserDesktop().displayName());
  ASSERT_NE(watcher.display(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return c.picker->count() == 1; }, 10s));
  c.control->setChecked(true);

  ASSERT_NO_FATAL_FAILURE(createInvitation());
  const QString invitation = c.invitation->toPlainText();

  testing_support::BrowserScript browser(QStringLiteral("drive.mjs"), QProcess::SeparateChannels);
  ASSERT_TRUE(browser.started()) << "node did not start";
  browser.send(
      {{QStringLiteral("cmd"), QStringLiteral("answer")}, {QStringLiteral("invitation"), invitation}});
  const QJsonObject answered = browser.next(60s);
  ASSERT_TRUE(answered.contains(QStringLiteral("answer"))) << describe(answered);
  const QString answer = answered.value(QStringLiteral("answer")).toString();
  // Chromium's own candidates, on the veth pair.
  ASSERT_TRUE(answer.contains(QStringLiteral("a=candidate:"))) << answer.toStdString();

  approve(answer);
  browser.send({{QStringLiteral("cmd"), QStringLiteral("video")}});
  const QJsonObject video = browser.next(90s);
  ASSERT_TRUE(video.contains(QStringLiteral("video")))
      << describe(video) << " status " << status().toStdString();
  const QJsonObject picture = video.value(QStringLiteral("video")).toObject();
  EXPECT_EQ(picture.value(QStringLiteral("width")).toInt(), kScreenWidth) << describe(picture);
  EXPECT_EQ(picture.value(QStringLiteral("height")).toInt(), kScreenHeight) << describe(picture);
  EXPECT_EQ(status(), QStringLiteral("Connected · screen and control"));

  // A pointer move from the page lands on the X display.
  const auto input = [&](QJsonObject message) {
    browser.send({{QStringLiteral("cmd"), QStringLiteral("input")}, {QStringLiteral("message"), message}});
    const QJsonObject sent = browser.next(20s);
    return sent.contains(QStringLiteral("sent")) ? std::string() : describe(sent);
  };
  ASSERT_EQ(input({{QStringLiteral("kind"), QStringLiteral("pointer")},
                   {QStringLiteral("x"), 0.25},
                   {QStringLiteral("y"), 0.75}}),
            "");
  platform::PixelPoint at{};
  const auto pointerNear = [&](int x, int y) {
    // A move presses nothing.
    const unsigned buttons = watcher.pointerState(&at) & (Button1Mask | Button2Mask | Button3Mask);
    return buttons == 0 && std::abs(at.x - x) <= 1 && std::abs(at.y - y) <= 1;
  };
  EXPECT_TRUE(waitUntil([&] { return pointerNear(kScreenWidth / 4, kScreenHeight * 3 / 4); }, 10s))
      << "pointer at " << at.x << "," << at.y;

  // A key from the page is held on the X display, then let go.
  const int keycode = XKeysymToKeycode(watcher.display(), XK_a);
  const auto keyHeld = [&] { return std::ranges::count(watcher.keycodesDown(), keycode) == 1; };
  ASSERT_EQ(input({{QStringLiteral("kind"), QStringLiteral("key")},
                   {QStringLiteral("code"), QStringLiteral("KeyA")},
                   {QStringLiteral("down"), true}}),
            "");
  EXPECT_TRUE(waitUntil(keyHeld, 10s));
  ASSERT_EQ(input({{QStringLiteral("kind"), QStringLiteral("key")},
                   {QStringLiteral("code"), QStringLiteral("KeyA")},
                   {QStringLiteral("down"), false}}),
            "");
  EXPECT_TRUE(waitUntil([&] { return !keyHeld(); }, 10s));

  // "Stop sharing": the page sees its channel close, and its DTLS transport close or its connection leave
  // the connected state. The page notes when on the same wall clock as the test's.
  const qint64 stoppedAt = QDateTime::currentMSecsSinceEpoch();
  click(QStringLiteral("Stop sharing"));
  const QJsonObject closed = browser.next(60s);
  ASSERT_TRUE(closed.contains(QStringLiteral("closed"))) << describe(closed);
  const auto seenAfter = std::chrono::milliseconds(
      static_cast<qint64>(
          closed.value(QStringLiteral("closed")).toObject().value(QStringLiteral("at")).toDouble()) -
      stoppedAt);
  EXPECT_LT(seenAfter.count(), kCloseSeen.count())
      << "the page saw the close after " << seenAfter.count() << " ms";
  std::cout << "close seen by the page " << seenAfter.count()
            << " ms after Stop sharing: " << describe(closed) << "\n";

  // The log tells the session's story without its secrets.
  const QStringList lines = loggedLines();
  const auto logged = [&](const QString& text) {
    return std::ranges::any_of(lines, [&](const QString& line) { return line.contains(text); });
  };
  EXPECT_TRUE(logged(QStringLiteral("started: offer made (control offered, candidates inline)")));
  EXPECT_TRUE(logged(QStringLiteral("the viewer's answer was approved (with control)")));
  EXPECT_TRUE(logged(QStringLiteral("connected: route host/udp to ")));
  EXPECT_TRUE(logged(QStringLiteral("closed: Sharing stopped.")));
  const QJsonObject offer = QJsonDocument::fromJson(invitation.toUtf8()).object();
  const std::string offerSdp = offer.value(QStringLiteral("sdp")).toString().toStdString();
  const std::string answerSdp =
      QJsonDocument::fromJson(answer.toUtf8()).object().value(QStringLiteral("sdp")).toString().toStdString();
  const std::vector<std::string> secrets{sdpLineValue(offerSdp, "a=ice-pwd:"),
                                         sdpLineValue(answerSdp, "a=ice-pwd:"),
                                         sdpLineValue(offerSdp, "a=fingerprint:sha-256 "),
                                         offer.value(QStringLiteral("sessionID")).toString().toStdString()};
  for (const std::string& secret : secrets) {
    ASSERT_GE(secret.size(), 16u);
    EXPECT_FALSE(logged(QString::fromStdString(secret))) << "the log shows " << secret;
  }
  std::cout << "session log:\n";
  for (const QString& line : lines) {
    if (line.contains(QStringLiteral("Session")) || line.contains(QStringLiteral("sharing")))
      std::cout << "  " << line.toStdString() << "\n";
  }
}

}  // namespace
}  // namespace varnex::app
