// Parses arbitrary text and reads it as the shared candidate and server records: the reader must
// refuse or accept without crashing, and whatever it accepts must encode and decode to itself.
#include "session/ice_records.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnex::session;
  const auto json = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  if (auto candidate = SignalCandidate::fromJson(*json)) {
    if (SignalCandidate::fromJson(candidate->toJson()) != candidate) std::abort();
  }
  if (auto server = IceServer::fromJson(*json)) {
    if (IceServer::fromJson(server->toJson()) != server) std::abort();
  }
  return 0;
}
