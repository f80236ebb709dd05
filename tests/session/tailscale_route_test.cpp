/*
 * Tests TailscaleRoute's address helpers. normalizedAddress turns address text into a canonical
 * form without its zone suffix. isTailscaleAddress decides membership in the Tailscale IPv4 and
 * IPv6 blocks, excluding reserved service addresses. tunnelAddresses collects qualifying addresses
 * from up tunnel interfaces, and isTunnelPair needs a local address from such a set plus a
 * same-family Tailscale peer. Each table runs as a parameterised suite with one case per named
 * row.
 */
#include "session/tailscale_route.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnex::session {
namespace {

using testing_support::NamedCase;

struct NormalizeCase {
  const char* name;
  std::string text;
  std::optional<std::string> normalized;
  friend void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }
};

// Normalisation drops a "%zone" suffix, compresses runs of zero groups and lower-cases IPv6, and
// keeps the IPv4-mapped form. Refused inputs are a bare word, a zone alone, empty text, an IPv4
// part with a leading zero, and text with an embedded NUL. The explicit 15-byte length keeps the
// bytes after that NUL in the string.
const NormalizeCase kNormalize[] = {
    {"LinkLocalWithZone", "fe80::1%utun3", "fe80::1"},
    {"IPv4WithZone", "100.64.0.1%en0", "100.64.0.1"},
    {"ExpandedIPv6", "fd7a:115c:a1e0:0:0:0:0:53", "fd7a:115c:a1e0::53"},
    {"UpperCaseIPv6", "FD7A:115C:A1E0::1", "fd7a:115c:a1e0::1"},
    {"MappedIPv4", "::ffff:100.64.0.1", "::ffff:100.64.0.1"},
    {"Word", "tailscale", std::nullopt},
    {"OnlyZone", "%en0", std::nullopt},
    {"Empty", "", std::nullopt},
    {"LeadingZeroIPv4", "100.064.0.1", std::nullopt},
    {"EmbeddedNul", std::string("100.64.0.1\0junk", 15), std::nullopt},
};

class NormalizedAddress : public testing::TestWithParam<NormalizeCase> {};
TEST_P(NormalizedAddress, PrintsTheCanonicalForm) {
  EXPECT_EQ(TailscaleRoute::normalizedAddress(GetParam().text), GetParam().normalized);
}
INSTANTIATE_TEST_SUITE_P(Table, NormalizedAddress, testing::ValuesIn(kNormalize), NamedCase{});

struct AddressCase {
  const char* name;
  const char* address;
  bool tailscale;
  friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
};

const AddressCase kAddresses[] = {
    {"BlockStart", "100.64.0.1", true},
    {"BlockEnd", "100.127.255.254", true},
    {"AboveBlock", "100.128.0.1", false},
    {"BelowBlock", "100.63.0.1", false},
    {"ServiceResolver", "100.100.100.100", false},
    {"Reserved100_100_0", "100.100.0.9", false},
    {"NextToReserved", "100.100.1.9", true},
    {"Reserved115_92", "100.115.92.5", false},
    {"Reserved115_93", "100.115.93.5", false},
    {"NextTo115_92", "100.115.94.5", true},
    {"PrivateIPv4", "192.168.1.5", false},
    {"TailscaleIPv6", "fd7a:115c:a1e0::1234", true},
    {"TailscaleIPv6Resolver", "fd7a:115c:a1e0::53", false},
    {"TailscaleIPv6ServiceBlock", "fd7a:115c:a1e0:b1a:0:1::1", false},
    {"OtherUniqueLocal", "fd7a:115c:a1e1::1", false},
    {"FiveParts", "100.64.0.1.5", false},
};

class TailscaleAddress : public testing::TestWithParam<AddressCase> {};
TEST_P(TailscaleAddress, KnowsTheBlocks) {
  EXPECT_EQ(TailscaleRoute::isTailscaleAddress(GetParam().address), GetParam().tailscale);
}
INSTANTIATE_TEST_SUITE_P(Table, TailscaleAddress, testing::ValuesIn(kAddresses), NamedCase{});

// An address counts only if its interface is up and has a tunnel name. tailscale0 and utun4 pass,
// eth0 is refused by name and tailscale1 because it is down. utun5 carries only an IPv4 address in
// the shared block and no Tailscale IPv6, so it contributes nothing. Results are normalized, so
// "fd7a:115c:a1e0:0:0:0:0:4%utun4" comes back as "fd7a:115c:a1e0::4", and the link-local address
// is dropped.
TEST(TailscaleTunnelAddresses, CountOnlyUpTunnelInterfacesThatCarryTheTailscalePrefix) {
  const std::vector<TailscaleRoute::InterfaceAddress> interfaces{
      {"tailscale0", true, "100.101.102.103"},
      {"tailscale0", true, "fd7a:115c:a1e0::abcd"},
      {"tailscale0", true, "fe80::1%tailscale0"},  // link-local: not a Tailscale address
      {"utun4", true, "100.70.1.2"},
      {"utun4", true, "fd7a:115c:a1e0:0:0:0:0:4%utun4"},
      {"utun5", true, "100.80.0.1"},        // another VPN in the shared block: no Tailscale IPv6
      {"tailscale1", false, "100.90.0.1"},  // down
      {"tailscale1", false, "fd7a:115c:a1e0::9"},
      {"eth0", true, "100.64.5.5"},  // not a tunnel name
      {"eth0", true, "fd7a:115c:a1e0::5"},
  };
  EXPECT_EQ(
      TailscaleRoute::tunnelAddresses(interfaces),
      (std::set<std::string>{"100.101.102.103", "fd7a:115c:a1e0::abcd", "100.70.1.2", "fd7a:115c:a1e0::4"}));
  // An empty interface list gives an empty set.
  EXPECT_TRUE(TailscaleRoute::tunnelAddresses({}).empty());
}

struct PairCase {
  const char* name;
  std::optional<std::string> local;
  std::optional<std::string> remote;
  bool tunnel;
  friend void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }
};

// Both sides are normalized before the lookup, so the zoned local and the ":0::9" remote still
// match. Both addresses must be in the same family, and the local one must be in the given set.
// The remote must pass isTailscaleAddress, which the ::53 resolver does not. A missing side fails
// in these rows.
const PairCase kPairs[] = {
    {"IPv4Pair", "100.101.102.103", "100.70.0.9", true},
    {"IPv6PairWithZone", "fd7a:115c:a1e0::abcd%tailscale0", "fd7a:115c:a1e0:0::9", true},
    {"MixedFamilies", "100.101.102.103", "fd7a:115c:a1e0::9", false},
    {"LocalNotOurs", "100.101.102.104", "100.70.0.9", false},
    {"RemoteNotTailscale", "100.101.102.103", "192.168.1.9", false},
    {"RemoteIsResolver", "fd7a:115c:a1e0::abcd", "fd7a:115c:a1e0::53", false},
    {"NoLocal", std::nullopt, "100.70.0.9", false},
    {"NoRemote", "100.101.102.103", std::nullopt, false},
};

class TunnelPair : public testing::TestWithParam<PairCase> {};
TEST_P(TunnelPair, NeedsOurTunnelAddressAndASameFamilyTailscalePeer) {
  // The set holds one IPv4 and one IPv6 local address, so rows of either family can find a match.
  const std::set<std::string> ours{"100.101.102.103", "fd7a:115c:a1e0::abcd"};
  EXPECT_EQ(TailscaleRoute::isTunnelPair(GetParam().local, GetParam().remote, ours), GetParam().tunnel);
}
INSTANTIATE_TEST_SUITE_P(Table, TunnelPair, testing::ValuesIn(kPairs), NamedCase{});

}  // namespace
}  // namespace varnex::session
