/*
 * Checks the SDP text helpers. One splits an offer into media sections, each with its mid, extmap
 * entries and candidate count. The other parses a single ICE candidate line. A table of named
 * cases drives the candidate parser through accepted and rejected inputs, and a separate test
 * checks the fields it keeps.
 */
#include "rtc/sdp_text.h"
#include "support/gstreamer_sanitizer.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::rtc {
namespace {

TEST(SdpMediaSections, ReadsMidsHeaderExtensionsAndCandidatesPerSection) {
  // The session-level a=mid comes before the first m= line and must not end up on any section; the
  // second extmap carries a /sendonly direction after its id.
  const std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\na=mid:session-level-is-ignored\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:1 "
      "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
      "a=extmap:3/sendonly urn:ietf:params:rtp-hdrext:sdes:mid\r\na=mid:video0\r\n"
      "a=candidate:1 1 UDP 2015364095 127.0.0.1 40000 typ host\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";
  const auto sections = sdpMediaSections(sdp);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].media, "video");
  EXPECT_EQ(sections[0].mid, "video0");
  ASSERT_EQ(sections[0].extmaps.size(), 2u);
  EXPECT_EQ(sections[0].extmaps[0].id, 1);
  EXPECT_EQ(sections[0].extmaps[0].uri, "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay");
  // The /sendonly suffix does not stop the id from being read as 3.
  EXPECT_EQ(sections[0].extmaps[1].id, 3);
  EXPECT_EQ(sections[0].candidateLines, 1);
  EXPECT_EQ(sections[1].media, "application");
  EXPECT_EQ(sections[1].mid, "application1");
  EXPECT_EQ(sections[1].candidateLines, 0);
  // Text without any m= line yields no sections.
  EXPECT_TRUE(sdpMediaSections("v=0\n").empty());
}

struct LineCase {
  const char* name;
  std::string line;
  bool accepted;
  // Prints only the case name, so a failing parameter is reported by name instead of as raw bytes.
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

// Accepted lines show that the a= prefix is optional, that transport letter case does not matter,
// and that IPv6 and .local addresses pass. Each rejected line breaks one field: a missing prefix
// or type, an unknown type or transport, component 0, a port past 65535, a priority past
// 4294967295, a slash in the address, an embedded line break, or an extension name with no value.
const LineCase kLines[] = {
    {"Host", "candidate:1 1 UDP 2015364095 127.0.0.1 40000 typ host", true},
    {"WithPrefix", "a=candidate:1 1 udp 2015364095 127.0.0.1 40000 typ host", true},
    {"RelayWithRelated", "candidate:abc+/ 1 udp 41885439 203.0.113.5 3478 typ relay raddr 0.0.0.0 rport 0",
     true},
    {"Ipv6Tcp", "candidate:2 1 TCP 1518280447 2001:db8::1 9 typ host tcptype active", true},
    {"MdnsName", "candidate:3 1 udp 2122260223 6a1b2c3d-0000-4000-8000-000000000000.local 5000 typ host",
     true},
    {"NoPrefix", "1 1 UDP 2015364095 127.0.0.1 40000 typ host", false},
    {"Empty", "", false},
    {"Truncated", "candidate:1 1 UDP 2015364095 127.0.0.1 40000 typ", false},
    {"UnknownType", "candidate:1 1 UDP 2015364095 127.0.0.1 40000 typ magic", false},
    {"UnknownTransport", "candidate:1 1 SCTP 2015364095 127.0.0.1 40000 typ host", false},
    {"ComponentZero", "candidate:1 0 UDP 2015364095 127.0.0.1 40000 typ host", false},
    {"PortTooLarge", "candidate:1 1 UDP 2015364095 127.0.0.1 65536 typ host", false},
    {"PriorityTooLarge", "candidate:1 1 UDP 4294967296 127.0.0.1 40000 typ host", false},
    {"AddressWithSlash", "candidate:1 1 UDP 2015364095 127.0.0.1/8 40000 typ host", false},
    {"NewLineInside", "candidate:1 1 UDP 2015364095 127.0.0.1 40000 typ host\r\na=x", false},
    {"DanglingExtension", "candidate:1 1 UDP 2015364095 127.0.0.1 40000 typ host generation", false},
};

class CandidateLines : public testing::TestWithParam<LineCase> {};

TEST_P(CandidateLines, AreCheckedFieldByField) {
  const auto parsed = parseCandidateLine(GetParam().line);
  EXPECT_EQ(parsed.has_value(), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Table, CandidateLines, testing::ValuesIn(kLines), testing_support::NamedCase{});

TEST(CandidateLine, KeepsTheFieldsTheChecksUse) {
  const auto parsed =
      parseCandidateLine("candidate:7 1 UDP 2015364095 127.0.0.1 40000 typ srflx raddr 10.0.0.1 rport 1");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->foundation, "7");
  EXPECT_EQ(parsed->component, 1);
  // The transport is kept in lower case even though the line gives UDP.
  EXPECT_EQ(parsed->transport, "udp");
  EXPECT_EQ(parsed->priority, 2015364095u);
  EXPECT_EQ(parsed->address, "127.0.0.1");
  EXPECT_EQ(parsed->port, 40000);
  EXPECT_EQ(parsed->type, "srflx");
}

}  // namespace
}  // namespace varnex::rtc
