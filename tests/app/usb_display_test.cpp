// The controller's side of the wired display: which cable connections it takes, the approval alert the
// wired request road shows (over a real pipe, with the phone simulator on the cable's other end), and
// what unplugging does. Waits of the road run on the stepped clock.
#include "app/delegate_fixture.h"

#include "session/pairing_description.h"
#include "support/phone_simulator.h"
#include "support/qt_test_loop.h"
#include "support/signal_fixtures.h"
#include "support/stepped_clock.h"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <sys/socket.h>

namespace varnex::app {
namespace {

using testing::FakeCablePipe;
using testing::FakeDisplayCatalogue;
using namespace testing_support;

class USBDisplay : public testing::DelegateFixture {
 protected:
  void SetUp() override {
    DelegateFixture::SetUp();
    catalogue_ = own(std::make_unique<FakeDisplayCatalogue>(), services_.displays);
    services_.timers = clock_;
    adaptive_->extension = true;
  }
  HostDelegate& launchWithDisplay() {
    HostDelegate& d = launch();
    catalogue_->answerOldest(std::vector<ListedDisplay>{
        {2, "1e0f7a9c-0000-4000-8000-00000000d15b", "Wide", 3840, 2160, true, true}});
    EXPECT_EQ(d.extendedDisplayAvailable(), adaptive_->extension);
    return d;
  }
  // A cable connection handed to the controller; the phone's end.
  Socket connectCable() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    delegate_->startUSBPipe(ends[0]);
    return Socket(ends[1]);
  }
  // The offer text the fake session answers with: one loopback host candidate, as a cable session's.
  std::string offerText() const {
    session::PairingDescription offer(
        session::PairingDescription::Fields{.kind = "offer",
                                            .hostID = delegate_->hostID().toStdString(),
                                            .hostName = "Desk",
                                            .sessionID = "0f8fad5b-d9cb-469f-a165-70867728950e",
                                            .expiresAt = clock_->wallTime() + 300,
                                            .geometry = {1, 1280, 800},
                                            .sdp = "v=0\r\na=fingerprint:sha-256 AB:CD\r\na=candidate:1 1 "
                                                   "udp 2122260223 127.0.0.1 50000 typ host\r\n"});
    return *offer.encoded();
  }

  std::shared_ptr<SteppedClock> clock_ = std::make_shared<SteppedClock>();
  FakeDisplayCatalogue* catalogue_ = nullptr;
};

TEST_F(USBDisplay, RefusesACableWhileWiredDisplaysAreOffOrAnotherPipeExists) {
  HostDelegate& d = launchWithDisplay();
  d.attachOfflineUSBPipe(std::make_unique<FakeCablePipe>());
  auto second = connectCable();
  EXPECT_TRUE(closedByPeer(second.get())) << "a second cable while a pipe exists";
  d.stopSharing();  // "Stop sharing" turns wired displays off
  EXPECT_FALSE(d.offlineUSBEnabled());
  auto late = connectCable();
  EXPECT_TRUE(closedByPeer(late.get()));
}

TEST_F(USBDisplay, RequestReachesTheApprovalAlertAndUnpluggingEndsIt) {
  HostDelegate& d = launchWithDisplay();
  auto cable = connectCable();
  ASSERT_NE(d.offlineUSBPipe(), nullptr);
  PhoneSimulator phone(d.hostID().toStdString(), fixedKey(7));
  ASSERT_TRUE(writeAll(cable.get(), signalFrame(phone.request({}, clock_->wallTime()))));
  // The road starts a cable session with the bridge's port and an extended display.
  ASSERT_TRUE(spinUntil([&] { return !road_->made.empty() && road_->made.back()->offerDone; }));
  auto* session = road_->made.back().get();
  EXPECT_TRUE(session->configuration.offlineUSBPort.has_value());
  EXPECT_EQ(session->configuration.extendedDisplaySize, (session::AdaptiveDesktopSize{1280, 800}));
  EXPECT_FALSE(session->configuration.trickle);
  session->offlineUSB = true;  // as the runtime's session reports a session with an offline USB port
  session->answerOffer(offerText());

  ASSERT_TRUE(spinUntil([&] { return readable(cable.get(), 0); }));
  const auto offerFrame = readFrame(cable.get());
  ASSERT_TRUE(offerFrame.has_value());
  const auto offer = signalOf(*offerFrame);
  ASSERT_TRUE(offer.has_value());
  const auto opened = phone.open(*offer, "offer", clock_->wallTime());
  ASSERT_TRUE(opened.has_value());
  const auto answer = phone.answer(*offer, opened->body, clock_->wallTime());
  ASSERT_TRUE(writeAll(cable.get(), signalFrame(answer)));

  ASSERT_TRUE(spinUntil([&] { return d.verificationAlert() != nullptr; }));
  auto* alert = qobject_cast<QMessageBox*>(d.verificationAlert());
  EXPECT_EQ(alert->text(), QStringLiteral("Approve USB Extended Display"));
  EXPECT_EQ(
      alert->informativeText(),
      QStringLiteral("Compare this code with the one on your iPhone:\n\n") +
          QString::fromStdString(session::SignedSignal::pairingCode(*offer, answer)) +
          QStringLiteral("\n\nThis creates an additional display on this computer for this cable session."));
  EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
  EXPECT_EQ(alert->checkBox(), nullptr) << "no saved identity: nothing can be remembered";
  EXPECT_EQ(alert->textFormat(), Qt::PlainText);
  const auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
  ASSERT_NE(informative, nullptr);
  EXPECT_EQ(informative->textFormat(), Qt::PlainText);
  QStringList buttons;
  for (auto* button : alert->buttons()) buttons << button->text();
  EXPECT_TRUE(buttons.contains(QStringLiteral("Codes match — share")));
  EXPECT_TRUE(buttons.contains(QStringLiteral("Reject")));

  // Unplugged during the alert: the alert ends, the pipe is gone, nothing is shared.
  cable.reset();
  ASSERT_TRUE(spinUntil([&] { return d.verificationAlert() == nullptr && d.offlineUSBPipe() == nullptr; }));
  EXPECT_TRUE(session->answers.empty());
  EXPECT_TRUE(session->isClosed) << "the cable session was stopped";
  settle();  // the session's retirement runs before the controller goes
}

// The rescan follows the three conditions: wired displays on, extended displays allowed, virtual displays
// supported. The watcher's interface list stands in for a phone on loopback's scope.
TEST_F(USBDisplay, RescanFollowsTheExtensionPolicyAndStopSharing) {
  services_.makeUSBWatcher = [](std::string hostID) {
    return std::make_unique<usb::USBInterfaceWatcher>(usb::USBInterfaceWatcher::Dependencies{
        [] {
          return std::map<std::string, platform::LinkLocalEndpoint>{{"enphone0", {"fe80::1%enphone0", 1}}};
        },
        [](const std::string&) { return false; }, nullptr, std::move(hostID)});
  };
  adaptive_->extension = false;
  HostDelegate& d = launchWithDisplay();
  ASSERT_NE(d.usbWatcher(), nullptr);
  EXPECT_TRUE(d.usbWatcher()->interfaces().empty()) << "extended displays are forbidden";
  adaptive_->extension = true;
  d.extensionPolicyDidChange();
  EXPECT_EQ(d.usbWatcher()->interfaces().size(), 1u);
  EXPECT_EQ(d.usbWatcher()->probing(), (std::set<std::string>{"enphone0"})) << "probing starts at once";
  adaptive_->supported = false;
  d.updateOfflineUSBNetwork();
  EXPECT_TRUE(d.usbWatcher()->probing().empty()) << "no virtual displays here";
  adaptive_->supported = true;
  d.updateOfflineUSBNetwork();
  EXPECT_FALSE(d.usbWatcher()->probing().empty());
  d.stopSharing();
  EXPECT_TRUE(d.usbWatcher()->interfaces().empty());
  EXPECT_TRUE(d.usbWatcher()->probing().empty());
}

// A link that goes down keeps its TCP connections on Linux: the rescan that no longer finds the cable's
// interface ends its connection (the phone sees it close), while a rescan that still finds it does not.
TEST_F(USBDisplay, CableConnectionEndsWhenItsInterfaceLeavesTheRescan) {
  auto present = std::make_shared<std::map<std::string, platform::LinkLocalEndpoint>>(
      std::map<std::string, platform::LinkLocalEndpoint>{{"enphone0", {"fe80::1%enphone0", 1}},
                                                         {"enphone1", {"fe80::2%enphone1", 2}}});
  services_.makeUSBWatcher = [present](std::string hostID) {
    return std::make_unique<usb::USBInterfaceWatcher>(usb::USBInterfaceWatcher::Dependencies{
        [present] { return *present; }, [](const std::string&) { return false; }, nullptr,
        std::move(hostID)});
  };
  HostDelegate& d = launchWithDisplay();
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  d.startUSBPipe(ends[0], "enphone0");
  Socket phone(ends[1]);
  ASSERT_NE(d.offlineUSBPipe(), nullptr);

  present->erase("enphone1");  // another phone's interface goes
  d.updateOfflineUSBNetwork();
  EXPECT_NE(d.offlineUSBPipe(), nullptr);
  EXPECT_FALSE(readable(phone.get(), 0)) << "the connection on a present interface stays open";

  present->erase("enphone0");
  d.updateOfflineUSBNetwork();
  EXPECT_EQ(d.offlineUSBPipe(), nullptr);
  EXPECT_TRUE(closedByPeer(phone.get()));
  settle();
}

}  // namespace
}  // namespace varnex::app
