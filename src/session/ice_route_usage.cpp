/*
 * Sorts each statistics sample of the selected ICE candidate pair into a route and adds the pair's
 * byte growth to running totals. record first replaces the candidate types and clears the family.
 * It then picks the route in a fixed order: no pair identifier gives measuring, offline USB wins
 * over a relay on either side, and an unknown type gives measuring. Only a fully known non-relay
 * pair is tested for USB, then the tunnel, then direct, and only that case sets the address
 * family. Byte deltas are kept per pair identifier in seen, so each pair's running totals are
 * differenced separately.
 */
#include "session/ice_route_usage.h"

#include "session/tailscale_route.h"
#include "session/text.h"

#include <cmath>

namespace varnex::session {
namespace {

// The change of one running total. An invalid or missing count changes nothing and keeps the previous
// total; a smaller one means the counter restarted, so all of it is new.
double delta(const std::optional<double>& count, double& previous) {
  // Example: previous 1000 and count 1500 give 500 and store 1500; a later count of 200 is below
  // 1500, so all 200 count as new.
  if (!count || !std::isfinite(*count) || *count < 0) return 0;
  const double change = *count < previous ? *count : *count - previous;
  previous = *count;
  return change;
}

}  // namespace

std::string_view rawValue(IceRouteUsage::Route route) {
  switch (route) {
    case IceRouteUsage::Route::measuring:
      return "Measuring";
    case IceRouteUsage::Route::direct:
      return "Direct";
    case IceRouteUsage::Route::usb:
      return "USB";
    case IceRouteUsage::Route::tailscale:
      return "Tailscale";
    case IceRouteUsage::Route::relay:
      return "TURN relay";
  }
  // Reached only for a value outside the enum's named cases, since each case returns.
  return "";
}

std::string_view rawValue(IceRouteUsage::CandidateType type) {
  switch (type) {
    case IceRouteUsage::CandidateType::host:
      return "host";
    case IceRouteUsage::CandidateType::srflx:
      return "srflx";
    case IceRouteUsage::CandidateType::prflx:
      return "prflx";
    case IceRouteUsage::CandidateType::relay:
      return "relay";
  }
  return "";
}

std::string_view rawValue(IpAddressFamily family) {
  switch (family) {
    case IpAddressFamily::ipv4:
      return "IPv4";
    case IpAddressFamily::ipv6:
      return "IPv6";
  }
  return "";
}

// Comparison is exact and case-sensitive, so "Relay" fails; record lower-cases the statistics text
// before calling this.
std::optional<IceRouteUsage::CandidateType> candidateTypeFromRawValue(std::string_view text) {
  using enum IceRouteUsage::CandidateType;
  for (const auto type : {host, srflx, prflx, relay})
    if (rawValue(type) == text) return type;
  return std::nullopt;
}

// Also exact: only "IPv4" and "IPv6" in that letter case match, the same texts rawValue gives.
std::optional<IpAddressFamily> addressFamilyFromRawValue(std::string_view text) {
  for (const auto family : {IpAddressFamily::ipv4, IpAddressFamily::ipv6})
    if (rawValue(family) == text) return family;
  return std::nullopt;
}

std::optional<std::string> lowercasedOptional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return lowercased(*text);
}

void IceRouteUsage::record(const Sample& sample) {
  // Missing text and any type outside the four names both give nullopt, which later sends a
  // non-relay pair to measuring.
  const auto typeOf = [](const std::optional<std::string>& text) -> std::optional<CandidateType> {
    const auto lower = lowercasedOptional(text);
    return lower ? candidateTypeFromRawValue(*lower) : std::nullopt;
  };
  localCandidate = typeOf(sample.localType);
  remoteCandidate = typeOf(sample.remoteType);
  // Cleared on every sample so a family from an earlier direct route never survives into a USB,
  // relay or measuring one.
  family.reset();
  // Without an identifier there is no key for seen, so the sample only updates the candidate types
  // and no bytes are counted.
  if (!sample.pairID) {
    route = Route::measuring;
    return;
  }

  bool familyApplies = false;
  // Checked first: an offline USB link counts as USB even when a candidate is a relay.
  if (sample.offlineUSB) {
    route = Route::usb;
  } else if (localCandidate == CandidateType::relay || remoteCandidate == CandidateType::relay) {
    route = Route::relay;
  } else if (!localCandidate || !remoteCandidate) {
    route = Route::measuring;
  } else {
    familyApplies = true;
    // A USB route needs our host candidate on the USB address and a remote host or peer-reflexive
    // candidate; a remote srflx falls through to the tunnel test.
    if (localCandidate == CandidateType::host && sample.localAddressOnUSB &&
        (remoteCandidate == CandidateType::host || remoteCandidate == CandidateType::prflx))
      route = Route::usb;
    else if (TailscaleRoute::isTunnelPair(sample.localAddress, sample.remoteAddress,
                                          sample.localTunnelAddresses))
      route = Route::tailscale;
    else
      route = Route::direct;
  }
  // Example: both IPv4 gives IPv4; local IPv4 with remote unparsed gives IPv4; local unparsed with
  // remote IPv6 gives IPv6; IPv4 against IPv6 leaves family unset, and label then shows plain
  // "Direct".
  if (familyApplies) {
    const auto local = SignalCandidate::addressFamily(sample.localAddress);
    const auto remote = SignalCandidate::addressFamily(sample.remoteAddress);
    if (!remote || remote == local)
      family = local;
    else if (!local)
      family = remote;
  }

  // Returning before indexing seen keeps a sample with no counts from adding an entry; with only
  // one count present the other delta is 0.
  if (!sample.bytesSent && !sample.bytesReceived) return;
  // A pair seen for the first time starts at zero counters, so its whole first total counts as
  // new.
  Counters& counters = seen[*sample.pairID];
  const double sent = delta(sample.bytesSent, counters.sent);
  const double received = delta(sample.bytesReceived, counters.received);
  sentBytes += sent;
  receivedBytes += received;
  // Tailscale and measuring bytes reach only sentBytes and receivedBytes, not the direct or relay
  // totals.
  switch (route) {
    case Route::direct:
    case Route::usb:
      directBytes += sent + received;
      break;
    case Route::relay:
      relayBytes += sent + received;
      // What the relay server forwarded: towards us when our candidate is the relay, towards the
      // viewer when theirs is.
      if (localCandidate == CandidateType::relay) egressBytes += received;
      // When both candidates are relays both directions are added, so egressBytes grows by as much
      // as relayBytes.
      if (remoteCandidate == CandidateType::relay) egressBytes += sent;
      break;
    case Route::tailscale:
    case Route::measuring:
      break;
  }
}

std::string IceRouteUsage::label() const {
  switch (route) {
    case Route::measuring:
      return "Measuring";
    case Route::direct:
      return family ? "Direct \u2014 " + std::string(rawValue(*family)) : std::string("Direct");
    case Route::usb:
      return "USB cable";
    case Route::tailscale:
      return "Tailscale";
    case Route::relay:
      // The display text differs from rawValue's "TURN relay" for the same route.
      return "Secure Relay";
  }
  return "";
}

}  // namespace varnex::session
