// Decodes arbitrary bytes as a Mac control reply, for the session the reply itself names and for a
// fixed one. Checks: no crash, and whatever is accepted is valid and survives a structural round trip
// with its validity unchanged.
#include "session/mac_control_reply.h"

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
  const auto reply = MacControlReply::decode(bytes, sessionID);
  if (!reply) return;
  check(reply->isValid(sessionID));
  const auto again = MacControlReply::fromJson(reply->toJson());
  check(again == reply);
  check(again->isValid(sessionID));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  decodeFor(bytes, "9f3a0d2e-51b4-4c77-8a09-2b6c1e4d7f10");
  if (size <= MacControlReply::kMaxBytes) {
    if (const auto json = parseJson(bytes); json && json->is_object()) {
      const auto it = json->find("sessionID");
      if (it != json->end() && it->is_string()) decodeFor(bytes, it->get<std::string>());
    }
  }
  return 0;
}
