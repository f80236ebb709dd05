// A phone on a USB cable end to end, with the program's own services: the test program enters a private
// network namespace where a veth pair plays the cable and a device tree of its own (the program's
// "varnex.host.usbSysfsRoot" setting) presents the host's end as an iPhone's interface; a private Xorg
// server on the dummy driver gives the virtual display, a private keyring the host's identity and the
// remembered phones. The phone is simulated on our own records: it connects to the host's listener over
// link-local IPv6, signs its request and answer, and runs a test viewer (webrtcbin) whose media it relays
// over the cable in media frames, as the phone's side of the bridge does. Shown: the window's approval
// alert with the phone's code, a session whose offer holds only loopback candidates and whose media
// goes through the cable, decoded frames; the ticked box makes the next connection need no alert; a
// capture that stops by itself restarted in the same session; the cable going down during the alert
// ends it.

#include "platform/usb_network.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "session/pairing_description.h"
#include "session/signal_message.h"
#include "session/usb_display_route.h"
#include "support/cable_phone.h"
#include "support/captured_log.h"
#include "support/event_loop.h"
#include "support/faulting_screen_capture.h"
#include "support/host_window.h"
#include "support/phone_link.h"
#include "support/phone_simulator.h"
#include "support/private_keyring_environment.h"
#include "support/qt_application.h"
#include "support/signal_fixtures.h"
#include "support/test_viewer.h"
#include "support/xorg_dummy_server.h"
#include "usb/usb_interface_watcher.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace varnex::app {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using session::wallClockNow;
namespace fs = std::filesystem;

constexpr char kHostSide[] = "enphone0";
constexpr char kPhoneSide[] = "phoneside0";

// One X server for the test program; the program's one QApplication draws there.
XorgDummyServer* cableDesktop() { return programDummyDesktop(); }

// The X server and the QApplication come before the keyring, whose start would otherwise make a plain
// QCoreApplication.
class CableDesktopEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    cableDesktop();
    qtApplication();
  }
};

// Entered before main, while the program has one thread; the X server and the keyring start inside.
const bool gPrivateNetwork = enterPrivateNetwork();
const auto* const gDesktop = ::testing::AddGlobalTestEnvironment(new CableDesktopEnvironment);
const auto* const gKeyring = PrivateKeyringEnvironment::install();

// The addresses of the description's candidate lines.
std::set<std::string> candidateAddresses(const std::string& sdp) {
  std::set<std::string> addresses;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("a=candidate:")) continue;
    std::istringstream words(line);
    std::string word;
    for (int i = 0; i < 5 && words >> word; ++i) {
      if (i == 4) addresses.insert(word);
    }
  }
  return addresses;
}

// The phone's side of the cable once connected: one thread reads the cable's frames (signals are kept
// for the test, media goes to the viewer's port on loopback) and forwards every datagram the viewer sends
// to the relay's own loopback port as a media frame. Signals are written from the test's thread; writes
// on the cable are serialised.
class CableRelay {
 public:
  explicit CableRelay(Socket cable) : cable_(std::move(cable)), udp_(udpOnLoopback()) {
    if (pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "no wake-up pipe";
    thread_ = std::thread([this] { run(); });
  }
  ~CableRelay() {
    const char byte = 0;
    if (::write(wake_[1], &byte, 1) != 1) ADD_FAILURE() << "the relay could not be woken";
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  CableRelay(const CableRelay&) = delete;
  CableRelay& operator=(const CableRelay&) = delete;

  [[nodiscard]] std::uint16_t port() const { return localPort(udp_.get()); }
  void setViewerPort(std::uint16_t viewer) { viewerPort_ = viewer; }

  bool send(const session::SignedSignal& signal) {
    std::lock_guard lock(writing_);
    return writeAll(cable_.get(), signalFrame(signal));
  }
  // The next signal from the host within the bound (the event loop runs meanwhile).
  std::optional<session::SignedSignal> nextSignal(std::chrono::milliseconds bound = 30s) {
    const bool arrived = waitUntil(
        [&] {
          std::lock_guard lock(mutex_);
          return !signals_.empty() || ended_;
        },
        bound);
    std::lock_guard lock(mutex_);
    if (!arrived || signals_.empty()) return std::nullopt;
    auto signal = std::move(signals_.front());
    signals_.pop_front();
    return signal;
  }
  // The phone pulls the cable's connection down (both directions).
  void hangUp() { ::shutdown(cable_.get(), SHUT_RDWR); }
  [[nodiscard]] bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::atomic<int> mediaFromHost{0};  // media frames the cable brought, sent on to the viewer
  std::atomic<int> mediaToHost{0};    // the viewer's datagrams sent over the cable

 private:
  void run() {
    session::CableFrameReader reader;
    bool cableOpen = true;
    for (;;) {
      pollfd fds[3] = {
          {wake_[0], POLLIN, 0}, {udp_.get(), POLLIN, 0}, {cableOpen ? cable_.get() : -1, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        Bytes datagram(65'536);
        const ssize_t n = recv(udp_.get(), datagram.data(), datagram.size(), 0);
        if (n > 0 && cableOpen) {
          datagram.resize(static_cast<std::size_t>(n));
          std::lock_guard lock(writing_);
          if (writeAll(cable_.get(), frame(session::CableFrameKind::media, datagram))) ++mediaToHost;
        }
      }
      if (cableOpen && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
        const auto endCable = [&] {
          cableOpen = false;
          std::lock_guard lock(mutex_);
          ended_ = true;
        };
        Bytes buffer(reader.wanted());
        const ssize_t n = recv(cable_.get(), buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          endCable();
          continue;
        }
        auto step = reader.take(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        if (!step) {
          endCable();
          continue;
        }
        if (!*step) continue;
        session::CableFrame received = std::move(**step);
        if (received.kind == session::CableFrameKind::signal) {
          if (auto signal = signalOf(received)) {
            std::lock_guard lock(mutex_);
            signals_.push_back(std::move(*signal));
          }
        } else if (const std::uint16_t viewer = viewerPort_; viewer != 0) {
          if (sendTo(udp_.get(), viewer, received.payload)) ++mediaFromHost;
        }
      }
    }
  }

  Socket cable_;
  Socket udp_;
  int wake_[2] = {-1, -1};
  std::atomic<std::uint16_t> viewerPort_{0};
  std::mutex writing_;
  std::mutex mutex_;
  std::deque<session::SignedSignal> signals_;
  bool ended_ = false;
  std::thread thread_;
};

class USBCableE2E : public HostWindowTest {
 protected:
  // No fatal failure here: GoogleTest would skip the cases and CTest count them as skipped; what goes
  // wrong is kept and each case fails with it in SetUp.
  static void SetUpTestSuite() {
    if (!gPrivateNetwork || !root_.empty()) return;  // once for the program: the link stays
    root_ = fs::temp_directory_path() / ("varnex-cable-sysfs-" + std::to_string(getpid()));
    fs::remove_all(root_);
    std::atexit([] { fs::remove_all(root_); });
    presentInterface(root_, kHostSide, "05ac", "iPhone", 1);
    if (!plugCable(kHostSide, kPhoneSide)) setupFailure_ = "the cable's link could not be made";
  }
  void SetUp() override {
    if (!gPrivateNetwork) GTEST_SKIP() << "no private network namespace here";
    ASSERT_TRUE(setupFailure_.empty()) << setupFailure_;
    if (cableDesktop() == nullptr)
      GTEST_SKIP() << "Xorg with the dummy driver is missing: run scripts/install-deps";
    if (!PrivateKeyringEnvironment::ready()) GTEST_SKIP() << "no private keyring (gnome-keyring-daemon)";
    ASSERT_TRUE(setLink(kPhoneSide, true));
    qtApplication();
    settings_->setValue(QStringLiteral("varnex.host.usbSysfsRoot"), QString::fromStdString(root_.string()));
    settings_->setValue(QStringLiteral("varnex.host.extendedDisplayPreview"), true);
    ServiceOptions options = servicesOn();
    options.settings = settings_;
    options.makeScreenCapture = captureFaults_.factory();
    launch(makeDefaultServices(options));
  }
  void TearDown() override {
    viewer_.reset();
    relay_.reset();
    HostWindowTest::TearDown();
  }

  // Waits for the host to listen on the phone's interface, then connects from the phone's side.
  void plugIn() {
    waitForDisplaysSettled("extended display");
    if (HasFatalFailure()) return;
    HostDelegate& d = *delegate_;
    ASSERT_NE(d.usbWatcher(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return d.usbWatcher()->listenerPort(kHostSide).has_value(); }, 30s))
        << "probing " << d.usbWatcher()->probing().size() << ", interfaces "
        << d.usbWatcher()->interfaces().size();
    const auto endpoints = platform::usbPhoneLinkLocalEndpoints(root_);
    ASSERT_TRUE(endpoints.contains(kHostSide));
    const std::string& address = endpoints.at(kHostSide).address;
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(*d.usbWatcher()->listenerPort(kHostSide));
    ASSERT_EQ(inet_pton(AF_INET6, address.substr(0, address.find('%')).c_str(), &target.sin6_addr), 1);
    target.sin6_scope_id = if_nametoindex(kPhoneSide);
    Socket cable(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(cable.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0)
        << strerror(errno);
    relay_ = std::make_unique<CableRelay>(std::move(cable));
  }

  // Sends the request and reads the offer; the offer signal and its opened body.
  std::optional<std::pair<session::SignedSignal, session::SignalBody>> request(PhoneSimulator& phone,
                                                                               session::SignalBody body) {
    if (!relay_->send(phone.request(std::move(body), wallClockNow()))) return std::nullopt;
    auto offer = relay_->nextSignal();
    if (!offer) return std::nullopt;
    auto opened = phone.open(*offer, "offer", wallClockNow());
    if (!opened) return std::nullopt;
    return std::pair{*offer, opened->body};
  }

  // The viewer answers the offer's description pointed at the relay (as the phone's side of the bridge
  // does); the phone signs that answer. The answer signal, sent.
  std::optional<session::SignedSignal> answer(PhoneSimulator& phone, const session::SignedSignal& offer,
                                              const session::SignalBody& body) {
    auto description = session::PairingDescription::decode(
        body.description.value_or(""), session::PairingDescription::kOffer, wallClockNow());
    if (!description) return std::nullopt;
    offerSDP_ = description->sdp;
    auto bridged = session::loopbackDescription(description->sdp, relay_->port());
    if (!bridged) return std::nullopt;
    description->sdp = *bridged;
    const auto invitation = description->encoded();
    if (!invitation) return std::nullopt;
    viewer_ = std::make_unique<TestViewer>(viewerFactory_, loopbackConfiguration());
    const auto answered = viewer_->answer(*invitation, wallClockNow());
    if (!answered || !viewer_->watchVideo()) return std::nullopt;
    viewer_->keepAlive();
    const auto answerDescription =
        session::PairingDescription::decode(*answered, session::PairingDescription::kAnswer, wallClockNow());
    if (!answerDescription) return std::nullopt;
    const auto viewerPorts = session::USBDisplayInvitation::localMediaPorts(answerDescription->sdp);
    if (viewerPorts.empty()) return std::nullopt;
    relay_->setViewerPort(*viewerPorts.begin());
    session::SignalBody answerBody;
    answerBody.offerHash = offer.payloadDigest();
    answerBody.description = *answered;
    auto signal = phone.sign("answer", std::move(answerBody), wallClockNow());
    if (!relay_->send(signal)) return std::nullopt;
    return signal;
  }

  // The request of a phone that keeps its key: it may be remembered, and names the host key it trusts.
  static session::SignalBody rememberingRequest(std::optional<std::string> trustedHostKey) {
    session::SignalBody body;
    body.persistentIdentity = true;
    if (trustedHostKey) body.usbTrust = session::USBDisplayTrustClaim{*trustedHostKey, std::nullopt};
    body.clientName = "Anna's iPhone";
    return body;
  }

  QMessageBox* alert() { return qobject_cast<QMessageBox*>(delegate_->verificationAlert()); }

  // Shares the phone's screen as the first case does: the alert's code accepted, the approval signed,
  // and frames at the viewer.
  void shareWithPhone(PhoneSimulator& phone) {
    plugIn();
    if (HasFatalFailure()) return;
    const auto offered = request(phone, {});
    ASSERT_TRUE(offered.has_value()) << delegate_->controls().status->text().toStdString();
    ASSERT_TRUE(answer(phone, offered->first, offered->second).has_value());
    ASSERT_TRUE(waitUntil([&] { return alert() != nullptr; }, 30s));
    QPushButton* share = nullptr;
    for (auto* button : alert()->buttons())
      if (button->text() == QStringLiteral("Codes match — share")) share = qobject_cast<QPushButton*>(button);
    ASSERT_NE(share, nullptr);
    share->click();
    const auto approval = relay_->nextSignal();
    ASSERT_TRUE(approval.has_value());
    ASSERT_TRUE(phone.open(*approval, "approve", wallClockNow()).has_value());
    ASSERT_TRUE(waitUntil([&] { return viewer_->frames() > 0; }, 60s))
        << "status " << delegate_->controls().status->text().toStdString();
  }

  static inline fs::path root_;
  static inline std::string setupFailure_;
  ScreenCaptureFaults captureFaults_;
  rtc::WebrtcbinPeerConnectionFactory viewerFactory_;
  std::unique_ptr<CableRelay> relay_;
  std::unique_ptr<TestViewer> viewer_;
  std::string offerSDP_;
};

TEST_F(USBCableE2E, ApprovedPhoneGetsFramesOverTheCableAndIsRememberedForTheNextConnection) {
  HostDelegate& d = *delegate_;
  PhoneSimulator phone(d.hostID().toStdString(), fixedKey(21));
  plugIn();
  if (HasFatalFailure()) return;
  const auto offered = request(phone, rememberingRequest(std::nullopt));
  ASSERT_TRUE(offered.has_value()) << d.controls().status->text().toStdString();
  EXPECT_EQ(offered->second.persistentIdentity, true) << "the host signs with its saved identity";
  const auto answerSignal = answer(phone, offered->first, offered->second);
  ASSERT_TRUE(answerSignal.has_value());
  EXPECT_EQ(candidateAddresses(offerSDP_), (std::set<std::string>{"127.0.0.1"})) << offerSDP_;

  // The window's alert shows the code the phone shows, with the trust box ticked.
  ASSERT_TRUE(waitUntil([&] { return alert() != nullptr; }, 30s));
  const std::string code = session::SignedSignal::pairingCode(offered->first, *answerSignal);
  EXPECT_TRUE(alert()->informativeText().contains(QString::fromStdString(code)))
      << alert()->informativeText().toStdString() << " / " << code;
  EXPECT_EQ(alert()->windowModality(), Qt::WindowModal);
  EXPECT_EQ(alert()->parentWidget(), d.window());
  ASSERT_NE(alert()->checkBox(), nullptr);
  EXPECT_TRUE(alert()->checkBox()->isChecked());
  QPushButton* share = nullptr;
  for (auto* button : alert()->buttons())
    if (button->text() == QStringLiteral("Codes match — share")) share = qobject_cast<QPushButton*>(button);
  ASSERT_NE(share, nullptr);
  share->click();

  const auto approval = relay_->nextSignal();
  ASSERT_TRUE(approval.has_value());
  const auto approved = phone.open(*approval, "approve", wallClockNow());
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->body.answerHash, answerSignal->payloadDigest());
  EXPECT_EQ(approved->body.persistentIdentity, true) << "the phone was remembered";

  // The session's media reaches the viewer only through the relay: the viewer knows no other address.
  ASSERT_TRUE(waitUntil([&] { return viewer_->frames() > 0; }, 60s))
      << "media frames from the host " << relay_->mediaFromHost << ", to the host " << relay_->mediaToHost
      << "; status " << d.controls().status->text().toStdString();
  EXPECT_GT(relay_->mediaFromHost.load(), 0);
  EXPECT_GT(relay_->mediaToHost.load(), 0);
  ASSERT_NE(d.peer(), nullptr);
  EXPECT_TRUE(d.peer()->isOfflineUSB());
  EXPECT_TRUE(d.peer()->extendedDisplaySize().has_value());
  EXPECT_TRUE(d.offlineUSBGrantID().has_value());

  // The phone hangs up; the session ends with its cable connection.
  relay_->hangUp();
  ASSERT_TRUE(waitUntil([&] { return d.offlineUSBPipe() == nullptr && d.peer() == nullptr; }, 20s));
  relay_.reset();
  viewer_.reset();

  // The same phone again, naming the host key it was approved under: approved without the alert.
  phone.requestID = "5b1f0c3e-7a2d-4c8e-9f10-2b3c4d5e6f70";
  plugIn();
  if (HasFatalFailure()) return;
  const auto reoffered = request(phone, rememberingRequest(offered->first.publicKey));
  ASSERT_TRUE(reoffered.has_value()) << d.controls().status->text().toStdString();
  EXPECT_EQ(reoffered->second.trustedReconnect, true);
  const auto reanswer = answer(phone, reoffered->first, reoffered->second);
  ASSERT_TRUE(reanswer.has_value());
  const auto reapproval = relay_->nextSignal();
  ASSERT_TRUE(reapproval.has_value()) << "the remembered phone's approval";
  EXPECT_TRUE(phone.open(*reapproval, "approve", wallClockNow()).has_value());
  EXPECT_EQ(d.verificationAlert(), nullptr) << "no alert for a remembered phone";
  ASSERT_TRUE(waitUntil([&] { return viewer_->frames() > 0; }, 60s));
}

// The display's capture stops by itself during a cable session: it is restarted on the session's virtual
// display, and the same session goes on sending the viewer pictures.
TEST_F(USBCableE2E, AFailedCaptureIsRestartedInTheSameSession) {
  HostDelegate& d = *delegate_;
  CapturedLog cableLog("app.orvanta.CableDisplay");
  PhoneSimulator phone(d.hostID().toStdString(), fixedKey(45));
  shareWithPhone(phone);
  if (HasFatalFailure()) return;
  const std::shared_ptr<LiveSession> session = d.peer();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->isOfflineUSB());
  const std::optional<std::uint32_t> shared = d.selectedDisplayID();
  ASSERT_TRUE(shared.has_value());

  ASSERT_TRUE(captureFaults_.failNewest()) << "no capture runs";
  const std::string restored = "Restored wired display capture in the existing session.";
  ASSERT_TRUE(waitUntil([&] { return cableLog.count(restored) > 0 || session->closed(); }, 30s));
  EXPECT_EQ(cableLog.count(restored), 1u) << "status " << d.controls().status->text().toStdString();
  EXPECT_FALSE(d.recoveringWiredCapture());
  EXPECT_EQ(d.peer(), session) << "the same session";
  EXPECT_FALSE(session->closed());
  EXPECT_EQ(d.selectedDisplayID(), shared) << "the session's own virtual display";
  // The restarted capture delivers, and its pictures reach the viewer over the cable.
  ASSERT_TRUE(waitUntil([&] { return d.capture() && d.capture()->capturedFrameCount() > 0; }, 30s));
  const int before = viewer_->frames();
  EXPECT_TRUE(waitUntil([&] { return viewer_->frames() >= before + 2; }, 30s))
      << "frames " << viewer_->frames() << ", media frames from the host " << relay_->mediaFromHost;
  EXPECT_FALSE(session->closed());
}

TEST_F(USBCableE2E, CableGoingDownDuringTheAlertEndsIt) {
  HostDelegate& d = *delegate_;
  PhoneSimulator phone(d.hostID().toStdString(), fixedKey(33));
  plugIn();
  if (HasFatalFailure()) return;
  const auto offered = request(phone, {});
  ASSERT_TRUE(offered.has_value());
  ASSERT_TRUE(answer(phone, offered->first, offered->second).has_value());
  ASSERT_TRUE(waitUntil([&] { return alert() != nullptr; }, 30s));
  EXPECT_EQ(alert()->checkBox(), nullptr) << "a phone without a kept key cannot be remembered";

  ASSERT_TRUE(setLink(kPhoneSide, false));
  ASSERT_TRUE(
      waitUntil([&] { return d.verificationAlert() == nullptr && d.offlineUSBPipe() == nullptr; }, 30s));
  EXPECT_EQ(d.peer(), nullptr) << "the cable session was stopped";
  EXPECT_FALSE(d.usbWatcher()->listenerPort(kHostSide).has_value());
  ASSERT_TRUE(setLink(kPhoneSide, true));
}

}  // namespace
}  // namespace varnex::app
