#include "session/ice_route_usage.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnex::session {
namespace {

using testing_support::NamedCase;
using Route = IceRouteUsage::Route;
using Sample = IceRouteUsage::Sample;

struct RouteCase {
  const char* name;
  Sample sample;
  Route route;
  std::optional<IpAddressFamily> family;
  std::string label;
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

const std::set<std::string> kTunnel{"100.101.102.103"};

const RouteCase kRoutes[] = {
    {"NoPair", {.localType = "host", .remoteType = "host"}, Route::measuring, {}, "Measuring"},
    {"OfflineUsbWhateverTheTypes",
     {.pairID = "p", .localType = "relay", .remoteType = "bogus", .offlineUSB = true},
     Route::usb,
     {},
     "USB cable"},
    {"RelayLocal",
     {.pairID = "p", .localType = "relay", .remoteType = "host"},
     Route::relay,
     {},
     "Secure Relay"},
    {"RelayRemoteUpperCase",
     {.pairID = "p", .localType = "host", .remoteType = "RELAY"},
     Route::relay,
     {},
     "Secure Relay"},
    {"UnknownType",
     {.pairID = "p", .localType = "host", .remoteType = "mystery"},
     Route::measuring,
     {},
     "Measuring"},
    {"MissingType", {.pairID = "p", .localType = "host"}, Route::measuring, {}, "Measuring"},
    {"HostOnUsbInterface",
     {.pairID = "p",
      .localType = "host",
      .remoteType = "prflx",
      .localAddress = "169.254.1.2",
      .remoteAddress = "169.254.1.3",
      .localAddressOnUSB = true},
     Route::usb,
     IpAddressFamily::ipv4,
     "USB cable"},
    {"SrflxOnUsbInterfaceIsDirect",
     {.pairID = "p",
      .localType = "srflx",
      .remoteType = "host",
      .localAddress = "169.254.1.2",
      .localAddressOnUSB = true},
     Route::direct,
     IpAddressFamily::ipv4,
     "Direct \u2014 IPv4"},
    {"TunnelPair",
     {.pairID = "p",
      .localType = "host",
      .remoteType = "host",
      .localAddress = "100.101.102.103",
      .remoteAddress = "100.70.0.9",
      .localTunnelAddresses = kTunnel},
     Route::tailscale,
     IpAddressFamily::ipv4,
     "Tailscale"},
    {"DirectIPv6",
     {.pairID = "p",
      .localType = "srflx",
      .remoteType = "host",
      .localAddress = "2001:db8::1",
      .remoteAddress = "2001:db8::2"},
     Route::direct,
     IpAddressFamily::ipv6,
     "Direct \u2014 IPv6"},
    {"DirectMixedFamilies",
     {.pairID = "p",
      .localType = "host",
      .remoteType = "host",
      .localAddress = "192.168.1.5",
      .remoteAddress = "2001:db8::2"},
     Route::direct,
     {},
     "Direct"},
    {"DirectOnlyRemoteKnown",
     {.pairID = "p", .localType = "host", .remoteType = "host", .remoteAddress = "fe80::2%en0"},
     Route::direct,
     IpAddressFamily::ipv6,
     "Direct \u2014 IPv6"},
};

class RouteClassification : public testing::TestWithParam<RouteCase> {};
TEST_P(RouteClassification, FirstMatchWins) {
  IceRouteUsage usage;
  usage.family = IpAddressFamily::ipv4;  // a previous sample's family never lingers
  usage.record(GetParam().sample);
  EXPECT_EQ(usage.route, GetParam().route);
  EXPECT_EQ(usage.family, GetParam().family);
  EXPECT_EQ(usage.label(), GetParam().label);
}
INSTANTIATE_TEST_SUITE_P(Table, RouteClassification, testing::ValuesIn(kRoutes), NamedCase{});

Sample direct(std::string pair, std::optional<double> sent, std::optional<double> received) {
  return {.pairID = std::move(pair),
          .localType = "host",
          .remoteType = "srflx",
          .bytesSent = sent,
          .bytesReceived = received};
}

TEST(IceRouteUsage, CountsDeltasPerPairAndRestartedCounters) {
  IceRouteUsage usage;
  usage.record(direct("a", 1000, 4000));
  usage.record(direct("a", 5000, 4500));
  EXPECT_EQ(usage.sentBytes, 5000);
  EXPECT_EQ(usage.receivedBytes, 4500);
  usage.record(direct("a", 1200, std::nullopt));  // counter restarted: all 1,200 are new
  EXPECT_EQ(usage.sentBytes, 6200);
  EXPECT_EQ(usage.seen.at("a"), (IceRouteUsage::Counters{1200, 4500}));  // missing count keeps its previous
  usage.record(direct("b", 300, 300));                                   // another pair starts from zero
  EXPECT_EQ(usage.sentBytes, 6500);
  EXPECT_EQ(usage.directBytes, 6200 + 4500 + 600);
  EXPECT_EQ(usage.relayBytes, 0);
  EXPECT_FALSE(usage.usedRelay());
}

TEST(IceRouteUsage, InvalidCountsAddNothingAndKeepThePreviousValue) {
  IceRouteUsage usage;
  usage.record(direct("a", 100, 100));
  for (const double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    usage.record(direct("a", bad, bad));
  EXPECT_EQ(usage.seen.at("a"), (IceRouteUsage::Counters{100, 100}));
  usage.record(direct("a", 150, 150));
  EXPECT_EQ(usage.sentBytes, 150);
  EXPECT_EQ(usage.directBytes, 300);
}

TEST(IceRouteUsage, RelayBytesAndEgress) {
  IceRouteUsage usage;
  usage.record(
      {.pairID = "r", .localType = "relay", .remoteType = "host", .bytesSent = 200, .bytesReceived = 300});
  EXPECT_EQ(usage.relayBytes, 500);
  EXPECT_EQ(usage.egressBytes, 300);  // our relay forwarded what we received
  usage.record(
      {.pairID = "r", .localType = "relay", .remoteType = "relay", .bytesSent = 1200, .bytesReceived = 400});
  EXPECT_EQ(usage.relayBytes, 500 + 1000 + 100);
  EXPECT_EQ(usage.egressBytes, 300 + 100 + 1000);  // both ends relayed: both directions count
  EXPECT_EQ(usage.directBytes, 0);
  EXPECT_TRUE(usage.usedRelay());
  EXPECT_DOUBLE_EQ(usage.relayGigabytes(), 1600 / 1e9);
}

TEST(IceRouteUsage, TunnelAndMeasuringRoutesAddToNeitherTotal) {
  IceRouteUsage usage;
  usage.record({.pairID = "t",
                .localType = "host",
                .remoteType = "host",
                .bytesSent = 700,
                .bytesReceived = 300,
                .localAddress = "100.101.102.103",
                .remoteAddress = "100.70.0.9",
                .localTunnelAddresses = kTunnel});
  usage.record({.pairID = "m", .localType = "host", .bytesSent = 50, .bytesReceived = 50});
  usage.record(
      {.localType = "host", .remoteType = "host", .bytesSent = 9999, .bytesReceived = 9999});  // no pair
  EXPECT_EQ(usage.sentBytes, 750);
  EXPECT_EQ(usage.receivedBytes, 350);
  EXPECT_EQ(usage.directBytes, 0);
  EXPECT_EQ(usage.relayBytes, 0);
  EXPECT_FALSE(usage.seen.contains(""));
}

TEST(IceRouteUsage, OfflineUsbBytesCountAsDirect) {
  IceRouteUsage usage;
  usage.record({.pairID = "u",
                .localType = "relay",
                .remoteType = "relay",
                .bytesSent = 10,
                .bytesReceived = 20,
                .offlineUSB = true});
  EXPECT_EQ(usage.directBytes, 30);
  EXPECT_EQ(usage.relayBytes, 0);
  EXPECT_EQ(usage.egressBytes, 0);
}

TEST(IceRouteUsage, RawValues) {
  EXPECT_EQ(rawValue(Route::relay), "TURN relay");
  EXPECT_EQ(rawValue(Route::usb), "USB");
  EXPECT_EQ(candidateTypeFromRawValue("prflx"), IceRouteUsage::CandidateType::prflx);
  EXPECT_EQ(candidateTypeFromRawValue("PRFLX"), std::nullopt);
  EXPECT_EQ(addressFamilyFromRawValue("IPv6"), IpAddressFamily::ipv6);
  EXPECT_EQ(lowercasedOptional(std::optional<std::string>("SrFlx")), "srflx");
  EXPECT_EQ(lowercasedOptional(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace varnex::session
