// Switching displays in a live session end to end, on a private Xorg server with the dummy driver and
// two enabled outputs: the real controller with the program's own services, a test viewer on loopback
// that receives the display list, asks for the second output, decodes that output's pixels at its size,
// moves the pointer there, and is refused a display that was blocked meanwhile; and a display fitted to
// the viewer at the largest size the pixel limit allows, which an independent xrandr sees while the
// session runs and no longer after it ends.

#include "platform/display_server.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "session/signal_message.h"
#include "support/event_loop.h"
#include "support/host_window.h"
#include "support/qt_application.h"
#include "support/test_viewer.h"
#include "support/xorg_dummy_server.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <optional>
#include <sstream>

namespace varnex::app {
namespace {

using namespace std::chrono_literals;
using session::wallClockNow;
using testing_support::waitUntil;
using testing_support::XorgDummyServer;

// The second output: right of the first (DUMMY0, 1024 x 768 at the origin).
constexpr int kSecondX = 1024;
// A 16:9 output beside the 4:3 first one, so that the stream's shape tells them apart whatever size
// the stream profile scales it to.
constexpr int kSecondWidth = 1280;
constexpr int kSecondHeight = 720;

// One X server for the test program; the program's one QApplication draws there.
XorgDummyServer* desktop() {
  return testing_support::programDummyDesktop([](XorgDummyServer& server) {
    return server.enableOutput(1, kSecondWidth, kSecondHeight, kSecondX, 0);
  });
}

bool near(std::uint32_t colour, std::uint32_t want) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(int(colour >> shift & 0xff) - int(want >> shift & 0xff)) >= 40) return false;
  }
  return true;
}

constexpr std::uint32_t kFirstColour = 0xff8000;
constexpr std::uint32_t kSecondColour = 0x20c040;
constexpr std::uint32_t kFittedColour = 0x3040e0;

// A borderless window of one colour covering a rectangle of the desktop (no window manager runs, so it
// lands exactly there).
std::unique_ptr<QWidget> paint(QRect where, std::uint32_t colour) {
  auto window = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
  window->setAutoFillBackground(true);
  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, QColor::fromRgb(colour));
  window->setPalette(palette);
  window->setGeometry(where);
  window->show();
  return window;
}

std::string listing() {
  std::string out;
  auto server = platform::createDisplayServer(desktop()->displayName());
  if (!server) return "no server";
  auto listed = (*server)->displays();
  if (!listed) return "no list";
  for (const auto& d : *listed)
    out += d.id + " " + std::to_string(d.number) + " " + d.name + (d.online ? " online" : " offline") + "\n";
  return out;
}

class DisplaySwitchE2E : public testing_support::HostWindowTest {
 protected:
  void SetUp() override {
    if (desktop() == nullptr)
      GTEST_SKIP() << "Xorg with the dummy driver is missing: run scripts/install-deps";
    testing_support::qtApplication();
    first_ = paint({0, 0, 1024, 768}, kFirstColour);
    second_ = paint({kSecondX, 0, kSecondWidth, kSecondHeight}, kSecondColour);
    settings_->setValue(QStringLiteral("varnex.host.deviceFittedDisplay"), true);
    ServiceOptions options = servicesOn();
    options.settings = settings_;
    launch(makeDefaultServices(options));
    // The test drives the controller directly; its window would cover the first output.
    delegate_->window()->hide();
  }
  void TearDown() override {
    keepAlive_.stop();
    viewer_.reset();
    HostWindowTest::TearDown();
  }

  // Shares the first output with control through a viewer on loopback, until its pixels arrive.
  void connect() {
    const HostControls& c = delegate_->controls();
    ASSERT_TRUE(waitUntil([&] { return c.picker->count() == 2; }, 15s))
        << c.picker->itemText(0).toStdString() << "\n"
        << desktop()->xrandr({"--listmonitors"}).value_or("no monitors") << listing() <<
        [&] {
          std::string out = "delegate:";
          for (const auto& d : delegate_->displays())
            out += " " + std::to_string(d.displayID) + "/" + d.identifier.value_or("-") + "/" + d.screenName;
          return out;
        }();
    c.picker->setCurrentIndex(0);
    c.control->setChecked(true);
    delegate_->createInvitation();
    ASSERT_TRUE(waitUntil([&] { return !c.invitation->toPlainText().isEmpty(); }, 20s))
        << c.status->text().toStdString();
    viewer_ = std::make_unique<testing_support::TestViewer>(viewerFactory_,
                                                            testing_support::loopbackConfiguration());
    const auto answer = viewer_->answer(c.invitation->toPlainText().toStdString(), wallClockNow());
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(viewer_->watchVideo());
    c.answer->setPlainText(QString::fromStdString(*answer));
    delegate_->approve();
    ASSERT_TRUE(waitUntil([&] { return viewer_->hostChannel("brevont.control.v1") != nullptr; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return cornerIs(kFirstColour); }, 30s))
        << "frames " << viewer_->frames() << ", centre " << describe(0.5, 0.5) << ", corner "
        << describe(0.05, 0.05);
    // The viewer's first controls heartbeat makes the host open the displays channel.
    ASSERT_TRUE(heartbeat("mac-controls-v1"));
    // A viewer keeps its lease with a heartbeat every second, also while it waits for the list (a
    // loaded machine can take longer than the lease to send it).
    QObject::connect(&keepAlive_, &QTimer::timeout, [this] {
      if (!heartbeat()) {
        // The channel is gone; the test's own checks say why.
      }
    });
    keepAlive_.start(1000);
    ASSERT_TRUE(waitUntil([&] { return !displayMessages("list").empty(); }, 15s));
  }

  bool heartbeat(std::optional<std::string> text = std::nullopt) {
    return viewer_->sendInput(viewer_->input("heartbeat", [&](session::InputMessage& m) {
      m.text = text;
      m.geometryRevision = revision_;
    }));
  }
  // The viewer's display message on the host's displays channel.
  bool sendDisplay(session::Json fields) {
    auto* channel = viewer_->hostChannel("varnex.displays.v1");
    if (channel == nullptr) return false;
    fields["version"] = 1;
    fields["sessionID"] = viewer_->offer()->sessionID;
    fields["sequence"] = ++displaySequence_;
    const auto text = session::encodeJson(fields);
    return text && channel->channel().send(rtc::DataBuffer::text(*text)).has_value();
  }
  std::vector<session::Json> displayMessages(const std::string& kind) {
    std::vector<session::Json> out;
    if (auto* channel = viewer_->hostChannel("varnex.displays.v1")) {
      for (const auto& message : channel->messages()) {
        auto json = session::parseJson(message.textView());
        if (json && json->value("kind", "") == kind) out.push_back(*json);
      }
    }
    return out;
  }
  std::string describe(double x, double y) {
    const auto seen = viewer_->colourAt(x, y);
    return seen ? QStringLiteral("#%1").arg(*seen, 6, 16, QLatin1Char('0')).toStdString() : "no picture";
  }
  bool centreIs(std::uint32_t colour) {
    const auto seen = viewer_->colourAt(0.5, 0.5);
    return seen && near(*seen, colour);
  }
  bool cornerIs(std::uint32_t colour) {
    const auto seen = viewer_->colourAt(0.05, 0.05);
    return seen && near(*seen, colour);
  }

  std::unique_ptr<QWidget> first_;
  std::unique_ptr<QWidget> second_;
  rtc::WebrtcbinPeerConnectionFactory viewerFactory_;
  std::unique_ptr<testing_support::TestViewer> viewer_;
  QTimer keepAlive_;
  std::uint64_t displaySequence_ = 0;
  std::int64_t revision_ = 1;
};

TEST_F(DisplaySwitchE2E, TheViewerSwitchesToTheSecondOutputSeesItsPixelsMovesThereAndIsRefusedABlockedOne) {
  connect();
  if (HasFatalFailure()) return;
  const session::Json list = displayMessages("list").back();
  ASSERT_EQ(list["displays"].size(), 2u) << list.dump();
  const std::string firstID = list["displayID"];
  std::string secondID;
  for (const auto& display : list["displays"]) {
    EXPECT_FALSE(display.value("name", "").empty());
    if (display["id"] != firstID) secondID = display["id"];
  }
  ASSERT_FALSE(secondID.empty());

  ASSERT_TRUE(heartbeat());
  ASSERT_TRUE(sendDisplay({{"kind", "request"}, {"displayID", secondID}}));
  ASSERT_TRUE(waitUntil([&] { return !displayMessages("changed").empty(); }, 20s))
      << delegate_->controls().status->text().toStdString();
  EXPECT_EQ(displayMessages("switching").back()["displayID"], secondID);
  const session::Json changed = displayMessages("changed").back();
  EXPECT_EQ(changed["displayID"], secondID);
  EXPECT_EQ(changed["geometry"]["width"], kSecondWidth);
  EXPECT_EQ(changed["geometry"]["height"], kSecondHeight);
  revision_ = changed["geometry"]["revision"];
  EXPECT_EQ(revision_, 2);
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto [width, height] = viewer_->frameSize();
        return height > 0 && std::abs(width * 9 - height * 16) <= 32 && centreIs(kSecondColour);
      },
      30s))
      << "frames " << viewer_->frames() << ", size " << viewer_->frameSize().first << "x"
      << viewer_->frameSize().second << ", centre " << describe(0.5, 0.5);

  // The viewer's pointer lands on the second output's pixels.
  ASSERT_TRUE(viewer_->sendInput(viewer_->input("pointer", [&](session::InputMessage& m) {
    m.geometryRevision = revision_;
    m.x = 0.5;
    m.y = 0.5;
  })));
  const auto pointerAt = [&]() -> std::optional<std::pair<int, int>> {
    const auto out = testing_support::runProgram({"xdotool", "getmouselocation"}, desktop()->displayName());
    if (!out) return std::nullopt;
    int x = -1, y = -1;
    if (std::sscanf(out->c_str(), "x:%d y:%d", &x, &y) != 2) return std::nullopt;
    return std::pair{x, y};
  };
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto at = pointerAt();
        return at && std::abs(at->first - (kSecondX + kSecondWidth / 2)) <= 2 &&
               std::abs(at->second - kSecondHeight / 2) <= 2;
      },
      10s));

  // The first output is blocked: the viewer's new list leaves it out and a request for it is refused.
  settings_->setValue(QStringLiteral("varnex.host.blockedDisplays.v1"),
                      QStringList{QString::fromStdString(firstID)});
  const std::size_t lists = displayMessages("list").size();
  delegate_->reloadDisplays();
  ASSERT_TRUE(waitUntil([&] { return displayMessages("list").size() > lists; }, 15s));
  EXPECT_EQ(displayMessages("list").back()["displays"].size(), 1u);
  ASSERT_TRUE(heartbeat());
  ASSERT_TRUE(sendDisplay({{"kind", "request"}, {"displayID", firstID}}));
  ASSERT_TRUE(waitUntil([&] { return !displayMessages("rejected").empty(); }, 15s));
  EXPECT_EQ(displayMessages("rejected").back()["note"], "This display is not available.");
  // Still the second output (away from the middle, where the pointer now is).
  const auto seen = viewer_->colourAt(0.25, 0.25);
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(near(*seen, kSecondColour)) << describe(0.25, 0.25);
}

// The monitors xrandr lists, as "<width>x<height>" of each.
std::vector<std::string> monitorSizes() {
  std::vector<std::string> sizes;
  const auto out = desktop()->xrandr({"--listmonitors"});
  if (!out) return sizes;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    // " 1: +DUMMY1 800/211x600/158+1024+0  DUMMY1"
    int w = 0, h = 0;
    const auto plus = line.find_first_of("+*", line.find(':'));
    const auto start = line.find(' ', plus);
    if (start == std::string::npos) continue;
    if (std::sscanf(line.c_str() + start, " %d/%*dx%d/", &w, &h) == 2)
      sizes.push_back(std::to_string(w) + "x" + std::to_string(h));
  }
  return sizes;
}

TEST_F(DisplaySwitchE2E, AFittedDisplayIsMadeAtTheViewersSizeAndGoesWithTheSession) {
  connect();
  if (HasFatalFailure()) return;
  const auto hasMonitor = [](const std::string& size) {
    const auto sizes = monitorSizes();
    return std::ranges::find(sizes, size) != sizes.end();
  };
  ASSERT_FALSE(hasMonitor("1920x1041"));

  // The largest height that keeps a 1920 wide display within two million pixels.
  ASSERT_TRUE(heartbeat());
  ASSERT_TRUE(sendDisplay({{"kind", "adaptive"}, {"adaptiveSize", {{"width", 1920}, {"height", 1041}}}}));
  ASSERT_TRUE(waitUntil([&] { return !displayMessages("changed").empty(); }, 30s))
      << delegate_->controls().status->text().toStdString() << "\n"
      << [&] {
           std::string all;
           if (auto* channel = viewer_->hostChannel("varnex.displays.v1"))
             for (const auto& message : channel->messages()) all += std::string(message.textView()) + "\n";
           return all;
         }();
  EXPECT_TRUE(hasMonitor("1920x1041"));
  const session::Json changed = displayMessages("changed").back();
  // The viewer follows the new geometry at once, as a real one does: heartbeats of the old revision are
  // ignored, and on a loaded machine the lease they no longer renew ran out before the picture came.
  revision_ = changed["geometry"]["revision"];
  EXPECT_EQ(changed["geometry"]["width"], 1920);
  EXPECT_LE(std::abs(changed["geometry"]["height"].get<int>() - 1041), 1);  // the stream's even height
  EXPECT_EQ(displayMessages("list").back()["adaptiveDisplayID"], changed["displayID"]);

  // An X client mapped on the new display is what the viewer sees.
  const std::string monitors = desktop()->xrandr({"--listmonitors"}).value_or("");
  int x = -1;
  const auto at = monitors.find("1920/");
  ASSERT_NE(at, std::string::npos) << monitors;
  ASSERT_EQ(std::sscanf(monitors.c_str() + monitors.find('+', at), "+%d", &x), 1) << monitors;
  auto fitted = paint({x, 0, 1920, 1041}, kFittedColour);
  ASSERT_TRUE(waitUntil([&] { return centreIs(kFittedColour); }, 30s)) << "frames " << viewer_->frames();

  // The session ends: the display goes.
  delegate_->stopSharing();
  ASSERT_TRUE(waitUntil([&] { return !hasMonitor("1920x1041"); }, 15s)) << monitorSizes().size();
}

}  // namespace
}  // namespace varnex::app
