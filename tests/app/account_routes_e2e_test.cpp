// The account road's roads besides the plain network, end to end with the program's own services, in a
// private network namespace: one veth pair plays a Tailscale tunnel (its host end "tailscale0" carries
// addresses in Tailscale's ranges, its other end is a tunnel peer), another the phone's USB cable (its
// host end "enphone0", shown as an iPhone's interface by a device tree of the test's own, carries the
// cable's link-local IPv4 address; the other end is the phone). A private Xorg server on the dummy driver
// gives the fitted display, the local account service the control plane. Shown: the offer says
// preferTailscale and usbDisplay "ready" while the tunnel and the cable are there, and neither once they
// are gone; the host's candidate on the cable comes first and marked for it; a viewer on the phone's end
// of the cable has its session's route classified as the USB cable, and one on the tunnel's as Tailscale.

#include "rtc/webrtcbin_peer_connection.h"
#include "session/signal_message.h"
#include "session/usb_display_route.h"
#include "support/captured_log.h"
#include "support/event_loop.h"
#include "support/host_window.h"
#include "support/local_account_host.h"
#include "support/phone_link.h"
#include "support/qt_application.h"
#include "support/run_command.h"
#include "support/test_viewer.h"
#include "support/xorg_dummy_server.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace varnex::app {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using session::wallClockNow;
namespace fs = std::filesystem;

constexpr char kCableHostSide[] = "enphone0";
constexpr char kCablePhoneSide[] = "phoneside0";
constexpr char kCableHostAddress[] = "169.254.20.1";
constexpr char kCablePhoneAddress[] = "169.254.20.2";
constexpr char kTunnelHostSide[] = "tailscale0";
constexpr char kTunnelPeerSide[] = "tailpeer0";
constexpr char kTunnelHostAddress[] = "100.101.102.1";
constexpr char kTunnelPeerAddress[] = "100.101.102.2";
constexpr const char* kOwner = "routes-owner@example.org";

// The X server and the QApplication come first, as in the program.
class RoutesDesktopEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    programDummyDesktop();
    qtApplication();
  }
};

// Entered before main, while the program has one thread.
const bool gRoutesNetwork = enterPrivateNetwork();
const auto* const gRoutesDesktop = ::testing::AddGlobalTestEnvironment(new RoutesDesktopEnvironment);

bool addAddress(const std::string& address, const std::string& device) {
  return runCommand({"ip", "address", "add", address, "dev", device}) == 0;
}
bool replaceAddress(const std::string& address, const std::string& device) {
  return runCommand({"ip", "address", "replace", address, "dev", device}) == 0;
}

// The fifth word of a candidate line: its address.
std::string candidateAddress(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  for (int i = 0; i < 5 && words >> word; ++i) {
  }
  return word;
}

// The second and fourth words of a candidate line: its component and priority.
std::pair<std::uint32_t, std::uint32_t> componentAndPriority(const std::string& line) {
  std::istringstream words(line);
  std::string foundation, transport;
  std::uint32_t component = 0, priority = 0;
  words >> foundation >> component >> transport >> priority;
  return {component, priority};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// Both roads live in one namespace, where any local address reaches any other. As on a real phone and a
// real tunnel, the cable's addresses and the tunnel's must not reach each other: the rules that refuse
// that traffic come before the local table, which moves behind them.
bool keepRoadsApart() {
  return runCommand({"ip", "rule", "add", "pref", "100", "lookup", "local"}) == 0 &&
         runCommand({"ip", "rule", "del", "pref", "0"}) == 0 &&
         runCommand({"ip", "rule", "add", "pref", "10", "from", "100.64.0.0/10", "to", "169.254.0.0/16",
                     "prohibit"}) == 0 &&
         runCommand({"ip", "rule", "add", "pref", "11", "from", "169.254.0.0/16", "to", "100.64.0.0/10",
                     "prohibit"}) == 0;
}

class AccountRoutes : public HostWindowTest {
 protected:
  // No fatal failure here: what goes wrong is kept and each case fails with it in SetUp.
  static void SetUpTestSuite() {
    if (!gRoutesNetwork || !root_.empty()) return;
    root_ = fs::temp_directory_path() / ("varnex-routes-sysfs-" + std::to_string(getpid()));
    fs::remove_all(root_);
    std::atexit([] { fs::remove_all(root_); });
    presentInterface(root_, kCableHostSide, "05ac", "iPhone", 1);
    presentInterface(root_, kTunnelHostSide, "", "", 0);
    const bool made = plugCable(kCableHostSide, kCablePhoneSide) &&
                      addAddress(std::string(kCableHostAddress) + "/16", kCableHostSide) &&
                      addAddress(std::string(kCablePhoneAddress) + "/16", kCablePhoneSide) &&
                      plugCable(kTunnelHostSide, kTunnelPeerSide) &&
                      addAddress(std::string(kTunnelHostAddress) + "/10", kTunnelHostSide) &&
                      addAddress("fd7a:115c:a1e0::1/48", kTunnelHostSide) &&
                      addAddress(std::string(kTunnelPeerAddress) + "/10", kTunnelPeerSide) &&
                      keepRoadsApart();
    if (!made) setupFailure_ = "the tunnel's and the cable's links could not be made";
    // The ICE agents send out of their candidate's own interface, so a packet between the two ends of a
    // pair crosses the veth and arrives from an address of this namespace: let it in.
    for (const char* link :
         {"all", "default", kCableHostSide, kCablePhoneSide, kTunnelHostSide, kTunnelPeerSide})
      std::ofstream(std::string("/proc/sys/net/ipv4/conf/") + link + "/accept_local") << "1\n";
  }
  void SetUp() override {
    if (!gRoutesNetwork) GTEST_SKIP() << "no private network namespace here";
    ASSERT_TRUE(setupFailure_.empty()) << setupFailure_;
    if (programDummyDesktop() == nullptr)
      GTEST_SKIP() << "Xorg with the dummy driver is missing: run scripts/install-deps";
    // Both roads up with their addresses, whatever an earlier case left (a link taken down loses its IPv6
    // addresses).
    for (const char* link : {kCableHostSide, kCablePhoneSide, kTunnelHostSide, kTunnelPeerSide})
      ASSERT_TRUE(setLink(link, true));
    ASSERT_TRUE(replaceAddress("fd7a:115c:a1e0::1/48", kTunnelHostSide));
    qtApplication();
    account_ = std::make_unique<LocalAccountHost>();
    ASSERT_TRUE(account_->running());

    settings_->setValue(QStringLiteral("varnex.host.usbSysfsRoot"), QString::fromStdString(root_.string()));
    settings_->setValue(QStringLiteral("varnex.host.extendedDisplayPreview"), true);
    // The sessions gather on the host's ends of the tunnel and the cable (the other ends are in this
    // namespace too, but stand for the viewer's machine).
    ServiceOptions options;
    options.localAddresses = {kCableHostAddress, kTunnelHostAddress, "fd7a:115c:a1e0::1"};
    options.settings = settings_;
    HostServices services = makeDefaultServices(options);
    account_->install(services);
    launch(std::move(services));
    account_->signIn(kOwner);
    if (HasFatalFailure()) return;
    const HostControls& c = delegate_->controls();
    QTest::mouseClick(c.acceptRequests, Qt::LeftButton, {}, QPoint(8, c.acceptRequests->height() / 2));
    ASSERT_TRUE(
        waitUntil([&] { return status() == QString::fromUtf8(account::link_text::kReady.data()); }, 20s))
        << status().toStdString();
    scripted_ = account_->viewer(kOwner, delegate_->hostID());
  }
  void TearDown() override {
    viewer_.reset();
    if (account_) account_->stop();
    HostWindowTest::TearDown();
  }

  // A trickling viewer that prefers the tunnel and, with `fitted`, asks for a fitted display over the
  // cable.
  static session::SignalBody routeRequest(bool fitted) {
    session::SignalBody body;
    body.clientName = "Ada's tablet";
    body.trickle = true;
    body.preferTailscale = true;
    if (fitted) {
      body.extendedDisplaySize = session::AdaptiveDesktopSize{.width = 800, .height = 600};
      body.usbDisplay = session::USBDisplayAvailability::supported;
    }
    return body;
  }

  std::optional<session::SignalBody> offerFor(const std::string& requestID) {
    std::optional<session::SignalBody> offer;
    if (!waitUntil([&] { return (offer = scripted_->offerBody(requestID)).has_value(); }, 30s))
      ADD_FAILURE() << "no offer; status: " << status().toStdString();
    return offer;
  }

  // The viewer, gathering only on `address`, answers the request's offer and trades candidates with the
  // host through the control plane (its own marked for the cable when `overCable`) until the code
  // comparison shows, then shares; true once the viewer decodes the desktop.
  bool connectViewer(const std::string& requestID, const std::string& address, bool overCable) {
    rtc::PeerConnectionConfiguration configuration;
    configuration.localAddresses = {address};
    viewer_ = std::make_unique<TestViewer>(viewerFactory_, configuration);
    viewer_->keepAlive();
    const auto offer = offerFor(requestID);
    if (!offer || !offer->description) return false;
    const auto answer = viewer_->answer(*offer->description, wallClockNow());
    if (!answer || !viewer_->watchVideo()) return false;
    if (scripted_->answer(requestID, *answer) != 200) return false;

    std::size_t sent = 0, taken = 0;
    bool shared = false;
    const auto trade = [&] {
      std::vector<session::SignalCandidate> fresh;
      const auto& gathered = viewer_->peer().candidates;
      for (; sent < gathered.size(); ++sent) {
        fresh.push_back(
            session::SignalCandidate{.sdp = gathered[sent].sdp,
                                     .mid = gathered[sent].mid,
                                     .line = gathered[sent].mlineIndex,
                                     .usbDisplay = overCable ? std::optional(true) : std::nullopt});
      }
      if (!fresh.empty() && scripted_->candidates(requestID, std::move(fresh)) != 200)
        ADD_FAILURE() << "the viewer's candidates were refused";
      const auto hosts = scripted_->hostCandidates(requestID);
      for (; taken < hosts.size(); ++taken) {
        const rtc::IceCandidate candidate{hosts[taken].sdp, hosts[taken].mid, hosts[taken].line};
        if (!viewer_->peer().addCandidate(candidate)) ADD_FAILURE() << "a host candidate was refused";
      }
      if (!shared && delegate_->verificationAlert() != nullptr) {
        for (QPushButton* b : delegate_->verificationAlert()->findChildren<QPushButton*>()) {
          if (b->text() != QStringLiteral("Codes match \u2014 share")) continue;
          QTest::mouseClick(b, Qt::LeftButton);
          shared = true;
        }
      }
      return viewer_->frames() > 0;
    };
    if (waitUntil(trade, 60s)) return true;
    // What the exchange came to, for the failure's message.
    trade_ = "viewer candidates sent " + std::to_string(sent) + " (" + gatheredAddresses() +
             "), host candidates taken " + std::to_string(taken) + ", codes shown and matched " +
             (shared ? "yes" : "no") + ", viewer ICE states " +
             std::to_string(viewer_->peer().iceStates.size()) +
             (viewer_->peer().iceStates.empty()
                  ? std::string()
                  : " ending " + std::to_string(static_cast<int>(viewer_->peer().iceStates.back())));
    return false;
  }

  std::string gatheredAddresses() {
    std::string addresses;
    for (const auto& candidate : viewer_->peer().candidates)
      addresses += (addresses.empty() ? "" : " ") + candidate.sdp;
    return addresses;
  }

  inline static fs::path root_;
  inline static std::string setupFailure_;
  std::string trade_;
  std::unique_ptr<LocalAccountHost> account_;
  std::unique_ptr<ScriptedViewer> scripted_;
  rtc::WebrtcbinPeerConnectionFactory viewerFactory_;
  std::unique_ptr<TestViewer> viewer_;
};

TEST_F(AccountRoutes, TheOfferNamesTheTunnelAndTheCableOnlyWhileTheyAreThere) {
  ASSERT_NO_FATAL_FAILURE(waitForDisplaysSettled("fitted display"));
  const std::string first = scripted_->request(routeRequest(true));
  const auto offered = offerFor(first);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->preferTailscale, std::optional(true));
  EXPECT_EQ(offered->usbDisplay, std::optional(session::USBDisplayAvailability::ready));
  EXPECT_EQ(offered->extendedDisplayAvailable, std::optional(true));

  // The host's candidate on the cable reaches the viewer first in rank and marked for the cable; the
  // tunnel's is not marked.
  std::vector<session::SignalCandidate> hosts;
  const auto on = [&](const char* address) -> const session::SignalCandidate* {
    for (const auto& candidate : hosts)
      if (candidateAddress(candidate.sdp) == address) return &candidate;
    return nullptr;
  };
  ASSERT_TRUE(waitUntil(
      [&] {
        hosts = scripted_->hostCandidates(first);
        return on(kCableHostAddress) != nullptr && on(kTunnelHostAddress) != nullptr;
      },
      30s))
      << hosts.size() << " host candidates";
  const session::SignalCandidate& cable = *on(kCableHostAddress);
  EXPECT_EQ(cable.usbDisplay, std::optional(true));
  const auto [component, priority] = componentAndPriority(cable.sdp);
  EXPECT_EQ(priority, session::USBDisplayRoute::kTopHostPriority + 256 - component) << cable.sdp;
  EXPECT_NE(on(kTunnelHostAddress)->usbDisplay, std::optional(true));
  ASSERT_EQ(scripted_->cancel(first), 200);
  ASSERT_TRUE(waitUntil([&] { return delegate_->peer() == nullptr; }, 30s)) << status().toStdString();

  // The tunnel goes down and the phone is unplugged: the next offer names neither.
  ASSERT_TRUE(setLink(kTunnelHostSide, false));
  ASSERT_TRUE(setLink(kCableHostSide, false));
  ASSERT_NO_FATAL_FAILURE(waitForDisplaysSettled("fitted display"));
  const std::string second = scripted_->request(routeRequest(true));
  const auto plain = offerFor(second);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->preferTailscale, std::nullopt);
  EXPECT_EQ(plain->usbDisplay, std::optional(session::USBDisplayAvailability::supported));
  ASSERT_EQ(scripted_->cancel(second), 200);
  ASSERT_TRUE(waitUntil([&] { return delegate_->peer() == nullptr; }, 30s)) << status().toStdString();
}

struct RouteCase {
  const char* name;
  bool fitted;                // the viewer asks for a fitted display over the cable
  const char* viewerAddress;  // where the viewer gathers
  const char* expectedRoute;  // the route line's label
  friend void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }
};

class AccountRouteLines : public AccountRoutes, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(AccountRouteLines, TheSessionsRouteIsClassifiedByWhereTheViewerIs) {
  const RouteCase& c = GetParam();
  CapturedLog routes("app.orvanta.ConnectionRoute");
  if (c.fitted) {
    ASSERT_NO_FATAL_FAILURE(waitForDisplaysSettled("fitted display"));
  }
  const std::string requestID = scripted_->request(routeRequest(c.fitted));
  ASSERT_TRUE(connectViewer(requestID, c.viewerAddress, c.fitted))
      << "frames " << (viewer_ ? viewer_->frames() : 0) << "; status: " << status().toStdString() << "\n"
      << trade_ << "\n"
      << joined(routes.lines());
  const std::string expected = std::string("Desktop route: ") + c.expectedRoute + ",";
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const std::string& line : routes.lines())
          if (line.starts_with(expected)) return true;
        return false;
      },
      30s))
      << "no route line \"" << expected << "\" among:\n"
      << joined(routes.lines());
  ASSERT_EQ(scripted_->cancel(requestID), 200);
  EXPECT_TRUE(waitUntil([&] { return delegate_->peer() == nullptr; }, 30s)) << status().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Viewers, AccountRouteLines,
                         ::testing::Values(RouteCase{"OnThePhonesEndOfTheCable", true, kCablePhoneAddress,
                                                     "USB cable"},
                                           RouteCase{"OnTheTunnel", false, kTunnelPeerAddress, "Tailscale"}),
                         [](const auto& named) { return std::string(named.param.name); });

}  // namespace
}  // namespace varnex::app
