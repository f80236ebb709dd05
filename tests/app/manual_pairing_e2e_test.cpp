// The manual pairing road end to end, as a person takes it, on a private X server: the real controller
// with the program's own services, driven through its window; the invitation read from the X clipboard
// with xclip and given to a test viewer on loopback; the viewer's answer pasted into the answer field
// from the X clipboard; "3. Approve and share"; the viewer decodes the desktop's pixels; "Stop sharing".

#include "rtc/webrtcbin_peer_connection.h"
#include "session/signal_message.h"
#include "support/event_loop.h"
#include "support/host_window.h"
#include "support/qt_application.h"
#include "support/test_viewer.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

#include <chrono>
#include <optional>

namespace varnex::app {
namespace {

using namespace std::chrono_literals;
using session::wallClockNow;
using testing_support::waitUntil;
using testing_support::XvfbServer;

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1200;

// One X server for the test program; the program's one QApplication draws there.
const XvfbServer& pairingDesktop() { return testing_support::programDesktop(kScreenWidth, kScreenHeight); }

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// Runs a tool on the test's X server and waits, on the event loop, for it to end: the program itself
// serves the clipboard requests the tool makes meanwhile.
std::optional<QByteArray> runTool(const QString& tool, const QStringList& arguments) {
  return testing_support::runOnEventLoop(tool, arguments);
}

std::optional<QString> clipboardText() {
  auto out = runTool(QStringLiteral("xclip"),
                     {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")});
  if (!out) return std::nullopt;
  return QString::fromUtf8(*out);
}

// The desktop's background, painted by an ordinary X client; the main window is centred and leaves the
// top-left corner of the screen to it.
constexpr Rgb kBackground{0xff, 0x80, 0x00};
constexpr Rgb kRepainted{0x20, 0xc0, 0x40};
constexpr Rgb kAfterStop{0x30, 0x40, 0xe0};

bool paintBackground(Rgb colour) {
  return runTool(QStringLiteral("xsetroot"),
                 {QStringLiteral("-solid"), QStringLiteral("#%1%2%3")
                                                .arg(colour.r, 2, 16, QLatin1Char('0'))
                                                .arg(colour.g, 2, 16, QLatin1Char('0'))
                                                .arg(colour.b, 2, 16, QLatin1Char('0'))})
      .has_value();
}

// Whether the viewer's latest picture has about `want` in the desktop's top-left corner (the encoder
// and the decoder's colour conversion move each channel a little).
bool cornerShows(testing_support::TestViewer& viewer, Rgb want) {
  const std::optional<std::uint32_t> colour = viewer.colourAt(0.05, 0.05);
  if (!colour) return false;
  const int r = int(*colour >> 16 & 0xff), g = int(*colour >> 8 & 0xff), b = int(*colour & 0xff);
  return std::abs(r - want.r) < 40 && std::abs(g - want.g) < 40 && std::abs(b - want.b) < 40;
}

std::string describeCorner(testing_support::TestViewer& viewer) {
  const std::optional<std::uint32_t> colour = viewer.colourAt(0.05, 0.05);
  return colour ? QStringLiteral("#%1").arg(*colour, 6, 16, QLatin1Char('0')).toStdString() : "no picture";
}

class ManualPairing : public testing_support::HostWindowTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xclip", "xsetroot"}) {
      ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
          << tool << " is missing: run scripts/install-deps";
    }
    pairingDesktop();
    testing_support::qtApplication();
    ASSERT_TRUE(paintBackground(kBackground));
    launch();
  }
  void TearDown() override {
    HostWindowTest::TearDown();
    if (clipboardOwner_.state() != QProcess::NotRunning) {
      clipboardOwner_.kill();
      clipboardOwner_.waitForFinished(2000);
    }
  }

  // Puts `text` on the X clipboard from another client, as a viewer's window would, and waits until the
  // server hands it out.
  bool offerOnClipboard(const QString& text) {
    clipboardOwner_.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                                    QStringLiteral("-i"), QStringLiteral("-quiet")});
    if (!clipboardOwner_.waitForStarted(5000)) return false;
    clipboardOwner_.write(text.toUtf8());
    clipboardOwner_.closeWriteChannel();
    return waitUntil([&] { return clipboardText() == text; }, 10s);
  }

  QProcess clipboardOwner_;
};

TEST_F(ManualPairing, InvitationThroughTheClipboardAnswerPastedApprovedSharedAndStopped) {
  const HostControls& c = delegate_->controls();
  ASSERT_TRUE(waitUntil([&] { return c.picker->count() == 1; }, 10s));
  EXPECT_EQ(c.picker->itemText(0), QStringLiteral("screen · 1600 × 1200"));
  EXPECT_EQ(
      status(),
      QStringLiteral("Ready. Allow connection requests, then select this computer on your other device."));

  click(QStringLiteral("Show advanced local pairing"));
  EXPECT_EQ(c.advancedButton->text(), QStringLiteral("Hide advanced local pairing"));
  click(QStringLiteral("1. Create invitation"));
  EXPECT_EQ(status(), QStringLiteral("Preparing a private connection…"));
  ASSERT_TRUE(waitUntil([&] { return !c.invitation->toPlainText().isEmpty(); }, 20s))
      << status().toStdString();
  EXPECT_EQ(status(), QStringLiteral("Invitation ready. It expires in five minutes."));

  click(QStringLiteral("Copy invitation"));
  const std::optional<QString> invitation = clipboardText();
  ASSERT_TRUE(invitation.has_value());
  EXPECT_EQ(*invitation, c.invitation->toPlainText());

  rtc::WebrtcbinPeerConnectionFactory viewerFactory;
  testing_support::TestViewer viewer(viewerFactory, testing_support::loopbackConfiguration());
  const std::optional<std::string> answer = viewer.answer(invitation->toStdString(), wallClockNow());
  ASSERT_TRUE(answer.has_value()) << "the viewer could not read the invitation";
  ASSERT_TRUE(viewer.offer().has_value());
  EXPECT_FALSE(viewer.offer()->control);  // "Allow keyboard and pointer control" is off
  ASSERT_TRUE(viewer.watchVideo());
  viewer.keepAlive();

  ASSERT_TRUE(offerOnClipboard(QString::fromStdString(*answer)));
  delegate_->window()->activateWindow();
  c.answer->setFocus();
  QTest::keyClick(c.answer, Qt::Key_V, Qt::ControlModifier);
  ASSERT_EQ(c.answer->toPlainText().toStdString(), *answer);

  click(QStringLiteral("3. Approve and share"));
  const auto cornerIs = [&](Rgb want) { return [&viewer, want] { return cornerShows(viewer, want); }; };
  ASSERT_TRUE(waitUntil(cornerIs(kBackground), 30s))
      << "frames: " << viewer.frames() << ", corner " << describeCorner(viewer);
  // The stream keeps the desktop's shape: 1600 × 1200 is 4:3.
  EXPECT_TRUE(viewer.sawFrameOfSize(1600, 1200));
  EXPECT_EQ(status(), QStringLiteral("Connected · view only"));
  EXPECT_TRUE(c.invitation->toPlainText().isEmpty());
  EXPECT_TRUE(c.answer->toPlainText().isEmpty());
  ASSERT_NE(delegate_->capture(), nullptr);
  // The desktop is followed live: a new background reaches the viewer.
  ASSERT_TRUE(paintBackground(kRepainted));
  ASSERT_TRUE(waitUntil(cornerIs(kRepainted), 15s)) << "corner " << describeCorner(viewer);

  click(QStringLiteral("Stop sharing"));
  EXPECT_EQ(status(), QStringLiteral("Sharing stopped. Connection requests and automatic resuming are off."));
  EXPECT_EQ(delegate_->peer(), nullptr);
  EXPECT_EQ(delegate_->capture(), nullptr);
  // Nothing of the desktop reaches the viewer any more: a later background never shows.
  const int framesAtStop = viewer.frames();
  ASSERT_TRUE(paintBackground(kAfterStop));
  testing_support::drainEvents(2000ms);
  EXPECT_TRUE(cornerIs(kRepainted)()) << "corner " << describeCorner(viewer);
  EXPECT_LE(viewer.frames(), framesAtStop + 1);  // at most one frame was already on its way
}

}  // namespace
}  // namespace varnex::app
