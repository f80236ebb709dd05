// Decodes arbitrary bytes as a display-channel message, for the session the message itself names (so
// that the content rules are reached) and for a fixed one. Checks: no crash, and whatever is accepted is
// valid, encodes to itself and is accepted again from its own encoding.
#include "session/display_control_message.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace varnex::session;

void check(bool condition) {
  if (!condition) std::abort();
}

void decodeFor(std::string_view bytes, const std::string& sessionID) {
  const auto message = DisplayControlMessage::decode(bytes, sessionID);
  if (!message) return;
  check(message->isValid(sessionID));
  check(DisplayControlMessage::fromJson(message->toJson()) == message);
  const auto encoded = encodeJson(message->toJson());
  check(encoded.has_value());
  check(DisplayControlMessage::decode(*encoded, sessionID) == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  decodeFor(bytes, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  if (size <= DisplayControlMessage::kMaxBytes) {
    if (const auto json = parseJson(bytes); json && json->is_object()) {
      const auto it = json->find("sessionID");
      if (it != json->end() && it->is_string()) decodeFor(bytes, it->get<std::string>());
    }
  }
  return 0;
}
