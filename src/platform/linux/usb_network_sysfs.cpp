// Phones on a USB cable by the kernel's device tree (sysfs) and address list (getifaddrs, which reads
// the rtnetlink address dump).
#include "platform/usb_network.h"

#include "session/tailscale_route.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <fstream>
#include <system_error>

namespace varnex::platform {
namespace {

std::optional<std::string> firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The whole text must be hexadecimal, with no sign, space or prefix: "1a2b" gives 6699, while
// "1a2b " or an empty line gives nothing.
std::optional<unsigned> hexNumber(const std::string& text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An interface name that is one path component (no "/" and not a dot name).
bool plainName(std::string_view name) {
  // The name becomes a path component under class/net, so anything that could step out of that
  // directory is refused.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// Maps each interface that is up and not loopback to its numeric addresses. With linkLocal, it
// keeps only running interfaces' IPv6 link-local addresses, as getnameinfo writes them. Otherwise
// it keeps every IPv4 and IPv6 address that TailscaleRoute::normalizedAddress accepts, in
// normalised text, dropping fe80 ones.
std::map<std::string, std::set<std::string>> interfaceAddressMap(bool linkLocal) {
  std::map<std::string, std::set<std::string>> map;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || list == nullptr) return map;
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    if ((entry->ifa_flags & (IFF_UP | IFF_LOOPBACK)) != IFF_UP) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    std::array<char, NI_MAXHOST> host{};
    const auto length =
        static_cast<socklen_t>(family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (getnameinfo(entry->ifa_addr, length, host.data(), static_cast<socklen_t>(host.size()), nullptr, 0,
                    NI_NUMERICHOST) != 0)
      continue;
    std::string text(host.data());
    if (linkLocal) {
      if ((entry->ifa_flags & IFF_RUNNING) == 0 || family != AF_INET6) continue;
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (!IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr)) continue;
    } else {
      auto normalised = session::TailscaleRoute::normalizedAddress(text);
      if (!normalised || normalised->starts_with("fe80:")) continue;
      text = std::move(*normalised);
    }
    map[entry->ifa_name].insert(std::move(text));
  }
  return map;
}

bool isIPhoneUSB(std::string_view interfaceName, const std::filesystem::path& sysfsRoot) {
  if (!plainName(interfaceName)) return false;
  std::error_code error;
  // Both paths are made canonical so that the walk below compares real directories with the root.
  const auto root = std::filesystem::canonical(sysfsRoot, error);
  if (error) return false;
  auto at = std::filesystem::canonical(sysfsRoot / "class" / "net" / interfaceName / "device", error);
  if (error) return false;
  // Upward from the interface's device to the first USB device (the directory with a vendor number);
  // never above the root.
  for (;;) {
    if (std::filesystem::exists(at / "idVendor", error)) {
      const auto vendor = firstLine(at / "idVendor");
      const auto product = firstLine(at / "product");
      const auto number = vendor ? hexNumber(*vendor) : std::nullopt;
      // The first ancestor with a vendor file decides, and no further ancestor is tried: its
      // vendor number must equal kAppleUSBVendor and its product line must start with the checked
      // prefix.
      return number == kAppleUSBVendor && product && product->starts_with("iPhone");
    }
    if (at == root || !at.has_parent_path() || at.parent_path() == at) return false;
    at = at.parent_path();
    const auto relative = at.lexically_relative(root);
    // A parent that is not under the canonical root ends the walk with no match.
    if (relative.empty() || *relative.begin() == "..") return false;
  }
}

std::set<std::string> usbPhoneAddresses(const std::filesystem::path& sysfsRoot) {
  const auto map = interfaceAddressMap(false);
  std::set<std::string> phones, others;
  for (const auto& [name, addresses] : map) {
    const bool phone = name.starts_with("en") && isIPhoneUSB(name, sysfsRoot);
    (phone ? phones : others).insert(addresses.begin(), addresses.end());
  }
  std::set<std::string> result;
  for (const auto& address : phones)
    if (!others.contains(address)) result.insert(address);
  return result;
}

std::map<std::string, LinkLocalEndpoint> usbPhoneLinkLocalEndpoints(const std::filesystem::path& sysfsRoot) {
  std::map<std::string, LinkLocalEndpoint> endpoints;
  for (const auto& [name, addresses] : interfaceAddressMap(true)) {
    if (addresses.empty() || !isIPhoneUSB(name, sysfsRoot)) continue;
    const std::string& first = *addresses.begin();  // sets sort in ascending character order
    // getnameinfo writes a link-local address with its scope, as in fe80::1%eth1. The scope is
    // cut, and the interface's own name and index are put back. An address that then fails to
    // parse, or an interface without an index, is skipped.
    const std::string bare = first.substr(0, first.find('%'));
    in6_addr parsed{};
    const unsigned index = if_nametoindex(name.c_str());
    if (inet_pton(AF_INET6, bare.c_str(), &parsed) != 1 || index == 0) continue;
    endpoints[name] = LinkLocalEndpoint{bare + "%" + name, index};
  }
  return endpoints;
}

bool isWiredEthernet(std::string_view interfaceName, const std::filesystem::path& sysfsRoot) {
  if (!plainName(interfaceName)) return false;
  const auto type = firstLine(sysfsRoot / "class" / "net" / interfaceName / "type");
  // An absent type file compares unequal, so the interface is not counted as wired.
  return type == "1";  // ARPHRD_ETHER
}

}  // namespace varnex::platform
