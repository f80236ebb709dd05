#pragma once

#include "session/tailscale_route.h"

#include <vector>

namespace varnex::platform {

// The machine's IPv4 and IPv6 interface addresses, with the interface's name and whether it is up;
// empty when the list cannot be read. Any thread; each call reads the list anew.
[[nodiscard]] std::vector<session::TailscaleRoute::InterfaceAddress> interfaceAddresses();

}  // namespace varnex::platform
