// Reads arbitrary input as a signalled candidate and as a session description, and runs the candidate
// line tests on it: decoding round-trips, splitting never yields an empty or space-bearing piece, the
// address normaliser is idempotent, and stripping leaves no relay candidate line behind.
#include "session/ice_records.h"
#include "session/tailscale_route.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkLineTests(std::string_view line) {
  using namespace varnex::session;
  for (const auto piece : SignalCandidate::splitLine(line)) {
    check(!piece.empty());
    check(piece.find_first_of(" \t\r\n\v\f") == std::string_view::npos);
  }
  const std::set<std::string> tunnel{"100.101.102.103", "fd7a:115c:a1e0::1"};
  const bool relay = SignalCandidate::isRelayLine(line);
  const bool host = SignalCandidate::isHostCandidate(line, tunnel);
  check(!(relay && host));
  const auto pieces = SignalCandidate::splitLine(line);
  if (pieces.size() > 4) {
    if (const auto normalized = TailscaleRoute::normalizedAddress(pieces[4]))
      check(TailscaleRoute::normalizedAddress(*normalized) == normalized);
    (void)SignalCandidate::addressFamily(std::string(pieces[4]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnex::session;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto json = parseJson(text)) {
    if (auto candidate = SignalCandidate::fromJson(*json)) {
      check(SignalCandidate::fromJson(candidate->toJson()) == candidate);
      if (candidate->isValid()) check(candidate->sdp.size() <= kMaxCandidateSdpBytes);
      checkLineTests(candidate->sdp);
    }
  }

  checkLineTests(text);
  const std::string stripped = SignalCandidate::strippingRelayCandidates(text);
  check(stripped.size() <= text.size());
  const auto separator = descriptionLineSeparator(text);
  check(descriptionLineSeparator(stripped) == separator || stripped.find("\r\n") == std::string::npos);
  for (const auto line : splitDescription(stripped, separator)) {
    check(line != "a=end-of-candidates");
    if (line.starts_with("a=candidate:")) check(!SignalCandidate::isRelayLine(line.substr(2)));
  }
  // Stripping twice changes nothing more, as long as the result keeps the separator it was split at.
  if (descriptionLineSeparator(stripped) == separator)
    check(SignalCandidate::strippingRelayCandidates(stripped) == stripped);
  return 0;
}
