// Phone interfaces, their addresses, the interface watch, probes and listeners on real links: the test
// program enters a private network namespace where a veth pair plays the cable (the host's end is
// presented as a phone's interface by a fake device tree). Needs the right to make a network
// namespace; skipped without it.
#include "usb/usb_interface_watcher.h"

#include "platform/fake/fake_service_advertiser.h"
#include "platform/usb_network.h"
#include "support/cable_phone.h"
#include "support/named_case.h"
#include "support/phone_link.h"
#include "support/qt_test_loop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

namespace varnex::usb {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Entered before main, while the program has one thread.
const bool gPrivateNetwork = enterPrivateNetwork();

// Checks phone-interface recognition, address listing, the kernel change watch and
// USBInterfaceWatcher's probe-then-listen cycle on real veth links inside a private network
// namespace. PhoneLinks builds a fake device tree once per program in a temp directory, presents
// five host interfaces with vendor and product strings, plugs each to a phone-side peer and adds
// routable addresses. Setup errors are collected in setupFailure_ and reported by each case's
// SetUp. Watcher adds a watcher whose endpoint list a test can override through endpoints_, whose
// wired check reads the fake tree, and whose accepted sockets go into connections_. Tests call
// update, then spin the event loop until probes become listeners and advertisements.
class PhoneLinks : public testing::Test {
 protected:
  // No fatal failure here: GoogleTest would skip the cases and CTest count them as skipped; what goes
  // wrong is kept and each case fails with it in SetUp.
  static void SetUpTestSuite() {
    // PhoneInterface and Watcher both derive from PhoneLinks, so their suites run this setup
    // again. A set root_ stops the tree and links from being built twice.
    if (!gPrivateNetwork || !root_.empty()) return;  // once for the program: the links stay
    // The directory name carries the process id. It is emptied first and removed again at exit.
    root_ = fs::temp_directory_path() / ("varnex-sysfs-" + std::to_string(getpid()));
    fs::remove_all(root_);
    std::atexit([] { fs::remove_all(root_); });
    presentInterface(root_, "enphone0", "05ac", "iPhone", 1);
    presentInterface(root_, "usbphone1", "05ac", "iPhone 15 Pro", 2);
    presentInterface(root_, "enpad0", "05ac", "iPad", 3);
    presentInterface(root_, "enother0", "1234", "iPhone", 4);
    presentInterface(root_, "enwired0", "", "", 5);
    // Each host interface gets its own veth peer, which plays the phone's side of that cable.
    for (const auto& [host, phone] : {std::pair{"enphone0", "phoneside0"},
                                      {"usbphone1", "phoneside1"},
                                      {"enpad0", "padside0"},
                                      {"enother0", "otherside0"},
                                      {"enwired0", "wiredside0"}})
      if (!plugCable(host, phone)) setupFailure_ += std::string("the cable did not plug: ") + host + "; ";
    // Routable addresses: one only on the phone, one shared with another interface.
    for (const auto& [family, address, interface] : {std::tuple{"-4", "192.0.2.2/24", "enphone0"},
                                                     {"-6", "2001:db8::2/64", "enphone0"},
                                                     {"-4", "198.51.100.7/24", "enphone0"},
                                                     {"-4", "198.51.100.7/24", "enwired0"},
                                                     {"-4", "203.0.113.5/24", "usbphone1"}}) {
      std::vector<std::string> command{"ip", family, "addr", "add", address, "dev", interface};
      // nodad lets the IPv6 address be used at once, without waiting for duplicate address
      // detection.
      if (std::string_view(family) == "-6") command.emplace_back("nodad");
      if (runCommand(command) != 0)
        setupFailure_ += std::string("could not add ") + address + " to " + interface + "; ";
    }
  }
  void SetUp() override {
    // Without the namespace every case is skipped; a setup error instead fails each case with the
    // collected message.
    if (!gPrivateNetwork) GTEST_SKIP() << "no private network namespace here";
    ASSERT_TRUE(setupFailure_.empty()) << setupFailure_;
    application();
    // Link-local addresses come up with the links; wait until the kernel lists them.
    ASSERT_TRUE(spinUntil([] { return platform::usbPhoneLinkLocalEndpoints(root_).size() == 2; }));
  }

  static inline fs::path root_;
  static inline std::string setupFailure_;
};

struct PhoneCase {
  const char* name;
  const char* interfaceName;
  bool phone;
};
// Only the two interfaces the tree presents as phones count. A peer missing from the tree and a
// name with a path in it are refused.
const PhoneCase kPhones[] = {
    {"ApplePhone", "enphone0", true},           {"PhoneProductPrefix", "usbphone1", true},
    {"AppleTablet", "enpad0", false},           {"OtherVendor", "enother0", false},
    {"NoUSBDevice", "enwired0", false},         {"NotInTheTree", "phoneside0", false},
    {"PathLikeName", "../net/enphone0", false},
};
class PhoneInterface : public PhoneLinks, public testing::WithParamInterface<PhoneCase> {};
TEST_P(PhoneInterface, IsRecognisedByTheUSBDeviceAboveIt) {
  EXPECT_EQ(platform::isIPhoneUSB(GetParam().interfaceName, root_), GetParam().phone);
}
INSTANTIATE_TEST_SUITE_P(Table, PhoneInterface, testing::ValuesIn(kPhones), NamedCase{});

TEST_F(PhoneLinks, LinkLocalEndpointsNameEachPhoneInterface) {
  const auto endpoints = platform::usbPhoneLinkLocalEndpoints(root_);
  ASSERT_EQ(endpoints.size(), 2u);
  for (const std::string name : {"enphone0", "usbphone1"}) {
    ASSERT_TRUE(endpoints.contains(name)) << name;
    const auto& endpoint = endpoints.at(name);
    // Each endpoint is a link-local address scoped with %name, and its scope equals the
    // interface's kernel index.
    EXPECT_TRUE(endpoint.address.starts_with("fe80::")) << endpoint.address;
    EXPECT_TRUE(endpoint.address.ends_with("%" + name)) << endpoint.address;
    EXPECT_EQ(endpoint.scope, if_nametoindex(name.c_str()));
  }
}

TEST_F(PhoneLinks, RoutableAddressesAreOnlyThoseOfEnPhoneInterfacesAlone) {
  // 198.51.100.7 is shared with a wired interface; usbphone1's address is on a name without "en".
  EXPECT_EQ(platform::usbPhoneAddresses(root_), (std::set<std::string>{"192.0.2.2", "2001:db8::2"}));
}

TEST_F(PhoneLinks, UnpluggedPhoneLeavesTheLinkLocalList) {
  // Taking the phone side down removes the interface from the list until the link is raised again.
  // Raising it here also leaves both endpoints for later cases.
  ASSERT_TRUE(setLink("phoneside1", false));
  EXPECT_TRUE(spinUntil([] { return !platform::usbPhoneLinkLocalEndpoints(root_).contains("usbphone1"); }));
  ASSERT_TRUE(setLink("phoneside1", true));
  EXPECT_TRUE(spinUntil([] { return platform::usbPhoneLinkLocalEndpoints(root_).contains("usbphone1"); }));
}

TEST_F(PhoneLinks, KernelNotificationsReachTheWatch) {
  int changes = 0;
  // The watch must call back on any link change. The pad's link goes down to cause one and is
  // raised again afterwards.
  const auto watch = platform::watchNetworkChanges([&] { ++changes; });
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(setLink("padside0", false));
  EXPECT_TRUE(spinUntil([&] { return changes > 0; }));
  ASSERT_TRUE(setLink("padside0", true));
}

class Watcher : public PhoneLinks {
 protected:
  void SetUp() override {
    PhoneLinks::SetUp();
    // When the base setup skipped or failed, no watcher is built.
    if (IsSkipped() || HasFatalFailure()) return;
    watcher_ = std::make_unique<USBInterfaceWatcher>(USBInterfaceWatcher::Dependencies{
        [this] { return endpoints_ ? *endpoints_ : platform::usbPhoneLinkLocalEndpoints(root_); },
        [](const std::string& name) { return platform::isWiredEthernet(name, root_); }, advertiser_,
        "7c9e6679-7425-40de-944b-e07fc1f90ae7"});
    watcher_->onConnection = [this](int socket, const std::string& name) {
      // Each accepted socket is wrapped in a Socket, so it is closed when the fixture ends.
      connections_.emplace_back(Socket(socket), name);
    };
  }

  // Connects from the phone's side of `name`'s cable to the listener; the connected socket.
  Socket connectFromPhone(const std::string& name, const std::string& phoneSide) {
    const auto endpoint = platform::usbPhoneLinkLocalEndpoints(root_).at(name);
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    // A missing listener gives port 0, so the connect below fails and the expectation reports it.
    target.sin6_port = htons(watcher_->listenerPort(name).value_or(0));
    const std::string bare = endpoint.address.substr(0, endpoint.address.find('%'));
    inet_pton(AF_INET6, bare.c_str(), &target.sin6_addr);
    // The address comes from the host side, but the connect starts from the phone side, so the
    // scope is the phone-side interface's index.
    target.sin6_scope_id = if_nametoindex(phoneSide.c_str());
    Socket s(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(s.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0)
        << strerror(errno);
    return s;
  }

  std::shared_ptr<platform::FakeServiceAdvertiser> advertiser_ =
      std::make_shared<platform::FakeServiceAdvertiser>();
  std::optional<std::map<std::string, platform::LinkLocalEndpoint>> endpoints_;
  std::unique_ptr<USBInterfaceWatcher> watcher_;
  std::vector<std::pair<Socket, std::string>> connections_;
};

TEST_F(Watcher, ProbesThenListensAdvertisedOnEachPhoneInterface) {
  watcher_->update(true);
  // update first puts each phone interface into probing. Listeners open only after the probes
  // report.
  EXPECT_EQ(watcher_->probing(), (std::set<std::string>{"enphone0", "usbphone1"}));
  ASSERT_TRUE(spinUntil([&] { return watcher_->listening().size() == 2; }));
  EXPECT_TRUE(watcher_->probing().empty());
  const auto live = advertiser_->live();
  ASSERT_EQ(live.size(), 2u);
  for (const auto& entry : live) {
    EXPECT_EQ(entry.name, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
    EXPECT_EQ(entry.type, "_varnex-display._tcp");
    const bool first = entry.interfaceIndex == if_nametoindex("enphone0");
    // Each advertisement is on one interface's index and carries that interface's listener port,
    // the given service name and the display type.
    EXPECT_EQ(entry.port, watcher_->listenerPort(first ? "enphone0" : "usbphone1"));
  }
  auto phone = connectFromPhone("enphone0", "phoneside0");
  ASSERT_TRUE(spinUntil([&] { return !connections_.empty(); }));
  EXPECT_EQ(connections_.front().second, "enphone0");
  // A rescan with nothing changed leaves everything alone.
  const auto port = watcher_->listenerPort("enphone0");
  watcher_->update(true);
  // Rescanning an unchanged state keeps the same listener port and starts no new probe.
  EXPECT_EQ(watcher_->listenerPort("enphone0"), port);
  EXPECT_TRUE(watcher_->probing().empty());
}

TEST_F(Watcher, ListenerAcceptsOnlyOnTheInterfaceLinkLocalAddress) {
  watcher_->update(true);
  ASSERT_TRUE(spinUntil([&] { return watcher_->listening().size() == 2; }));
  // The same port on the loopback address reaches nothing.
  Socket other(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  loopback.sin6_port = htons(*watcher_->listenerPort("enphone0"));
  // The listener is bound to the interface's link-local address only, so the same port on loopback
  // refuses the connection.
  EXPECT_NE(::connect(other.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback), 0);
}

TEST_F(Watcher, DisablingOrUnpluggingRemovesProbesAndListeners) {
  watcher_->update(true);
  ASSERT_TRUE(spinUntil([&] { return watcher_->listening().size() == 2; }));
  ASSERT_TRUE(setLink("phoneside1", false));
  ASSERT_TRUE(spinUntil([] { return !platform::usbPhoneLinkLocalEndpoints(root_).contains("usbphone1"); }));
  // After an unplug, a rescan drops that interface's listener and withdraws its advertisement.
  // update(false) then clears everything.
  watcher_->update(true);
  EXPECT_EQ(watcher_->listening(), (std::set<std::string>{"enphone0"}));
  EXPECT_EQ(advertiser_->live().size(), 1u) << "the unplugged phone's advertisement was withdrawn";
  watcher_->update(false);
  EXPECT_TRUE(watcher_->listening().empty());
  EXPECT_TRUE(watcher_->probing().empty());
  EXPECT_TRUE(watcher_->interfaces().empty());
  EXPECT_TRUE(advertiser_->live().empty());
  ASSERT_TRUE(setLink("phoneside1", true));
}

TEST_F(Watcher, ReaddressedInterfaceGetsAFreshProbeAndLateProbeReportsDoNothing) {
  auto current = platform::usbPhoneLinkLocalEndpoints(root_);
  current.erase("usbphone1");
  // With usbphone1 hidden, only enphone0 is probed.
  endpoints_ = current;
  watcher_->update(true);
  ASSERT_EQ(watcher_->probing(), (std::set<std::string>{"enphone0"}));
  // Before the first probe reports, the address changes: the old probe goes, a new one starts, and only
  // the new one's report opens a listener.
  ASSERT_EQ(runCommand({"ip", "-6", "addr", "add", "fe80::1/64", "dev", "enphone0", "nodad"}), 0);
  auto changed = current;
  changed["enphone0"].address = "fe80::1%enphone0";
  endpoints_ = changed;
  watcher_->update(true);
  EXPECT_EQ(watcher_->probing(), (std::set<std::string>{"enphone0"}));
  ASSERT_TRUE(spinUntil([&] { return watcher_->listening().size() == 1; }));
  // One recorded advertisement means the replaced probe's late report opened nothing.
  EXPECT_EQ(advertiser_->entries->size(), 1u) << "the replaced probe opened a listener too";
  // The added address is removed, so later cases see only the link's own address.
  ASSERT_EQ(runCommand({"ip", "-6", "addr", "del", "fe80::1/64", "dev", "enphone0"}), 0);
}

TEST_F(Watcher, ProbeOnAnInterfaceThatIsNotWiredOpensNoListener) {
  writeText(root_ / "class" / "net" / "usbphone1" / "type", "772");  // not Ethernet
  watcher_->update(true);
  // A probe on an interface that is not wired ends without a listener and leaves only enphone0
  // listening.
  ASSERT_TRUE(spinUntil([&] { return watcher_->probing().empty(); }));
  EXPECT_EQ(watcher_->listening(), (std::set<std::string>{"enphone0"}));
  writeText(root_ / "class" / "net" / "usbphone1" / "type", "1");
  watcher_->update(true);  // the next rescan probes again
  EXPECT_EQ(watcher_->probing(), (std::set<std::string>{"usbphone1"}));
  ASSERT_TRUE(spinUntil([&] { return watcher_->listening().size() == 2; }));
}

}  // namespace
}  // namespace varnex::usb
