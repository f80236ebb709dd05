/*
 * Decides whether an address belongs to this machine's Tailscale tunnel and whether a local/remote
 * address pair runs over it. Every address is first brought to canonical numeric text by
 * normalizedAddress, so that set lookups and the prefix tests in isTailscaleAddress compare like
 * with like. tunnelAddresses builds the local set from interface entries, and isTunnelPair checks
 * a pair against that set.
 */
#include "session/tailscale_route.h"

#include <arpa/inet.h>  // address text conversion only


#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <vector>

namespace varnex::session {
namespace {

// Compared as text, which holds only for inet_ntop output, where leading zeros are dropped and hex
// digits are lower case.
constexpr std::string_view kTailscaleIPv6Prefix = "fd7a:115c:a1e0:";

bool isTailscaleIPv4(std::string_view text) {
  std::array<int, 4> parts{};
  std::size_t count = 0;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    int value = -1;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc{} || end != part.data() + part.size() || value < 0 || value > 255)
      return false;
    // A fifth part is refused here, before it would be written past the array.
    if (count == parts.size()) return false;
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 4 || parts[0] != 100 || parts[1] < 64 || parts[1] > 127) return false;
  // Tailscale keeps these blocks of its range for its own services.
  if (parts[1] == 100 && (parts[2] == 0 || parts[2] == 100)) return false;
  if (parts[1] == 115 && (parts[2] == 92 || parts[2] == 93)) return false;
  return true;
}

}  // namespace

std::optional<std::string> TailscaleRoute::normalizedAddress(std::string_view text) {
  // The scope suffix is cut first, so "fe80::1%utun3" is parsed as "fe80::1".
  const std::string address(text.substr(0, text.find('%')));
  // The parsers read C strings: an embedded NUL would let a prefix stand for the whole text.
  if (address.empty() || address.find('\0') != std::string::npos) return std::nullopt;
  // 46 bytes hold the longest IPv6 text plus its terminating NUL.
  std::array<char, 46> buffer{};
  in6_addr v6{};
  // IPv6 is tried first. The round trip through inet_ntop gives one spelling per address, so
  // "FD7A:115C:A1E0:0:0::1" becomes "fd7a:115c:a1e0::1".
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (inet_ntop(AF_INET6, &v6, buffer.data(), buffer.size()) == nullptr) return std::nullopt;
    return std::string(buffer.data());
  }
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    if (inet_ntop(AF_INET, &v4, buffer.data(), buffer.size()) == nullptr) return std::nullopt;
    return std::string(buffer.data());
  }
  return std::nullopt;
}

bool TailscaleRoute::isTailscaleAddress(std::string_view normalized) {
  // After normalisation a colon marks IPv6 text, and an IPv4 result never has one.
  if (normalized.find(':') != std::string_view::npos) {
    return normalized.starts_with(kTailscaleIPv6Prefix) && normalized != "fd7a:115c:a1e0::53" &&
           !normalized.starts_with("fd7a:115c:a1e0:b1a:");
  }
  return isTailscaleIPv4(normalized);
}

bool TailscaleRoute::isTunnelPair(const std::optional<std::string>& localAddress,
                                  const std::optional<std::string>& remoteAddress,
                                  const std::set<std::string>& localTunnelAddresses) {
  if (!localAddress || !remoteAddress) return false;
  const auto local = normalizedAddress(*localAddress);
  const auto remote = normalizedAddress(*remoteAddress);
  if (!local || !remote || !localTunnelAddresses.contains(*local) || !isTailscaleAddress(*remote))
    return false;
  // Same family means both texts contain a colon or neither does.
  return (local->find(':') != std::string::npos) == (remote->find(':') != std::string::npos);
}

bool TailscaleRoute::isTunnelInterfaceName(std::string_view name) {
  return name.starts_with("utun") || name.starts_with("tailscale");
}

std::set<std::string> TailscaleRoute::tunnelAddresses(std::span<const InterfaceAddress> interfaces) {
  std::map<std::string, std::set<std::string>> byInterface;
  for (const auto& entry : interfaces) {
    // Down interfaces and interfaces without a tunnel name are skipped before any parsing.
    if (!entry.up || !isTunnelInterfaceName(entry.interfaceName)) continue;
    const auto normalized = normalizedAddress(entry.address);
    if (normalized && isTailscaleAddress(*normalized)) byInterface[entry.interfaceName].insert(*normalized);
  }
  std::set<std::string> result;
  for (const auto& [name, addresses] : byInterface) {
    const bool carriesTailscaleIPv6 = std::ranges::any_of(
        addresses, [](const std::string& address) { return address.starts_with(kTailscaleIPv6Prefix); });
    if (carriesTailscaleIPv6) result.insert(addresses.begin(), addresses.end());
  }
  return result;
}

}  // namespace varnex::session
