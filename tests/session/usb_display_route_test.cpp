// The wired-display route: reading endpoints from candidate lines, recording the viewer's cable
// candidates, classifying pairs, the priority rewrite of the host's own cable candidates, and pointing
// an answer at the loopback bridge.
#include "session/usb_display_route.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnex::session {
namespace {

struct EndpointCase {
  const char* name;
  const char* line;
  // nullopt marks a line that Endpoint::parse must reject.
  std::optional<USBDisplayRoute::Endpoint> endpoint;
  friend void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }
};

// The zone case shows the "%en4" suffix being removed and the address being written in canonical
// form: "FE80:0:0::1" becomes "fe80::1". The rejected cases are tcp, srflx, port 0 or 65536, a
// hostname instead of an address, and a line whose "typ" has no value.
const EndpointCase kEndpoints[] = {
    {"UdpHost", "candidate:1 1 udp 2130706431 172.20.10.2 51000 typ host",
     USBDisplayRoute::Endpoint{"172.20.10.2", 51000}},
    {"TransportInCapitals", "candidate:1 1 UDP 1 172.20.10.2 51000 typ host",
     USBDisplayRoute::Endpoint{"172.20.10.2", 51000}},
    {"ZoneDroppedAndAddressCanonical", "candidate:1 1 udp 1 FE80:0:0::1%en4 62000 typ host",
     USBDisplayRoute::Endpoint{"fe80::1", 62000}},
    {"Tcp", "candidate:1 1 tcp 1 172.20.10.2 51000 typ host tcptype passive", std::nullopt},
    {"ServerReflexive", "candidate:1 1 udp 1 198.51.100.7 51000 typ srflx raddr 0.0.0.0 rport 0",
     std::nullopt},
    {"PortZero", "candidate:1 1 udp 1 172.20.10.2 0 typ host", std::nullopt},
    {"PortTooLarge", "candidate:1 1 udp 1 172.20.10.2 65536 typ host", std::nullopt},
    {"NoAddress", "candidate:1 1 udp 1 host.local 51000 typ host", std::nullopt},
    {"TooFewFields", "candidate:1 1 udp 1 172.20.10.2 51000 typ", std::nullopt},
};

class EndpointParse : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointParse, ReadsOnlyUdpHostCandidatesWithAPort) {
  EXPECT_EQ(USBDisplayRoute::Endpoint::parse(GetParam().line), GetParam().endpoint);
}

INSTANTIATE_TEST_SUITE_P(Table, EndpointParse, ::testing::ValuesIn(kEndpoints), testing_support::NamedCase{});

TEST(USBDisplayRoute, RecordsMarkedViewerCandidatesUpTo128AndClassifiesPairsByThem) {
  USBDisplayRoute route;
  // The last field is the USB-display mark. Candidates with nullopt or false are ignored.
  route.addRemoteCandidate({"candidate:1 1 udp 1 172.20.10.1 50000 typ host", "0", 0, std::nullopt});
  route.addRemoteCandidate({"candidate:1 1 udp 1 172.20.10.1 50001 typ host", "0", 0, false});
  EXPECT_TRUE(route.remoteEndpoints.empty()) << "only candidates marked for the USB display count";
  // Ports 1 through 130 are offered, but only the first 128 are kept. Later endpoints past the cap
  // are dropped, so 129 and 130 never enter remoteEndpoints.
  for (int port = 1; port <= 130; ++port) {
    route.addRemoteCandidate(
        {"candidate:1 1 udp 1 172.20.10.1 " + std::to_string(port) + " typ host", "0", 0, true});
  }
  EXPECT_EQ(route.remoteEndpoints.size(), USBDisplayRoute::kMaxRemoteEndpoints);
  EXPECT_TRUE(route.remoteEndpoints.contains({"172.20.10.1", 128}));
  EXPECT_FALSE(route.remoteEndpoints.contains({"172.20.10.1", 129}));

  const std::set<std::string> local{"172.20.10.2"};
  // allowsCandidate passes only when the local address is in `local` and the remote address and
  // port form a recorded endpoint. A missing local address, a missing port, or a remote address
  // that does not parse each give false.
  EXPECT_TRUE(route.allowsCandidate("172.20.10.2", "172.20.10.1", 7, local));
  EXPECT_FALSE(route.allowsCandidate("172.20.10.3", "172.20.10.1", 7, local))
      << "local address not on the cable";
  EXPECT_FALSE(route.allowsCandidate("172.20.10.2", "172.20.10.1", 129, local)) << "endpoint never recorded";
  EXPECT_FALSE(route.allowsCandidate(std::nullopt, "172.20.10.1", 7, local));
  EXPECT_FALSE(route.allowsCandidate("172.20.10.2", "not-an-address", 7, local));
  EXPECT_FALSE(route.allowsCandidate("172.20.10.2", "172.20.10.1", std::nullopt, local));
}

struct PriorityCase {
  const char* name;
  const char* line;
  // When rewritten is set, the result must also carry the USB-display mark set to true.
  const char* rewritten;  // nullptr: unchanged
  friend void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }
};

// 2130706431 equals 126 * 2^24 + 65535 * 2^8 + 255. The component-2 value is one less, 2130706430.
// Only udp host candidates on a listed cable address with component 1 or 2 are rewritten.
// Component 0, other addresses and srflx pass through unchanged.
const PriorityCase kPriorities[] = {
    {"ComponentOne", "candidate:7 1 udp 2122260223 172.20.10.2 51000 typ host generation 0",
     "candidate:7 1 udp 2130706431 172.20.10.2 51000 typ host generation 0"},
    {"ComponentTwo", "candidate:7 2 udp 2122260222 172.20.10.2 51001 typ host",
     "candidate:7 2 udp 2130706430 172.20.10.2 51001 typ host"},
    {"OffTheCable", "candidate:7 1 udp 2122260223 192.0.2.2 51000 typ host", nullptr},
    {"ComponentZero", "candidate:7 0 udp 2122260223 172.20.10.2 51000 typ host", nullptr},
    {"NotHost", "candidate:7 1 udp 1 172.20.10.2 51000 typ srflx raddr 0.0.0.0 rport 0", nullptr},
};

class CablePriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(CablePriority, PutsTheHostsCableCandidatesFirstAndLeavesTheRest) {
  const SignalCandidate candidate{GetParam().line, "0", 0, std::nullopt};
  // The first argument is the set of the host's cable addresses. A candidate on any other address
  // comes back as it was given.
  const auto result = USBDisplayRoute::filterCandidates({"172.20.10.2"}, candidate);
  if (GetParam().rewritten == nullptr) {
    EXPECT_EQ(result, candidate);
  } else {
    EXPECT_EQ(result, (SignalCandidate{GetParam().rewritten, "0", 0, true}));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CablePriority, ::testing::ValuesIn(kPriorities),
                         testing_support::NamedCase{});

TEST(LoopbackDescription, KeepsOnlyLoopbackHostCandidatesAimedAtTheBridgeAndItsLineEnds) {
  // Each kept line keeps its trailing tokens and the CRLF ending. Non-loopback, component 2, tcp,
  // port-0 and srflx candidates are dropped, while non-candidate lines such as a=mid:0 stay.
  const std::string crlf =
      "v=0\r\na=candidate:1 1 UDP 2130706431 127.0.0.1 61000 typ host generation 0 ufrag x\r\n"
      "a=candidate:2 1 udp 2130706431 192.0.2.2 61001 typ host\r\n"
      "a=candidate:3 2 udp 2130706430 127.0.0.1 61002 typ host\r\n"
      "a=candidate:4 1 tcp 2130706431 127.0.0.1 61003 typ host\r\n"
      "a=candidate:5 1 udp 2130706431 127.0.0.1 0 typ host\r\n"
      "a=candidate:6 1 udp 1 127.0.0.1 61004 typ srflx\r\na=mid:0\r\n";
  const auto bridged = loopbackDescription(crlf, 50123);
  ASSERT_TRUE(bridged);
  EXPECT_EQ(
      *bridged,
      "v=0\r\na=candidate:1 1 UDP 2130706431 127.0.0.1 50123 typ host generation 0 ufrag x\r\na=mid:0\r\n");

  const auto lf = loopbackDescription("v=0\na=candidate:1 1 udp 1 127.0.0.1 61000 typ host\n", 9);
  ASSERT_TRUE(lf);
  EXPECT_EQ(*lf, "v=0\na=candidate:1 1 udp 1 127.0.0.1 9 typ host\n");

  // With no loopback host candidate left, the description cannot point at the bridge, so
  // loopbackDescription fails with networkSetupTimedOut.
  const auto none = loopbackDescription("v=0\r\na=candidate:2 1 udp 1 192.0.2.2 61001 typ host\r\n", 9);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ProtocolFailure::networkSetupTimedOut);
}

}  // namespace
}  // namespace varnex::session
