// Arbitrary text as the attached-folder channel's inbound records, in the order the host's bridge tries
// them (announcement, then reply): decoding must refuse or accept without crashing, what it accepts must
// encode and decode to the same record, and the value checks must run on whatever was accepted.
#include "attachments/attachment_records.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace varnex::attachments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto announcement = AttachmentAnnouncement::decode(text)) {
    const auto again = encode(announcement->toJson());
    if (again && !(AttachmentAnnouncement::decode(*again) == announcement)) std::abort();
    if (announcement->grant) {
      const bool valid = announcement->grant->valid("host", "session", 1'800'000'000);
      if (valid && announcement->grant->name.empty()) std::abort();
    }
    return 0;
  }
  if (auto reply = AttachmentReply::decode(text)) {
    const auto again = encode(reply->toJson());
    if (again && !(AttachmentReply::decode(*again) == reply)) std::abort();
    if (reply->item && reply->item->valid() && reply->item->size < 0) std::abort();
    if (reply->items)
      for (const auto& item : *reply->items)
        if (item.valid() && (item.name == "." || item.name == "..")) std::abort();
  }
  if (auto request = AttachmentRequest::decode(text)) {
    const auto again = encode(request->toJson());
    if (again && !(AttachmentRequest::decode(*again) == request)) std::abort();
  }
  return 0;
}
