#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

// Phones attached by USB cable appear as network interfaces (Apple's tethering driver on Linux is
// ipheth). These queries find them and their addresses; every call reads the system afresh, keeps no
// state and answers "nothing there" on any failure. Any thread.
namespace varnex::platform {

// Where the kernel's device tree is read: the real one by default; tests present a veth end as a
// phone's interface through a root of their own.
inline constexpr std::string_view kDefaultSysfsRoot = "/sys";

// Apple's USB vendor identifier.
inline constexpr unsigned kAppleUSBVendor = 0x05AC;

// Interface name -> address texts, from the kernel's address list. Link-local mode keeps only IPv6
// link-local addresses of up and running interfaces, as the system writes them (zone included);
// otherwise every address of an up, non-loopback interface, IPv4 and IPv6, normalised, link-local ones
// left out.
[[nodiscard]] std::map<std::string, std::set<std::string>> interfaceAddressMap(bool linkLocal);

// True when the interface hangs below a USB device of Apple's vendor whose product name begins with
// "iPhone" (the nearest USB device above the interface's device in the device tree).
[[nodiscard]] bool isIPhoneUSB(std::string_view interfaceName, const std::filesystem::path& sysfsRoot =
                                                                   std::filesystem::path(kDefaultSysfsRoot));

// The routable addresses that belong only to iPhone-on-USB interfaces whose names begin with "en".
[[nodiscard]] std::set<std::string> usbPhoneAddresses(
    const std::filesystem::path& sysfsRoot = std::filesystem::path(kDefaultSysfsRoot));

// One link-local IPv6 address per iPhone-on-USB interface (the one whose text sorts first), with its
// zone replaced by the interface's name and the interface's index as scope.
struct LinkLocalEndpoint {
  std::string address;      // "fe80::…%<interface>"
  std::uint32_t scope = 0;  // the interface index
  friend bool operator==(const LinkLocalEndpoint&, const LinkLocalEndpoint&) = default;
};
[[nodiscard]] std::map<std::string, LinkLocalEndpoint> usbPhoneLinkLocalEndpoints(
    const std::filesystem::path& sysfsRoot = std::filesystem::path(kDefaultSysfsRoot));

// Whether the named interface is wired Ethernet (hardware type Ethernet) by the device tree.
[[nodiscard]] bool isWiredEthernet(
    std::string_view interfaceName,
    const std::filesystem::path& sysfsRoot = std::filesystem::path(kDefaultSysfsRoot));

// Tells about changes of interfaces' links and IPv6 addresses. Main thread only; `changed` runs on the
// main thread, once per burst of kernel notifications.
class NetworkChangeWatch {
 public:
  virtual ~NetworkChangeWatch() = default;
};
// None when the kernel's notification socket cannot be opened.
[[nodiscard]] std::unique_ptr<NetworkChangeWatch> watchNetworkChanges(std::function<void()> changed);

}  // namespace varnex::platform
