/*
 * Selects and rewrites ICE candidates for the wired display route. Candidates the viewer marks as
 * wired are parsed into address and port endpoints and remembered. allowsCandidate then accepts a
 * pair only between a known local address and one of those endpoints, and filterCandidates marks
 * local host candidates and raises their priority. loopbackDescription points a description's
 * loopback candidate at the bridge's port.
 */
#include "session/usb_display_route.h"

#include "session/tailscale_route.h"
#include "session/text.h"

#include <charconv>
#include <string>
#include <vector>

namespace varnex::session {
namespace {

// Candidate-line fields split at runs of white space (the record's own splitter).
std::vector<std::string> fields(std::string_view line) {
  // Copies the pieces into strings so a caller can replace one field and join them again.
  std::vector<std::string> out;
  for (auto piece : SignalCandidate::splitLine(line)) out.emplace_back(piece);
  return out;
}

template <class Number>
std::optional<Number> decimal(std::string_view text) {
  Number value{};
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Empty text, a character left over, or a value outside Number's range gives nullopt.
  if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    // Pieces are joined with single spaces, so runs of white space in the original line become one
    // space.
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

}  // namespace

std::optional<USBDisplayRoute::Endpoint> USBDisplayRoute::Endpoint::parse(std::string_view candidateLine) {
  const auto pieces = fields(candidateLine);
  // Any component is accepted here; only UDP host candidates yield an endpoint.
  if (pieces.size() < 8 || lowercased(pieces[2]) != "udp" || pieces[6] != "typ" || pieces[7] != "host")
    return std::nullopt;
  auto address = TailscaleRoute::normalizedAddress(pieces[4]);
  const auto port = decimal<std::uint16_t>(pieces[5]);
  // Port 0 is refused, so no endpoint ever holds it.
  if (!address || !port || *port == 0) return std::nullopt;
  return Endpoint{std::move(*address), *port};
}

void USBDisplayRoute::addRemoteCandidate(const SignalCandidate& candidate) {
  if (candidate.usbDisplay != true) return;
  auto endpoint = Endpoint::parse(candidate.sdp);
  // Once kMaxRemoteEndpoints endpoints are stored, further candidates are ignored.
  if (!endpoint || remoteEndpoints.size() >= kMaxRemoteEndpoints) return;
  remoteEndpoints.insert(std::move(*endpoint));
}

bool USBDisplayRoute::allowsCandidate(const std::optional<std::string>& localAddress,
                                      const std::optional<std::string>& remoteAddress,
                                      std::optional<std::uint16_t> remotePort,
                                      const std::set<std::string>& localAddresses) const {
  if (!localAddress || !remoteAddress || !remotePort) return false;
  const auto local = TailscaleRoute::normalizedAddress(*localAddress);
  // The normalized local address is looked up as it is, so localAddresses must hold normalized
  // forms.
  if (!local || !localAddresses.contains(*local)) return false;
  auto remote = TailscaleRoute::normalizedAddress(*remoteAddress);
  if (!remote) return false;
  return remoteEndpoints.contains(Endpoint{std::move(*remote), *remotePort});
}

SignalCandidate USBDisplayRoute::filterCandidates(const std::set<std::string>& localAddresses,
                                                  const SignalCandidate& candidate) {
  if (!candidate.isValid()) return candidate;
  const auto endpoint = Endpoint::parse(candidate.sdp);
  if (!endpoint || !localAddresses.contains(endpoint->address)) return candidate;
  auto pieces = fields(candidate.sdp);
  const auto component = decimal<std::uint32_t>(pieces[1]);
  if (!component || *component < 1 || *component > 256) return candidate;
  // Component 1 gets kTopHostPriority + 255 and component 2 gets kTopHostPriority + 254, so lower
  // components rank higher; the range check above keeps the added term between 0 and 255.
  pieces[3] = std::to_string(kTopHostPriority + (256 - *component));
  SignalCandidate rewritten = candidate;
  rewritten.sdp = joined(pieces);
  rewritten.usbDisplay = true;
  return rewritten;
}

std::expected<std::string, ProtocolFailure> loopbackDescription(std::string_view sdp, std::uint16_t port) {
  const auto separator = descriptionLineSeparator(sdp);
  std::string out;
  bool first = true;
  bool rewrote = false;
  for (auto line : splitDescription(sdp, separator)) {
    std::string kept(line);
    if (line.starts_with("a=candidate:")) {
      const auto pieces = fields(line);
      const bool loopbackHost = pieces.size() >= 8 && pieces[1] == "1" && lowercased(pieces[2]) == "udp" &&
                                pieces[4] == "127.0.0.1" && pieces[6] == "typ" && pieces[7] == "host";
      const auto oldPort = loopbackHost ? decimal<std::uint16_t>(pieces[5]) : std::nullopt;
      // A candidate line that is not a component-1 UDP loopback host with a nonzero port is
      // dropped from the output, not kept.
      if (!oldPort || *oldPort == 0) continue;
      auto rebuilt = pieces;
      rebuilt[5] = std::to_string(port);
      kept = joined(rebuilt);
      rewrote = true;
    }
    // The separator found in the input is reused between lines.
    if (!first) out += separator;
    out += kept;
    first = false;
  }
  // With no loopback candidate to rewrite, the whole description is refused as
  // networkSetupTimedOut.
  if (!rewrote) return std::unexpected(ProtocolFailure::networkSetupTimedOut);
  return out;
}

}  // namespace varnex::session
