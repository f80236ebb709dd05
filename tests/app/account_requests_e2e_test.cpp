// The account road end to end on a private X server: the real controller with the program's own
// session road, its account store on the local account service (control plane and realtime socket
// included), driven through its window. A scripted viewer of the same account asks for this computer;
// the code comparison shows the code the viewer computed; "Codes match — share" with the trust box
// ticked starts sharing, and the viewer decodes the desktop. The same device asking again is let in
// without a dialog.

#include "account/service_account_link.h"
#include "account/service_account_store.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/system_clock.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "session/signal_message.h"
#include "support/child_lifetime.h"
#include "support/event_loop.h"
#include "support/host_window.h"
#include "support/local_account_host.h"
#include "support/qt_application.h"
#include "support/scripted_viewer.h"
#include "support/test_viewer.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QNetworkAccessManager>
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

constexpr const char* kEmail = "owner@example.org";

const XvfbServer& requestsDesktop() { return testing_support::programDesktop(1280, 800); }

bool paintBackground(const char* colour) {
  QProcess process;
  testing_support::endsWithTest(process);
  process.start(QStringLiteral("xsetroot"), {QStringLiteral("-solid"), QString::fromLatin1(colour)});
  return process.waitForFinished(10'000) && process.exitCode() == 0;
}

// The viewer's picture shows the orange background in the desktop's top-left corner.
bool cornerIsOrange(testing_support::TestViewer& viewer) {
  const std::optional<std::uint32_t> colour = viewer.colourAt(0.03, 0.03);
  if (!colour) return false;
  const int r = int(*colour >> 16 & 0xff), g = int(*colour >> 8 & 0xff), b = int(*colour & 0xff);
  return std::abs(r - 0xff) < 40 && std::abs(g - 0x80) < 40 && b < 40;
}

class AccountRequests : public testing_support::HostWindowTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xsetroot"})
      ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
          << tool << " is missing";
    requestsDesktop();
    testing_support::qtApplication();
    ASSERT_TRUE(paintBackground("#ff8000"));
    account_ = std::make_unique<testing_support::LocalAccountHost>();
    ASSERT_TRUE(account_->running());

    HostServices services = makeDefaultServices(servicesOn());
    account_->install(services);
    launch(std::move(services));
    ASSERT_TRUE(waitUntil([&] { return delegate_->controls().picker->count() == 1; }, 10s));
  }
  void TearDown() override {
    if (account_) account_->stop();
    HostWindowTest::TearDown();
  }

  void signIn() { account_->signIn(kEmail); }
  // Ticks "accept connection requests" as the user does.
  void acceptRequests() {
    const HostControls& c = delegate_->controls();
    QTest::mouseClick(c.acceptRequests, Qt::LeftButton, {}, QPoint(8, c.acceptRequests->height() / 2));
  }
  // Whether the status line comes to say the host is ready for requests.
  [[nodiscard]] bool becomesReady() {
    return waitUntil([&] { return status() == QString::fromUtf8(account::link_text::kReady.data()); }, 20s);
  }
  QPushButton* alertButton(const QString& text) const {
    for (QPushButton* b : delegate_->verificationAlert()->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
  // The viewer asks, reads the host's offer and answers it with a real peer connection.
  std::optional<std::string> requestAndAnswer(testing_support::ScriptedViewer& scripted,
                                              testing_support::TestViewer& viewer) {
    session::SignalBody body;
    body.clientName = "Ada's phone";
    body.persistentIdentity = true;
    const std::string requestID = scripted.request(body);
    std::optional<std::string> offer;
    if (!waitUntil([&] { return (offer = scripted.offerDescription(requestID)).has_value(); }, 30s)) {
      ADD_FAILURE() << "no offer; status: " << status().toStdString();
      return std::nullopt;
    }
    const std::optional<std::string> answer = viewer.answer(*offer, wallClockNow());
    if (!answer || !viewer.watchVideo()) {
      ADD_FAILURE() << "the viewer could not answer the offer";
      return std::nullopt;
    }
    EXPECT_EQ(scripted.answer(requestID, *answer), 200);
    return requestID;
  }

  std::unique_ptr<testing_support::LocalAccountHost> account_;
};

TEST_F(AccountRequests, CodeComparedApprovedWithTrustThenTheDeviceReturnsWithoutADialog) {
  signIn();
  const HostControls& c = delegate_->controls();
  acceptRequests();
  ASSERT_TRUE(becomesReady()) << status().toStdString();
  EXPECT_TRUE(c.acceptRequests->isChecked());

  const auto scripted = account_->viewer(kEmail, delegate_->hostID());
  rtc::WebrtcbinPeerConnectionFactory viewerFactory;
  auto viewer =
      std::make_unique<testing_support::TestViewer>(viewerFactory, testing_support::loopbackConfiguration());
  viewer->keepAlive();  // the control lease: a slow machine takes more than its five seconds to get here
  const auto first = requestAndAnswer(*scripted, *viewer);
  ASSERT_TRUE(first);

  // The code comparison shows the viewer's code between blank lines, with the trust box ticked.
  ASSERT_TRUE(waitUntil([&] { return delegate_->verificationAlert() != nullptr; }, 30s))
      << status().toStdString();
  QDialog* alert = delegate_->verificationAlert();
  const auto* title = alert->findChild<QLabel*>(QStringLiteral("verificationTitle"));
  const auto* text = alert->findChild<QLabel*>(QStringLiteral("verificationText"));
  auto* trust = alert->findChild<QCheckBox*>(QStringLiteral("verificationTrust"));
  ASSERT_TRUE(title && text && trust);
  EXPECT_EQ(title->text(), QStringLiteral("Verify Ada's phone before sharing"));
  const QString code = QString::fromStdString(scripted->pairingCode(*first));
  ASSERT_EQ(code.size(), 19);
  EXPECT_TRUE(text->text().contains(QStringLiteral(":\n\n") + code + QStringLiteral("\n\n")))
      << text->text().toStdString();
  EXPECT_TRUE(trust->isVisible());
  EXPECT_TRUE(trust->isChecked());
  QPushButton* share = alertButton(QStringLiteral("Codes match \u2014 share"));
  ASSERT_NE(share, nullptr);
  QTest::mouseClick(share, Qt::LeftButton);

  ASSERT_TRUE(waitUntil([&] { return cornerIsOrange(*viewer); }, 40s)) << "frames: " << viewer->frames();
  ASSERT_TRUE(
      waitUntil([&] { return status() == QString::fromUtf8(account::link_text::kApproved.data()); }, 20s))
      << status().toStdString();
  EXPECT_EQ(delegate_->verificationAlert(), nullptr);

  // The viewer leaves; the same device asks again and is let in on its stored trust.
  ASSERT_EQ(scripted->cancel(*first), 200);
  ASSERT_TRUE(waitUntil([&] { return delegate_->peer() == nullptr; }, 30s)) << status().toStdString();
  viewer =
      std::make_unique<testing_support::TestViewer>(viewerFactory, testing_support::loopbackConfiguration());
  viewer->keepAlive();
  const auto second = requestAndAnswer(*scripted, *viewer);
  ASSERT_TRUE(second);
  const QString trusted = QStringLiteral("Connected to trusted device \u00b7 Ada's phone");
  ASSERT_TRUE(waitUntil([&] { return status() == trusted; }, 40s)) << status().toStdString();
  ASSERT_TRUE(waitUntil([&] { return cornerIsOrange(*viewer); }, 40s)) << "frames: " << viewer->frames();
  EXPECT_EQ(delegate_->verificationAlert(), nullptr);
}

TEST_F(AccountRequests, RejectingTheCodeEndsTheRequestWithASignedEnd) {
  signIn();
  acceptRequests();
  ASSERT_TRUE(becomesReady());
  const auto scripted = account_->viewer(kEmail, delegate_->hostID());
  rtc::WebrtcbinPeerConnectionFactory viewerFactory;
  testing_support::TestViewer viewer(viewerFactory, testing_support::loopbackConfiguration());
  viewer.keepAlive();
  const auto requestID = requestAndAnswer(*scripted, viewer);
  ASSERT_TRUE(requestID);
  ASSERT_TRUE(waitUntil([&] { return delegate_->verificationAlert() != nullptr; }, 30s));
  ASSERT_NE(delegate_->peer(), nullptr);  // the session made for the offer
  QPushButton* reject = alertButton(QStringLiteral("Reject"));
  ASSERT_NE(reject, nullptr);
  QTest::mouseClick(reject, Qt::LeftButton);

  EXPECT_EQ(status(), QString::fromUtf8(account::link_text::kEnded.data()));
  EXPECT_EQ(delegate_->peer(), nullptr);
  EXPECT_EQ(delegate_->verificationAlert(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return scripted->poll(*requestID)->state == "closed"; }, 20s));
  const auto grants = account_->store()->trustedDevices(delegate_->hostID().toStdString());
  EXPECT_TRUE(grants && grants->empty());
  EXPECT_EQ(viewer.frames(), 0);
}

// The first inbox answer is cut before its first byte (its head without a length or chunking, then the
// connection's end): connection requests stay on, the loop reads the inbox again after its pause, and a
// viewer's request then gets its offer.
TEST_F(AccountRequests, AnInboxAnswerCutBeforeItsFirstByteLeavesRequestsOn) {
  signIn();
  const session::Json cut = {{"headOnly", true}, {"then", "close"}};
  account_->service().configure(
      {{"linkFaults", session::Json::array({{{"action", "inbox"}, {"actor", "host"}, {"cut", cut}}})}});
  const auto inboxes = [&] {
    std::size_t n = 0;
    const session::Json state = account_->service().state();
    for (const auto& s : state["signals"]) n += s["actor"] == "host" && s["action"] == "inbox" ? 1 : 0;
    return n;
  };
  const HostControls& c = delegate_->controls();
  acceptRequests();
  ASSERT_TRUE(waitUntil([&] { return inboxes() >= 2; }, 30s)) << status().toStdString();
  ASSERT_TRUE(becomesReady()) << status().toStdString();
  EXPECT_TRUE(c.acceptRequests->isChecked());

  const auto scripted = account_->viewer(kEmail, delegate_->hostID());
  session::SignalBody body;
  body.clientName = "Ada's phone";
  const std::string requestID = scripted->request(body);
  EXPECT_TRUE(waitUntil([&] { return scripted->offerDescription(requestID).has_value(); }, 30s))
      << status().toStdString();
  EXPECT_TRUE(c.acceptRequests->isChecked());
  EXPECT_NE(status(), QString::fromUtf8(account::link_text::kCouldNotVerify.data()));
}

}  // namespace
}  // namespace varnex::app
