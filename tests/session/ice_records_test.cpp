/*
 * Tests the ICE record types: encoding and strict decoding of IceServer, SignalCandidate and
 * AdaptiveDesktopSize, the size and form limits in isValid, the sanitizing that builds server
 * lists with a default STUN server as fallback, and the text helpers that split candidate lines,
 * classify them as relay or as host on given addresses, strip relay lines from a session
 * description and read an address family.
 */
#include "session/ice_records.h"
#include "session/adaptive_desktop_size.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnex::session {
namespace {

using testing_support::NamedCase;

TEST(IceRecords, AbsentOptionalsHaveNoKey) {
  // Absent optional fields write no key; keys come out sorted, line before sdp, and line is
  // written even when it is 0.
  EXPECT_EQ(encodeJson(IceServer{{"stun:example.org:3478"}, {}, {}}.toJson()),
            R"({"urls":["stun:example.org:3478"]})");
  EXPECT_EQ(encodeJson(SignalCandidate{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", {}, 0, {}}.toJson()),
            R"({"line":0,"sdp":"candidate:1 1 udp 1 10.0.0.1 5000 typ host"})");
}

TEST(IceRecords, DecodeRoundTripAndStructureFailures) {
  // A candidate with every field set survives encoding and decoding unchanged, as does a server
  // with two URLs and credentials.
  const SignalCandidate candidate{"candidate:x", "0", 3, true};
  EXPECT_EQ(SignalCandidate::fromJson(candidate.toJson()), candidate);
  const IceServer server{{"turn:a", "stun:b"}, "user", "secret"};
  EXPECT_EQ(IceServer::fromJson(server.toJson()), server);
  // line must be present and a whole number within a 32-bit signed int, so 1.5 and 2,147,483,648
  // (2^31) fail; a numeric sdp and a string usbDisplay fail too.
  for (const char* bad : {R"({"sdp":"c"})", R"({"sdp":"c","line":1.5})", R"({"sdp":"c","line":2147483648})",
                          R"({"sdp":1,"line":0})", R"({"sdp":"c","line":0,"usbDisplay":"yes"})"})
    EXPECT_EQ(SignalCandidate::fromJson(*parseJson(bad)), std::nullopt) << bad;
  // urls must be an array holding only strings, and a numeric username fails.
  for (const char* bad : {R"({"urls":"stun:a"})", R"({"urls":["stun:a",1]})", R"({"urls":[],"username":5})"})
    EXPECT_EQ(IceServer::fromJson(*parseJson(bad)), std::nullopt) << bad;
}

TEST(AdaptiveDesktopSize, ValidityBoundaries) {
  EXPECT_TRUE((AdaptiveDesktopSize{320, 320}.isValid()));
  EXPECT_TRUE((AdaptiveDesktopSize{1920, 1041}.isValid()));   // 1,998,720 points
  EXPECT_FALSE((AdaptiveDesktopSize{1920, 1042}.isValid()));  // 2,000,640 points
  EXPECT_FALSE((AdaptiveDesktopSize{319, 800}.isValid()));
  EXPECT_FALSE((AdaptiveDesktopSize{800, 1921}.isValid()));
  EXPECT_EQ(encodeJson(AdaptiveDesktopSize{800, 600}.toJson()), R"({"height":600,"width":800})");
}

// Distinct STUN URLs s0, s1 and so on, for the rows that test the URL count.
std::vector<std::string> stunUrls(std::size_t count) {
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < count; ++i) urls.push_back("stun:s" + std::to_string(i) + ".example:3478");
  return urls;
}

struct ServerCase {
  const char* name;
  IceServer server;
  bool valid;
  friend void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }
};

// A server needs 1 to 8 URLs, each with a lower-case stun:, turn: or turns: scheme, no space or
// line feed, and at most 512 bytes (5 for "stun:" plus 507); one bad URL fails the whole server,
// and username and credential fail at 257 bytes.
const ServerCase kServers[] = {
    {"OneStunUrl", {{"stun:a.example:3478"}, {}, {}}, true},
    {"TurnsWithCredentials", {{"turns:a.example:443?transport=tcp"}, "user", "secret"}, true},
    {"EightUrls", {stunUrls(8), {}, {}}, true},
    {"NineUrls", {stunUrls(9), {}, {}}, false},
    {"NoUrl", {{}, {}, {}}, false},
    {"UpperCaseScheme", {{"STUN:a.example:3478"}, {}, {}}, false},
    {"OtherScheme", {{"https://a.example"}, {}, {}}, false},
    {"SpaceInUrl", {{"stun:a.example:3478 "}, {}, {}}, false},
    {"LineFeedInUrl", {{"stun:a.example\n:3478"}, {}, {}}, false},
    {"OneBadUrlAmongGood", {{"stun:a.example", "turn:b example"}, {}, {}}, false},
    {"Url512Bytes", {{"stun:" + std::string(507, 'a')}, {}, {}}, true},
    {"Url513Bytes", {{"stun:" + std::string(508, 'a')}, {}, {}}, false},
    {"UserName256Bytes", {{"turn:a"}, std::string(256, 'u'), {}}, true},
    {"UserName257Bytes", {{"turn:a"}, std::string(257, 'u'), {}}, false},
    {"Credential257Bytes", {{"turn:a"}, "u", std::string(257, 'c')}, false},
};

class IceServerValidity : public testing::TestWithParam<ServerCase> {};
TEST_P(IceServerValidity, FollowsTheLimits) { EXPECT_EQ(GetParam().server.isValid(), GetParam().valid); }
INSTANTIATE_TEST_SUITE_P(Table, IceServerValidity, testing::ValuesIn(kServers), NamedCase{});

IceServer stun(std::string url) { return IceServer{{std::move(url)}, {}, {}}; }
// kTurn has only relay URLs plus credentials, so it offers no STUN URL.
const IceServer kTurn{{"turn:relay.example:3478", "turns:relay.example:443"}, "user", "secret"};

TEST(IceServerSanitizedList, KeepsStunUrlsOnlyEachAsItsOwnServer) {
  // sanitizedList keeps STUN URLs only; kTurn and an empty input leave nothing, so the default
  // server fills in.
  EXPECT_EQ(IceServer::sanitizedList({kTurn}), std::vector{IceServer::defaultServer()});
  EXPECT_EQ(IceServer::sanitizedList({}), std::vector{IceServer::defaultServer()});

  std::vector<IceServer> ten;
  for (const auto& url : stunUrls(10)) ten.push_back(stun(url));
  // Ten distinct one-URL servers are cut to the first eight, in order.
  const auto firstEight = IceServer::sanitizedList(ten);
  EXPECT_EQ(firstEight, std::vector<IceServer>(ten.begin(), ten.begin() + 8));

  // Repeats go before the limit of 8 applies; TURN URLs and credentials of a mixed server are dropped.
  const IceServer mixed{{"stun:a.example", "turn:a.example", "stun:a.example"}, "user", "secret"};
  // Result: a.example once from the mixed server, then b.example, with the last a.example dropped
  // as a repeat.
  EXPECT_EQ(IceServer::sanitizedList({mixed, stun("stun:b.example"), stun("stun:a.example")}),
            (std::vector{stun("stun:a.example"), stun("stun:b.example")}));
  // An invalid server contributes nothing, even its valid-looking STUN URL.
  EXPECT_EQ(IceServer::sanitizedList({IceServer{{"stun:c.example", "STUN:d"}, {}, {}}}),
            std::vector{IceServer::defaultServer()});
}

TEST(IceServerSanitized, DirectOnlyNeverPassesARelayServer) {
  // With directOnly the TURN server is dropped and only the STUN server passes.
  EXPECT_EQ(IceServer::sanitized({kTurn, stun("stun:a.example")}, /*directOnly=*/true),
            std::vector{stun("stun:a.example")});
}

TEST(IceServerSanitized, OtherwiseKeepsValidServersAndAddsStunWhenMissing) {
  const IceServer invalid{{"ftp://x"}, {}, {}};
  // The invalid server is dropped, kTurn is kept whole with its credentials, and the default is
  // appended because no kept server has a STUN URL.
  EXPECT_EQ(IceServer::sanitized({invalid, kTurn}, /*directOnly=*/false),
            (std::vector{kTurn, IceServer::defaultServer()}));
  const IceServer withStun{{"turn:r.example", "stun:r.example"}, "u", "c"};
  // A STUN URL anywhere in a kept server is enough to skip the default, and repeated servers are
  // kept, unlike in sanitizedList.
  EXPECT_EQ(IceServer::sanitized({withStun, withStun}, false), (std::vector{withStun, withStun}));
}

TEST(IceServerDefault, TheStunHostIsASetting) {
  // The default is kDefaultStunHost on port 3478; a host name passed to sanitizedList or sanitized
  // replaces it in the fallback.
  EXPECT_EQ(IceServer::defaultServer(), stun("stun:" + std::string(kDefaultStunHost) + ":3478"));
  EXPECT_EQ(IceServer::sanitizedList({kTurn}, "stun.internal.example"),
            std::vector{stun("stun:stun.internal.example:3478")});
  EXPECT_EQ(IceServer::sanitized({kTurn}, false, "stun.internal.example").back(),
            stun("stun:stun.internal.example:3478"));
  // A configured name that cannot make a usable URL does not leave the list without a server.
  EXPECT_EQ(IceServer::defaultServer("bad host"), IceServer::defaultServer());
  // An empty name also falls back to the built-in host.
  EXPECT_EQ(IceServer::defaultServer(""), IceServer::defaultServer());
}

struct CandidateCase {
  const char* name;
  SignalCandidate candidate;
  bool valid;
  friend void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kHostLine = "candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host";
const CandidateCase kCandidates[] = {
    {"Plain", {kHostLine, "0", 0, {}}, true},
    {"Line16", {kHostLine, {}, 16, {}}, true},
    {"Line17", {kHostLine, {}, 17, {}}, false},
    {"LineMinus1", {kHostLine, {}, -1, {}}, false},
    {"Mid64Bytes", {kHostLine, std::string(64, 'm'), 0, {}}, true},
    {"Mid65Bytes", {kHostLine, std::string(65, 'm'), 0, {}}, false},
    {"TabInside", {"candidate:1\t1 udp 1 10.0.0.1 5000 typ host", {}, 0, {}}, true},
    {"CarriageReturn", {kHostLine + "\r", {}, 0, {}}, false},
    {"LineFeed", {"candidate:1 1\nudp", {}, 0, {}}, false},
    {"LeadingA", {"a=" + kHostLine, {}, 0, {}}, false},
    {"UpperCasePrefix", {"Candidate:1 1 udp 1 10.0.0.1 5000 typ host", {}, 0, {}}, false},
    {"Sdp2048Bytes", {"candidate:" + std::string(2038, 'x'), {}, 0, {}}, true},
    {"Sdp2049Bytes", {"candidate:" + std::string(2039, 'x'), {}, 0, {}}, false},
};

class SignalCandidateValidity : public testing::TestWithParam<CandidateCase> {};
TEST_P(SignalCandidateValidity, FollowsTheLimits) {
  EXPECT_EQ(GetParam().candidate.isValid(), GetParam().valid);
}
INSTANTIATE_TEST_SUITE_P(Table, SignalCandidateValidity, testing::ValuesIn(kCandidates), NamedCase{});

TEST(SignalCandidateLine, SplitsAtAnyUnicodeWhiteSpace) {
  // No-break space, em space and ideographic space split like ASCII space and tab; runs and
  // leading or trailing space yield no empty pieces.
  EXPECT_EQ(SignalCandidate::splitLine("  a\tb \u00A0 c\u2003d\u3000"),
            (std::vector<std::string_view>{"a", "b", "c", "d"}));
  // Non-space bytes of multi-byte characters never split a piece.
  EXPECT_EQ(SignalCandidate::splitLine("\u00E9t\u00E9 x"),
            (std::vector<std::string_view>{"\u00E9t\u00E9", "x"}));
  // Empty input gives no pieces.
  EXPECT_TRUE(SignalCandidate::splitLine("").empty());
}

struct ClassifyCase {
  const char* name;
  std::string line;
  bool relay;
  bool hostOnTunnel;  // host candidate on 100.64.0.7 or fd7a:115c:a1e0::7
  friend void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }
};

const ClassifyCase kClassify[] = {
    {"Relay", "candidate:3 1 udp 41885439 203.0.113.9 3478 typ relay raddr 0.0.0.0 rport 0", true, false},
    {"RelayWithTabs", "candidate:3\t1\tudp\t4\t203.0.113.9\t3478\ttyp\trelay", true, false},
    {"RelayWithRunsOfSpaces", "candidate:3  1 udp 4 203.0.113.9   3478 typ  relay", true, false},
    {"TypInAnotherPlace", "candidate:3 1 udp 4 203.0.113.9 typ relay 3478", false, false},
    {"SevenPieces", "candidate:3 1 udp 4 203.0.113.9 3478 typ", false, false},
    {"ServerReflexive", "candidate:2 1 udp 1686052607 198.51.100.4 50000 typ srflx", false, false},
    {"HostOnTunnel", "candidate:1 1 udp 2122260223 100.64.0.7 41641 typ host", false, true},
    {"HostOnTunnelIPv6Expanded", "candidate:1 1 udp 2122260223 fd7a:115c:a1e0:0:0:0:0:7 41641 typ host",
     false, true},
    {"HostOnTunnelWithZone", "candidate:1 1 udp 2122260223 fd7a:115c:a1e0::7%tailscale0 1 typ host", false,
     true},
    {"HostOnOtherAddress", "candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host", false, false},
    {"HostWithHostName", "candidate:1 1 udp 2122260223 abc.local 50000 typ host", false, false},
    {"SrflxOnTunnelAddress", "candidate:2 1 udp 1686052607 100.64.0.7 50000 typ srflx", false, false},
};

class CandidateClassification : public testing::TestWithParam<ClassifyCase> {};
TEST_P(CandidateClassification, ReadsPiecesFourSixAndSeven) {
  // Addresses are matched as values, not text: the expanded IPv6 form and a form with a %zone
  // suffix both match the compressed entry in the set.
  const std::set<std::string> tunnel{"100.64.0.7", "fd7a:115c:a1e0::7"};
  // Pieces count from 0 after splitting: relay needs typ at 6 and relay at 7, so typ moved to 5 or
  // a missing piece 7 is not relay, while runs of spaces or tabs do not shift pieces.
  EXPECT_EQ((SignalCandidate{GetParam().line, {}, 0, {}}.isRelay()), GetParam().relay);
  // A host candidate needs host at piece 7 and piece 4 in the set; a host name, or an srflx
  // candidate on a listed address, gives false.
  EXPECT_EQ(SignalCandidate::isHostCandidate(GetParam().line, tunnel), GetParam().hostOnTunnel);
}
INSTANTIATE_TEST_SUITE_P(Table, CandidateClassification, testing::ValuesIn(kClassify), NamedCase{});

TEST(StrippingRelayCandidates, DropsRelayLinesAndEndOfCandidatesOnly) {
  const std::string crlf =
      "v=0\r\n"
      "a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host\r\n"
      "a=candidate:3 1 udp 41885439 203.0.113.9 3478 typ relay raddr 0.0.0.0 rport 0\r\n"
      "a=candidate:2 1 udp 1686052607 198.51.100.4 50000 typ srflx\r\n"
      "a=end-of-candidates\r\n"
      "a=x-note typ relay here in a non-candidate line\r\n";
  // Relay candidate lines and a=end-of-candidates go; other lines stay in order with their CRLF,
  // even a non-candidate line that contains typ relay.
  EXPECT_EQ(SignalCandidate::strippingRelayCandidates(crlf),
            "v=0\r\n"
            "a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host\r\n"
            "a=candidate:2 1 udp 1686052607 198.51.100.4 50000 typ srflx\r\n"
            "a=x-note typ relay here in a non-candidate line\r\n");
}

TEST(StrippingRelayCandidates, SplitsMixedLineEndsAtCrLfOnly) {
  // With a CRLF anywhere, a lone LF is part of a line: the relay line glued to the next one by "\n" has
  // "typ relay" in place and goes with the line after it.
  const std::string mixed =
      "v=0\r\n"
      "a=candidate:3 1 udp 4 203.0.113.9 3478 typ relay\na=keep\r\n"
      "a=candidate:1 1 udp 2 192.168.1.5 5 typ host\n";
  // Only v=0 and the final LF-ended host line remain; a=keep leaves with the relay line it is
  // glued to.
  EXPECT_EQ(SignalCandidate::strippingRelayCandidates(mixed),
            "v=0\r\n"
            "a=candidate:1 1 udp 2 192.168.1.5 5 typ host\n");
  // With no CRLF at all, lines split at LF and end-of-candidates is still dropped.
  EXPECT_EQ(SignalCandidate::strippingRelayCandidates("a=end-of-candidates\nv=0\n"), "v=0\n");
}

struct FamilyCase {
  const char* name;
  std::optional<std::string> address;
  std::optional<IpAddressFamily> family;
  friend void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }
};

// A zone suffix is accepted only after an IPv6 address; the whole text must parse, so a NUL
// followed by more characters gives nullopt, as do a host name and the empty string.
const FamilyCase kFamilies[] = {
    {"Absent", std::nullopt, std::nullopt},
    {"IPv4", "192.168.1.5", IpAddressFamily::ipv4},
    {"IPv6", "2001:db8::1", IpAddressFamily::ipv6},
    {"LinkLocalWithZone", "fe80::1%en0", IpAddressFamily::ipv6},
    {"IPv4WithZone", "192.168.1.5%en0", std::nullopt},
    {"HostName", "host.local", std::nullopt},
    {"IPv4WithTrailingNul", std::string("10.0.0.1\0x", 10), std::nullopt},
    {"Empty", "", std::nullopt},
};

class CandidateAddressFamily : public testing::TestWithParam<FamilyCase> {};
TEST_P(CandidateAddressFamily, ParsesTheWholeText) {
  EXPECT_EQ(SignalCandidate::addressFamily(GetParam().address), GetParam().family);
}
INSTANTIATE_TEST_SUITE_P(Table, CandidateAddressFamily, testing::ValuesIn(kFamilies), NamedCase{});

}  // namespace
}  // namespace varnex::session
