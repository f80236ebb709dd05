// Decodes arbitrary text as the host's clipboard reply: refuse or accept without crashing, and whatever is
// accepted encodes and decodes to itself with its identifiers in upper case.
#include "session/clipboard_records.h"
#include "session/text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnex::session;
  const auto reply = ClipboardReply::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  if (reply->id != asciiUppercased(reply->id)) std::abort();
  if (ClipboardReply::decode(*encodeJson(reply->toJson())) != reply) std::abort();
  return 0;
}
