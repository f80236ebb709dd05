/*
 * Lists each IPv4 and IPv6 address on the host's interfaces as interface name, up flag and numeric
 * address text, walking getifaddrs and formatting with getnameinfo. Entries without an address or
 * name, of other families, or that fail to format are skipped. A failed getifaddrs gives an empty
 * list.
 */
#include "platform/network_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <memory>

namespace varnex::platform {

std::vector<session::TailscaleRoute::InterfaceAddress> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || list == nullptr) return {};
  // freeifaddrs runs on every return path once the list exists.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  std::vector<session::TailscaleRoute::InterfaceAddress> entries;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // getnameinfo needs the length matching the family's address structure.
    const auto length =
        static_cast<socklen_t>(family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    std::array<char, NI_MAXHOST> host{};
    if (getnameinfo(entry->ifa_addr, length, host.data(), static_cast<socklen_t>(host.size()), nullptr, 0,
                    NI_NUMERICHOST) != 0)
      continue;
    entries.push_back({entry->ifa_name, (entry->ifa_flags & IFF_UP) != 0, host.data()});
  }
  return entries;
}

}  // namespace varnex::platform
