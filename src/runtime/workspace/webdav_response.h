#pragma once

#include "attachments/attachment_records.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Writing the attached-folder WebDAV server's answers: response heads, the multistatus body of PROPFIND,
// and the decision between the statuses of PROPFIND, HEAD and GET. Plain functions, no sockets.
namespace varnex::runtime {

inline constexpr std::string_view kMultistatusOpening =
    R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
inline constexpr std::string_view kMultistatusClosing = "</D:multistatus>";
inline constexpr std::string_view kMultistatusHeaders =
    "Content-Type: application/xml; charset=utf-8\r\nDAV: 1\r\n";
inline constexpr std::int64_t kMaxRangeHeaderCharacters = 128;

// One response head: the status line, the five fixed lines (a 304 has no Content-Length line), the extra
// lines (each already ending in CR LF) and the empty line.
[[nodiscard]] std::string responseHead(std::string_view status, std::uint64_t contentLength,
                                       std::string_view extraHeaders);

// A name for an href: characters a URL path may hold unescaped, except "/", "?", "#", "%" and ";", stay;
// every other byte becomes "%" and two upper-case hexadecimal digits. Empty for text that is not UTF-8.
[[nodiscard]] std::string percentEncodeName(std::string_view name);
// "&", "<", ">" and the double quote as entities; the apostrophe stays.
[[nodiscard]] std::string xmlEscaped(std::string_view text);
// "Tue, 15 Dec 2026 06:05:04 GMT": English names, UTC, whole seconds. Empty for a time outside the years
// 1 to 9999 (or not finite), which the date form cannot write; the property is then left out.
[[nodiscard]] std::string httpDate(double secondsSince1970);

// One <D:response> element for an item reached by `names` below the shared folder.
[[nodiscard]] std::string propfindEntry(const attachments::AttachmentItem& item,
                                        const std::vector<std::string>& names, std::string_view secret);

// What to answer once the item is known.
struct WebDavPlainAnswer {  // content length 0, no body
  std::string status;
  std::string extraHeaders;
  friend bool operator==(const WebDavPlainAnswer&, const WebDavPlainAnswer&) = default;
};
struct WebDavPropfind {  // "207 Multi-Status"; depth 1 lists the children of a folder
  bool depthOne = false;
  friend bool operator==(const WebDavPropfind&, const WebDavPropfind&) = default;
};
struct WebDavFileAnswer {  // "200 OK" or "206 Partial Content" with the bytes [start, end)
  std::string status;
  std::string extraHeaders;
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const WebDavFileAnswer&, const WebDavFileAnswer&) = default;
};
using WebDavDecision = std::variant<WebDavPlainAnswer, WebDavPropfind, WebDavFileAnswer>;

// If-Match (strong comparison; "*" matches the existing item), If-None-Match (weak comparison; a match
// is "304 Not Modified" for HEAD and GET and "412 Precondition Failed" for PROPFIND), then Depth for
// PROPFIND, then folder or file, then Range with If-Range. `method` is "PROPFIND", "HEAD" or "GET"; `headers`
// has lower-cased names.
[[nodiscard]] WebDavDecision decideAnswer(std::string_view method, const attachments::AttachmentItem& item,
                                          const std::map<std::string, std::string>& headers);

// The standard decimal text-to-integer conversion: optional "+" or "-", digits only, fits 64 bits.
[[nodiscard]] std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace varnex::runtime
