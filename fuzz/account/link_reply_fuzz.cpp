// Decodes arbitrary bytes as a control-plane reply: refused or accepted without crashing, and whatever
// is accepted keeps every limit and encodes and decodes to itself.
#include "account/control_plane_reply.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnex;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto reply = account::decodeLinkReply(bytes);
  if (!reply) return 0;
  if (reply->iceServers) {
    if (reply->iceServers->size() > account::kMaxLinkIceServers) std::abort();
    for (const auto& server : *reply->iceServers)
      if (!server.isValid()) std::abort();
  }
  if (reply->requests && reply->requests->size() > account::kMaxLinkRequests) std::abort();
  const auto text = session::encodeJson(reply->toJson());
  if (text) {
    const auto again = account::decodeLinkReply(*text);
    if (!again || *again != *reply) std::abort();
  }
  return 0;
}
