#pragma once

#include "support/run_command.h"

#include <sched.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

// Where a headless Chromium and the host meet: Chromium gathers no candidate on loopback alone, nor on an
// interface without the default route, so the process moves into a network namespace of its own with a
// veth pair ("vx-host" at kBrowserHostAddress, "vx-viewer" at 10.77.0.2) and a default route over it.
namespace varnex::testing_support {

inline constexpr char kBrowserHostAddress[] = "10.77.0.1";

inline int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Moves the process into its network namespace, once and before any thread exists (a namespace is per
// thread; threads made later inherit it). Returns why not, or nothing.
inline std::optional<std::string> enterBrowserNetwork() {
  static const std::optional<std::string> outcome = []() -> std::optional<std::string> {
    if (threadCount() != 1) return "threads already run";
    if (unshare(CLONE_NEWNET) != 0) return "no right to make a network namespace";
    const std::vector<std::vector<std::string>> setup{
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "vx-host", "type", "veth", "peer", "name", "vx-viewer"},
        {"ip", "addr", "add", std::string(kBrowserHostAddress) + "/24", "dev", "vx-host"},
        {"ip", "addr", "add", "10.77.0.2/24", "dev", "vx-viewer"},
        {"ip", "link", "set", "vx-host", "up"},
        {"ip", "link", "set", "vx-viewer", "up"},
        // Chromium gathers only on the interface of the default route.
        {"ip", "route", "add", "default", "via", "10.77.0.2", "dev", "vx-host"},
    };
    for (const auto& command : setup) {
      if (runCommand(command) != 0)
        return "could not set up the veth pair (" + command[1] + " " + command[2] + ")";
    }
    return std::nullopt;
  }();
  return outcome;
}

}  // namespace varnex::testing_support
