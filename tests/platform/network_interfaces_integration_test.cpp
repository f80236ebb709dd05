// Reads real tunnel interfaces: a private network namespace gets tun devices named the way Tailscale
// names them, with Tailscale and look-alike addresses, and platform::interfaceAddresses reads them
// with getifaddrs there. Needs the right to create a network namespace and /dev/net/tun; skipped
// without them.
#include "platform/network_interfaces.h"
#include "session/tailscale_route.h"
#include "support/child_lifetime.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace varnex::session {
namespace {

constexpr int kSkip = 77;

// In a child: a fresh network namespace with the interfaces, then the addresses as read, one a line.
int readInNamespace(int out) {
  if (unshare(CLONE_NEWNET) != 0) return kSkip;
  const std::vector<std::vector<std::string>> setup{
      // Tailscale's Linux interface, up, with its IPv4 and IPv6 address.
      {"ip", "tuntap", "add", "dev", "tailscale0", "mode", "tun"},
      {"ip", "addr", "add", "100.101.102.103/32", "dev", "tailscale0"},
      {"ip", "-6", "addr", "add", "fd7a:115c:a1e0::abcd/128", "dev", "tailscale0", "nodad"},
      {"ip", "link", "set", "tailscale0", "up"},
      // The same tunnel under its other name.
      {"ip", "tuntap", "add", "dev", "utun4", "mode", "tun"},
      {"ip", "addr", "add", "100.70.1.2/32", "dev", "utun4"},
      {"ip", "-6", "addr", "add", "fd7a:115c:a1e0::4/128", "dev", "utun4", "nodad"},
      {"ip", "link", "set", "utun4", "up"},
      // Another VPN in the shared 100.64.0.0/10 block: no Tailscale IPv6 address.
      {"ip", "tuntap", "add", "dev", "utun7", "mode", "tun"},
      {"ip", "addr", "add", "100.80.0.1/32", "dev", "utun7"},
      {"ip", "link", "set", "utun7", "up"},
      // A Tailscale interface that is down.
      {"ip", "tuntap", "add", "dev", "tailscale1", "mode", "tun"},
      {"ip", "addr", "add", "100.90.0.1/32", "dev", "tailscale1"},
      {"ip", "-6", "addr", "add", "fd7a:115c:a1e0::9/128", "dev", "tailscale1", "nodad"},
  };
  for (const auto& command : setup)
    if (testing_support::runCommand(command) != 0) return kSkip;
  std::string text;
  for (const auto& address : TailscaleRoute::tunnelAddresses(platform::interfaceAddresses())) text += address + "\n";
  return write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

TEST(TailscaleRouteOnRealInterfaces, ReadsUpTunnelInterfacesOfBothNameForms) {
  std::array<int, 2> pipeEnds{};
  ASSERT_EQ(pipe(pipeEnds.data()), 0);
  const pid_t parent = ::getpid();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testing_support::endWithTestProcess(parent);
    close(pipeEnds[0]);
    _exit(readInNamespace(pipeEnds[1]));
  }
  close(pipeEnds[1]);
  std::string output;
  std::array<char, 512> buffer{};
  for (ssize_t n; (n = read(pipeEnds[0], buffer.data(), buffer.size())) > 0;)
    output.append(buffer.data(), static_cast<std::size_t>(n));
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no network namespace or tun device here";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::set<std::string> addresses;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) addresses.insert(line);
  EXPECT_EQ(addresses, (std::set<std::string>{"100.101.102.103", "fd7a:115c:a1e0::abcd", "100.70.1.2",
                                              "fd7a:115c:a1e0::4"}));
}

}  // namespace
}  // namespace varnex::session
