#pragma once

#include "session/ice_records.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The route of a session's selected ICE candidate pair (measuring, direct, USB cable, Tailscale tunnel,
// TURN relay) and the bytes that went over direct routes and over the relay. The session keeps one value
// and records every statistics sample into it; the totals go into the network-usage record.
namespace varnex::session {

struct IceRouteUsage {
  struct Counters {
    double sent = 0;
    double received = 0;
    friend bool operator==(const Counters&, const Counters&) = default;
  };

  enum class Route { measuring, direct, usb, tailscale, relay };
  enum class CandidateType { host, srflx, prflx, relay };
  using AddressFamily = IpAddressFamily;

  std::map<std::string, Counters> seen;  // last byte counters per candidate-pair identifier
  Route route = Route::measuring;
  std::optional<AddressFamily> family;
  std::optional<CandidateType> localCandidate;
  std::optional<CandidateType> remoteCandidate;
  double directBytes = 0;  // sent plus received while the route was direct or USB
  double sentBytes = 0;    // all routes
  double receivedBytes = 0;
  double relayBytes = 0;   // sent plus received while the route was the relay
  double egressBytes = 0;  // bytes that a relay server forwarded to an endpoint

  friend bool operator==(const IceRouteUsage&, const IceRouteUsage&) = default;

  // One statistics sample of the selected pair. Byte counts are the pair's running totals; a total that
  // went down means the counter restarted, and then the whole new total counts.
  struct Sample {
    std::optional<std::string> pairID{};
    std::optional<std::string> localType{};  // candidate type texts as the statistics give them
    std::optional<std::string> remoteType{};
    std::optional<double> bytesSent{};
    std::optional<double> bytesReceived{};
    std::optional<std::string> localAddress{};
    std::optional<std::string> remoteAddress{};
    std::set<std::string> localTunnelAddresses{};
    bool localAddressOnUSB = false;
    bool offlineUSB = false;
  };
  void record(const Sample& sample);

  [[nodiscard]] std::string label() const;
  [[nodiscard]] bool usedRelay() const { return relayBytes > 0; }
  [[nodiscard]] double relayGigabytes() const { return relayBytes / 1'000'000'000.0; }
};

[[nodiscard]] std::string_view rawValue(IceRouteUsage::Route route);
[[nodiscard]] std::string_view rawValue(IceRouteUsage::CandidateType type);
[[nodiscard]] std::string_view rawValue(IpAddressFamily family);
// Parses a lower-cased type text: "host", "srflx", "prflx" or "relay".
[[nodiscard]] std::optional<IceRouteUsage::CandidateType> candidateTypeFromRawValue(std::string_view text);
[[nodiscard]] std::optional<IpAddressFamily> addressFamilyFromRawValue(std::string_view text);
// Lower-cases an optional text (candidate type texts before parsing).
[[nodiscard]] std::optional<std::string> lowercasedOptional(const std::optional<std::string>& text);

}  // namespace varnex::session
