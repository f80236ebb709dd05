// Reads arbitrary text as a control-plane reply. Decoding must refuse or accept without crashing, what it
// accepts must encode and decode to itself, and the replacement rule must hold up on whatever pairs of
// connections the reply holds.
#include "session/signal_connection.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnex::session;
  const auto json = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  if (const auto host = RegisteredHost::fromJson(*json)) {
    if (RegisteredHost::fromJson(host->toJson()) != host) std::abort();
  }
  const auto response = SignalResponse::fromJson(*json);
  if (!response) return 0;
  if (SignalResponse::fromJson(response->toJson()) != response) std::abort();
  if (response->connection && response->requests) {
    for (const auto& pending : *response->requests) {
      const bool replaces =
          pending.pendingRequest(*response->connection, "0f8fad5b-d9cb-469f-a165-70867728950e",
                                 "7c9e6679-7425-40de-944b-e07fc1f90ae7", 1'700'000'000.0);
      // A request never replaces itself.
      if (replaces && pending.requestID == response->connection->requestID) std::abort();
    }
  }
  return 0;
}
