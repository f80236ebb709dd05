// Arbitrary bytes as a WebDAV request head of the attached-folder server: parsing must never crash, a
// request that goes on to the folder must be one of the three methods with at most 32 names, none of
// which may step out of the shared folder, and answers to it must be well-formed heads.
#include "attachments/attachment_records.h"
#include "runtime/workspace/webdav_head.h"
#include "runtime/workspace/webdav_response.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace varnex::runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string secret =
      "6F1C7E7A-3B0E-4C2B-9A55-3F1F0D2B8C116F1C7E7A-3B0E-4C2B-9A55-3F1F0D2B8C12";
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto end = findHeadEnd(bytes);
  const auto head = end ? bytes.substr(0, *end) : bytes;
  const auto parsed = parseRequestHead(head, secret);
  if (const auto* request = std::get_if<WebDavRequest>(&parsed)) {
    if (request->method != "PROPFIND" && request->method != "HEAD" && request->method != "GET") std::abort();
    if (request->names.size() > kMaxPathNames) std::abort();
    for (const auto& name : request->names)
      if (name.empty() || name == "." || name == ".." ||
          name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        std::abort();
    varnex::attachments::AttachmentItem file{"root", "f", false, 1000, 0, std::string(64, 'a')};
    const auto decision = decideAnswer(request->method, file, request->headers);
    if (const auto* answer = std::get_if<WebDavFileAnswer>(&decision))
      if (answer->start < 0 || answer->end > 1000 || answer->start > answer->end) std::abort();
    if (propfindEntry(file, request->names, secret).find("</D:response>") == std::string::npos) std::abort();
  }
  return 0;
}
