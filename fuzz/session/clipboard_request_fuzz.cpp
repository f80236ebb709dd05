// Decodes arbitrary text as a viewer's clipboard request and serves it: decoding must refuse or accept
// without crashing, what it accepts must round-trip, and the exchange must answer it with a reply that
// encodes within the channel's limit.
#include "session/clipboard_exchange.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnex::session;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = ClipboardRequest::decode(text);
  if (!request) return 0;
  if (ClipboardRequest::decode(*encodeJson(request->toJson())) != request) std::abort();
  static std::int64_t revision = 1;
  ClipboardExchange exchange(
      request->sessionID,
      [] { return ClipboardPayload::make("text/plain", std::vector<std::uint8_t>(20'000, 'x')); },
      [] { return revision; },
      [](const ClipboardPayload&, std::int64_t) -> std::expected<void, ClipboardFailure> { return {}; });
  const auto reply = exchange.consume(*request, 1);
  const auto encoded = encodeJson(reply.toJson());
  if (!encoded || encoded->size() > 16'384 || reply.id != request->id) std::abort();
  return 0;
}
