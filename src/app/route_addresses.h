#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>

class QSettings;

namespace varnex::app {

// This computer's roads besides the plain network, as the account link and the live sessions read them:
// its tunnel (Tailscale) addresses and the routable addresses of phones attached by cable. Each call
// reads the system afresh; an empty function or set means no such road now.
struct RouteAddresses {
  std::function<std::set<std::string>()> tunnel;
  std::function<std::set<std::string>()> usbPhones;
};

// The interface list's tunnel addresses, and the cable addresses of the interfaces the device tree under
// `sysfsRoot` shows below a phone.
[[nodiscard]] RouteAddresses systemRouteAddresses(std::filesystem::path sysfsRoot);

// Where the phones' device tree is read: the program's "varnex.host.usbSysfsRoot" setting (for test
// rigs), else the real one.
[[nodiscard]] std::filesystem::path usbSysfsRoot(const QSettings* settings);

}  // namespace varnex::app
