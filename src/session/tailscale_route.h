#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

// Recognises the machine's Tailscale tunnel addresses and tunnel candidate pairs. Tailscale is an outside
// mesh VPN; the host only looks at its addresses. Pure functions, no state; the interface list comes
// from platform::interfaceAddresses().
namespace varnex::session {

struct TailscaleRoute final {
  TailscaleRoute() = delete;

  // One address of one interface as the system lists it; `address` is the numeric text.
  struct InterfaceAddress {
    std::string interfaceName;
    bool up = false;
    std::string address;
  };

  // The canonical numeric text of an IPv4 or IPv6 address, with any "%" scope suffix cut off; nullopt
  // when the text is no address.
  [[nodiscard]] static std::optional<std::string> normalizedAddress(std::string_view text);

  // On a normalised address: inside Tailscale's IPv6 prefix or its share of 100.64.0.0/10, without the
  // service addresses Tailscale reserves (its DNS resolver and the blocks it keeps for itself).
  [[nodiscard]] static bool isTailscaleAddress(std::string_view normalized);

  // True when the local address is one of our tunnel addresses, the remote one is a Tailscale address
  // and both are of the same family.
  [[nodiscard]] static bool isTunnelPair(const std::optional<std::string>& localAddress,
                                         const std::optional<std::string>& remoteAddress,
                                         const std::set<std::string>& localTunnelAddresses);

  // True for the names a Tailscale tunnel interface carries: "tailscale0" (the Linux default, any
  // "tailscale" prefix when renamed) and "utun<n>" (the name the same tunnel has on other systems).
  [[nodiscard]] static bool isTunnelInterfaceName(std::string_view name);

  // The tunnel addresses among the given interface addresses: Tailscale addresses of up tunnel
  // interfaces, counting only interfaces that carry a Tailscale IPv6 address (another VPN that also
  // uses the shared 100.64.0.0/10 block has none).
  [[nodiscard]] static std::set<std::string> tunnelAddresses(std::span<const InterfaceAddress> interfaces);
};

}  // namespace varnex::session
