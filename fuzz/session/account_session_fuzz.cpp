// Decodes arbitrary bytes as the account service's token reply and as the stored session: refuse or
// accept without crashing, and whatever is accepted encodes and decodes to itself.
#include "session/account_records.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnex::session;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto reply = AccountSession::decode(bytes)) {
    if (!std::isfinite(reply->expiresIn)) std::abort();
    const auto text = encodeJson(reply->toJson());
    if (text && AccountSession::decode(*text) != reply) std::abort();
  }
  if (const auto stored = StoredSession::decode(bytes)) {
    const auto text = stored->encode();
    if (text) {
      const auto again = StoredSession::decode(*text);
      if (!again || again->session != stored->session) std::abort();
    }
  }
  return 0;
}
