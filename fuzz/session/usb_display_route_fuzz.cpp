// Reads arbitrary input as a viewer's answer for the cable bridge and as candidate lines for the
// wired-display route: the bridge keeps the line count or fewer and only rewritten loopback candidates,
// an endpoint is always canonical with a non-zero port, and the priority rewrite keeps the candidate
// valid and never touches another one.
#include "session/tailscale_route.h"
#include "session/usb_display_route.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnex::session;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto bridged = loopbackDescription(text, 50123)) {
    const auto separator = descriptionLineSeparator(text);
    check(splitDescription(*bridged, separator).size() <= splitDescription(text, separator).size());
    for (const auto line : splitDescription(*bridged, separator)) {
      if (!line.starts_with("a=candidate:")) continue;
      const auto pieces = SignalCandidate::splitLine(line);
      check(pieces.size() >= 8 && pieces[4] == "127.0.0.1" && pieces[5] == "50123");
    }
  } else {
    check(bridged.error() == ProtocolFailure::networkSetupTimedOut);
  }

  if (const auto endpoint = USBDisplayRoute::Endpoint::parse(text)) {
    check(endpoint->port != 0);
    check(TailscaleRoute::normalizedAddress(endpoint->address) == endpoint->address);
  }
  const SignalCandidate candidate{std::string(text), "0", 0, std::nullopt};
  const auto filtered = USBDisplayRoute::filterCandidates({"172.20.10.2", "fe80::1"}, candidate);
  if (filtered != candidate) {
    check(filtered.usbDisplay == true && filtered.isValid() == candidate.isValid());
    check(USBDisplayRoute::Endpoint::parse(filtered.sdp) == USBDisplayRoute::Endpoint::parse(text));
  }
  USBDisplayRoute route;
  route.addRemoteCandidate({std::string(text), "0", 0, true});
  check(route.remoteEndpoints.size() <= 1);
  return 0;
}
